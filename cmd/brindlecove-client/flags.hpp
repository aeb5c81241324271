// A command-line flag parser with the conventions the helper's users already know: "-name value",
// "-name=value" and "--name" are the same, parsing stops at the first non-flag argument or "--",
// the last repeat wins, "-h"/"-help" print the usage, and every error prints the usage too.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace brindlecove::cli {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

  // Registration returns a pointer to the value, valid as long as the set lives.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def,
                                     const std::string& usage);

  // Parses args (without the program name). Errors and the help request write their text and the
  // usage to out; the caller maps kError to status 2 and kHelp to status 0.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& out);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of NAME:" and every flag sorted by name with its type, help and non-zero default.
  void PrintUsage(std::ostream& out) const;

 private:
  enum class Kind { kString, kBool, kDuration };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string defText;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<std::chrono::nanoseconds> d;
  };
  Flag& Add(const std::string& name, Kind kind, const std::string& usage, std::string defText);
  Flag* Find(const std::string& name);
  bool Set(Flag& f, const std::string& value);
  // One argument; returns false when parsing is over.
  bool ParseOne(std::vector<std::string>& args, std::ostream& out, Outcome* outcome);
  void Fail(std::ostream& out, const std::string& message) const;

  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace brindlecove::cli
