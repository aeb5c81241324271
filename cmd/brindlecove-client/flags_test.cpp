/*
 * Tests FlagSet against four flags that ParseFlags registers on a fresh set for each call. Each
 * call captures the outcome, the parsed values, everything written to the output stream and the
 * leftover arguments. The tables cover the accepted argument forms, boolean handling, the first
 * line of each error followed by the usage, and the exact usage text for each help spelling.
 */
#include "cmd/brindlecove-client/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace brindlecove::cli {
namespace {

using namespace std::chrono_literals;

struct Parsed {
  FlagSet::Outcome outcome;
  std::string cmd, baseURL, out;
  std::chrono::nanoseconds timeout;
  bool verbose;
  std::vector<std::string> rest;
};

// A fresh FlagSet per call keeps values from leaking between cases.
Parsed ParseFlags(std::vector<std::string> args) {
  FlagSet fs("prog");
  auto* base = fs.String("base-url", "", "Service base URL");
  auto* cmd = fs.String("cmd", "run", "Command: run | token");
  auto* timeout = fs.Duration("timeout", 30s, "HTTP timeout");
  auto* verbose = fs.Bool("v", false, "Verbose");
  std::ostringstream out;
  auto outcome = fs.Parse(args, out);
  return {outcome, *cmd, *base, out.str(), *timeout, *verbose, fs.Args()};
}

TEST(FlagSet, ArgumentForms) {
  struct Case {
    std::vector<std::string> args;
    std::string cmd, base;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> rest;
  };
  // "-cmd x rest -cmd y" stops at "rest", so the later -cmd is left unparsed; a lone "-" is an
  // argument, not a flag; "-timeout=0" gives 0s.
  Case cases[] = {
      {{}, "run", "", 30s, {}},
      {{"-cmd", "sync"}, "sync", "", 30s, {}},
      {{"-cmd=sync"}, "sync", "", 30s, {}},
      {{"--cmd", "sync"}, "sync", "", 30s, {}},
      {{"--cmd=token", "-cmd", "sync"}, "sync", "", 30s, {}},  // last repeat wins
      {{"-base-url", "-weird"}, "run", "-weird", 30s, {}},      // value taken as is
      {{"-timeout", "1m30s"}, "run", "", 90s, {}},
      {{"-timeout=0"}, "run", "", 0s, {}},
      {{"-cmd", "x", "rest", "-cmd", "y"}, "x", "", 30s, {"rest", "-cmd", "y"}},
      {{"--", "-cmd", "y"}, "run", "", 30s, {"-cmd", "y"}},
      {{"-", "-cmd", "y"}, "run", "", 30s, {"-", "-cmd", "y"}},
      {{"-cmd="}, "", "", 30s, {}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseFlags(c.args);
    // Streaming p.out makes a failure show the parser's own message.
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.out;
    EXPECT_EQ(p.cmd, c.cmd);
    EXPECT_EQ(p.baseURL, c.base);
    EXPECT_EQ(p.timeout, c.timeout);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagSet, Booleans) {
  EXPECT_TRUE(ParseFlags({"-v"}).verbose);
  EXPECT_FALSE(ParseFlags({"-v=false"}).verbose);
  Parsed p = ParseFlags({"-v", "false"});  // a bool never takes the next argument
  EXPECT_TRUE(p.verbose);
  EXPECT_EQ(p.rest, std::vector<std::string>{"false"});
  EXPECT_EQ(ParseFlags({"-v=maybe"}).outcome, FlagSet::Outcome::kError);
}

TEST(FlagSet, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  // "10" fails because a duration needs a unit; "---x" and "-=x" fail on the name itself.
  Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-cmd"}, "flag needs an argument: -cmd"},
      {{"-timeout", "soon"}, "invalid value \"soon\" for flag -timeout: parse error"},
      {{"-timeout", "10"}, "invalid value \"10\" for flag -timeout: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseFlags(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError);
    // Only the text before the first newline is compared; the usage check follows.
    EXPECT_EQ(p.out.substr(0, p.out.find('\n')), c.firstLine);
    EXPECT_NE(p.out.find("Usage of prog:"), std::string::npos);
  }
}

TEST(FlagSet, HelpPrintsSortedUsage) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Parsed p = ParseFlags({h});
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kHelp);
    // base-url has an empty default, so no default is shown for it; -v fits on one line; the other
    // flags put their help on an indented second line.
    EXPECT_EQ(p.out,
              "Usage of prog:\n"
              "  -base-url string\n"
              "    \tService base URL\n"
              "  -cmd string\n"
              "    \tCommand: run | token (default \"run\")\n"
              "  -timeout duration\n"
              "    \tHTTP timeout (default 30s)\n"
              "  -v\tVerbose\n");
  }
}

}  // namespace
}  // namespace brindlecove::cli
