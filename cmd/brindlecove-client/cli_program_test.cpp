// Runs the built helper as a child process against the fake service and checks its output
// lines, log lines (without the time prefix) and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/json.hpp>
#include <httplib.h>

#include "internal/base/text.hpp"
#include "internal/securestore/securestore.hpp"
#include "internal/state/sqlite.hpp"
#include "testing/fakeservice/fake_service.hpp"
#include "testing/fakeservice/harness.hpp"

#ifndef BC_CLI_PATH
#error "BC_CLI_PATH must name the built program"
#endif

namespace brindlecove::cli {
namespace {

namespace fs = std::filesystem;
using fakeservice::FakeServiceHarness;
using fakeservice::Settings;

// status holds the program's exit code, or -1 when it did not exit normally.
struct Outcome {
  int status = -1;
  std::string out;
  std::vector<std::string> log;  // standard error lines without the time prefix
};

// Wraps s in single quotes for the shell, closing and reopening the quote around each quote inside
// it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Reads the whole file as bytes; a file that cannot be opened reads as empty.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CliProgram : public ::testing::Test {
 protected:
  // Each test gets its own folder, named after the test, under BC_TEST_TMPDIR when that is set and
  // non-empty, and emptied first; the appdata folder is only named, not created, so a test can
  // tell whether the program made it.
  void SetUp() override {
    const char* tmp = std::getenv("BC_TEST_TMPDIR");
    root_ = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
            ("cli_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    appdata_ = root_ / "appdata";
    home_ = root_ / "home";
    fs::create_directories(home_);
    // Every test starts its own fake service.
    auto h = FakeServiceHarness::Start();
    ASSERT_TRUE(h) << h.error().Text();
    svc_ = std::move(*h);
  }
  void TearDown() override { fs::remove_all(root_); }

  Outcome Run(const std::vector<std::string>& args) {
    // APPDATA, HOME and XDG_CONFIG_HOME point into the test folder, so everything the program
    // writes stays there; standard output and error go to files and standard input is /dev/null.
    std::string cmd = "env APPDATA=" + ShellQuote(appdata_.string()) + " HOME=" + ShellQuote(home_.string()) +
                      " XDG_CONFIG_HOME=" + ShellQuote((home_ / ".config").string()) + " " +
                      ShellQuote(BC_CLI_PATH);
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    cmd += " >" + ShellQuote((root_ / "out").string()) + " 2>" + ShellQuote((root_ / "err").string()) + " </dev/null";
    int raw = std::system(cmd.c_str());
    Outcome o;
    // status stays -1 when the program was ended by a signal.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = ReadAll(root_ / "out");
    // The log's "YYYY/MM/DD HH:MM:SS " prefix is stripped; a line without it is kept but marked
    // "UNPREFIXED:", which lets tests tell flag-parser messages from log lines.
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::istringstream err(ReadAll(root_ / "err"));
    for (std::string line; std::getline(err, line);) {
      std::smatch m;
      o.log.push_back(std::regex_search(line, m, prefix) ? line.substr(m.length()) : "UNPREFIXED:" + line);
    }
    return o;
  }

  std::string URL() const { return svc_->BaseURL(); }
  // The database under APPDATA that tests check for and read stored tokens from.
  fs::path DB() const { return appdata_ / "Brindlecove" / "client.db"; }

  // Signs in through the program itself with automatic approval; returns the tokens printed.
  std::pair<std::string, std::string> SignIn() {
    // Approval comes at once and the poll interval is 0, so the token command finishes without
    // waiting.
    EXPECT_TRUE(svc_->SetSettings(Settings().AutoApprove(true).Option("device_auth.interval", "0")));
    Outcome o = Run({"-base-url", URL(), "-cmd", "token"});
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(o.log);
    std::smatch m;
    // The token command prints exactly two lines, and the two groups capture the tokens.
    std::regex re("access_token=(\\S+)\nrefresh_token=(\\S+)\n");
    EXPECT_TRUE(std::regex_match(o.out, m, re)) << o.out;
    return {m[1], m[2]};
  }

  base::Result<state::TokenState> StoredTokens() {
    // The key file under the test's config folder unlocks the stored tokens, so the test reads
    // back what the program saved.
    auto protector = securestore::NewKeyFileProtector((home_ / ".config" / "Brindlecove" / "protect.key").string());
    auto store = state::NewSQLiteStore(DB().string(), state::StoreOptions{protector, nullptr});
    if (!store) return base::Fail(store.error());
    return (*store)->LoadTokens(base::Context::Background());
  }

  fs::path root_, appdata_, home_;
  std::unique_ptr<FakeServiceHarness> svc_;
};

TEST_F(CliProgram, ArgumentErrorsAndRun) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> log;
  };
  std::string url = URL();
  // Each case gives the arguments, the expected exit status and the first log lines expected; more
  // lines may follow.
  Case cases[] = {
      {{}, 1, {"error: -base-url is required"}},
      {{"-base-url", url}, 0,
       {"Brindlecove CLI helper ready", "Use -cmd sync for headless sync or launch the desktop app for the full UI."}},
      {{"-base-url", url, "-cmd", "Sync"}, 1, {"error: unknown cmd: Sync"}},
      {{"-base-url", "http://[::1", "-cmd", "config"}, 1, {"error: parse \"http://[::1\": missing ']' in host"}},
      {{"-base-url", url, "-cmd", "sync"}, 1, {"error: -local-root is required for sync"}},
      {{"-cmd", "thumbdiag"}, 1, {"error: -path is required for thumbdiag"}},
      {{"-base-url", "http://files.example.invalid", "-cmd", "config"}, 1,
       {"error: refusing to send credentials to http://files.example.invalid: use https (plain http is only allowed to localhost, 127.0.0.1 or ::1)"}},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "");
    // The log may be longer than the expected lines; only its leading lines are compared.
    ASSERT_GE(o.log.size(), c.log.size()) << ::testing::PrintToString(o.log);
    for (size_t i = 0; i < c.log.size(); ++i) EXPECT_EQ(o.log[i], c.log[i]);
  }
  // "run" neither creates nor opens the database; the two-line cases above did not either.
  EXPECT_FALSE(fs::exists(appdata_));
}

TEST_F(CliProgram, RunPrintsBackoffSample) {
  Outcome o = Run({"-base-url", URL()});
  // Run with only a base URL, the program logs the two ready lines and then a backoff sample.
  ASSERT_EQ(o.log.size(), 3u);
  // The backoff is 1 to 2 seconds, printed as 2s or as 1 with optional decimals.
  std::regex sample(R"(Backoff sample: 1(\.\d+)?s|Backoff sample: 2s)");
  EXPECT_TRUE(std::regex_match(o.log[2], sample)) << o.log[2];
}

TEST_F(CliProgram, HelpAndFlagErrors) {
  Outcome help = Run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  // A flag value that does not parse gives exit status 2 and a message without the time prefix.
  Outcome bad = Run({"-timeout", "soon"});
  EXPECT_EQ(bad.status, 2);
  ASSERT_FALSE(bad.log.empty());
  EXPECT_EQ(bad.log[0], "UNPREFIXED:invalid value \"soon\" for flag -timeout: parse error");
}

TEST_F(CliProgram, TokenWithNewAuthorization) {
  auto [access, refresh] = SignIn();
  EXPECT_FALSE(access.empty());
  EXPECT_FALSE(refresh.empty());
  // The tokens printed must be the ones saved in the database.
  auto stored = StoredTokens();
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->AccessToken, access);
  EXPECT_EQ(stored->RefreshToken, refresh);
}

TEST_F(CliProgram, TokenLogLinesInOrder) {
  ASSERT_TRUE(svc_->SetSettings(Settings().AutoApprove(true).Option("device_auth.interval", "0")));
  Outcome o = Run({"-base-url", URL(), "-cmd", "token"});
  ASSERT_EQ(o.status, 0);
  ASSERT_EQ(o.log.size(), 3u) << ::testing::PrintToString(o.log);
  EXPECT_TRUE(base::HasPrefix(o.log[0], "Open this URL to approve the desktop client: "));
  EXPECT_TRUE(base::HasPrefix(o.log[1], "Device code: "));
  EXPECT_EQ(o.log[2], "Waiting for browser approval...");
}

TEST_F(CliProgram, TokenWithGivenDeviceCodeAndPollingToken) {
  // A code that was never issued fails and leaves the database untouched.
  Outcome unknown = Run({"-base-url", URL(), "-cmd", "token", "-device-code", "unknown", "-polling-token", "x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  // The failed exchange must not have created the database.
  EXPECT_FALSE(fs::exists(DB()));

  // Codes started elsewhere (the web console) and approved there are exchanged for tokens.
  httplib::Client http("127.0.0.1", svc_->InProcess()->Port());
  auto res = http.Post("/api/clients/auth/start", "{}", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto start = boost::json::parse(res->body).as_object();
  ASSERT_TRUE(svc_->Approve());
  Outcome o = Run({"-base-url", URL(), "-cmd", "token", "-device-code", std::string(start.at("device_code").as_string()),
                   "-polling-token", std::string(start.at("polling_token").as_string())});
  EXPECT_EQ(o.status, 0) << ::testing::PrintToString(o.log);
  EXPECT_TRUE(o.log.empty()) << ::testing::PrintToString(o.log);
  EXPECT_TRUE(std::regex_match(o.out, std::regex("access_token=\\S+\nrefresh_token=\\S+\n"))) << o.out;
}

TEST_F(CliProgram, TokenTimesOutWithoutApproval) {
  // Never approved (the service keeps answering "pending"): the wait ends after the code's
  // lifetime plus half a minute.
  ASSERT_TRUE(svc_->SetSettings(Settings().Option("device_auth.expires_in", "1").Option("device_auth.interval", "1")));
  // Every token poll is answered "pending" for the whole test.
  ASSERT_TRUE(svc_->SetFault(fakeservice::route::kToken,
                             fakeservice::Fault::Status(200).Body(R"({"status":"pending"})").Forever()));
  Outcome o = Run({"-base-url", URL(), "-cmd", "token"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  ASSERT_FALSE(o.log.empty());
  EXPECT_EQ(o.log.back(), "error: device authorization timed out");
  // A timed-out authorization must not leave a database behind.
  EXPECT_FALSE(fs::exists(DB()));
}

TEST_F(CliProgram, ConfigWithAndWithoutTokens) {
  // Without stored tokens the config command fails before printing anything.
  Outcome none = Run({"-base-url", URL(), "-cmd", "config"});
  EXPECT_EQ(none.status, 1);
  ASSERT_EQ(none.log.size(), 1u);
  EXPECT_EQ(none.log[0], "error: session expired; please re-authenticate to continue");
  EXPECT_EQ(none.out, "");

  SignIn();
  // The printed line reports these three settings: the backend and both upload switches.
  ASSERT_TRUE(svc_->SetConfig(R"({"storage_backend":"s3","small_upload":{"enabled":true},"direct_upload":{"enabled":false}})"));
  Outcome o = Run({"-base-url", URL(), "-cmd", "config"});
  EXPECT_EQ(o.status, 0) << ::testing::PrintToString(o.log);
  EXPECT_EQ(o.out, "storage_backend=s3 small_enabled=true direct_enabled=false\n");
}

TEST_F(CliProgram, RefreshStoredAndExplicit) {
  Outcome none = Run({"-base-url", URL(), "-cmd", "refresh"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.log.back(), "error: session expired; please re-authenticate to continue");

  auto [access, refresh] = SignIn();
  auto before = StoredTokens();
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_FALSE(before->DeviceID.empty());
  // Refresh with no token arguments uses the stored tokens and must print a different access
  // token.
  Outcome stored = Run({"-base-url", URL(), "-cmd", "refresh"});
  EXPECT_EQ(stored.status, 0) << ::testing::PrintToString(stored.log);
  ASSERT_TRUE(base::HasPrefix(stored.out, "access_token="));
  EXPECT_NE(stored.out, "access_token=" + access + "\n");

  // A reply without a device id keeps the one given on the command line.
  ASSERT_TRUE(svc_->SetSettings(Settings().Option("refresh.omit_device_id", "1")));
  Outcome expl = Run({"-base-url", URL(), "-cmd", "refresh", "-refresh-token", refresh, "-device-id", before->DeviceID});
  EXPECT_EQ(expl.status, 0) << ::testing::PrintToString(expl.log);
  auto t = StoredTokens();
  ASSERT_TRUE(t) << t.error().Text();
  // The stored device id must be the one passed with -device-id, and the stored refresh token the
  // one passed with -refresh-token.
  EXPECT_EQ(t->DeviceID, before->DeviceID);
  EXPECT_EQ(t->RefreshToken, refresh);
  EXPECT_EQ(expl.out, "access_token=" + t->AccessToken + "\n");
}

TEST_F(CliProgram, SyncMirrorLocalBothWays) {
  fs::path local = root_ / "Sample";
  fs::create_directories(local / "docs");
  { std::ofstream(local / "docs" / "mine.txt") << "made here"; }
  Outcome noTokens = Run({"-base-url", URL(), "-cmd", "sync", "-local-root", local.string(), "-storage-policy", "mirror_local"});
  EXPECT_EQ(noTokens.status, 1);
  EXPECT_EQ(noTokens.log.back(), "error: session expired; please re-authenticate to continue");
  EXPECT_EQ(noTokens.out, "");

  SignIn();
  ASSERT_TRUE(svc_->PutFile("/theirs.txt", "made elsewhere"));
  Outcome o = Run({"-base-url", URL(), "-cmd", "sync", "-local-root", local.string(), "-storage-policy", "mirror_local"});
  ASSERT_EQ(o.status, 0) << ::testing::PrintToString(o.log);
  std::smatch m;
  // Only the downloaded count is pinned, to 1 for the remote file; scanned, uploaded and skipped
  // are not checked here.
  ASSERT_TRUE(std::regex_match(o.out, m, std::regex(
      "scanned=(\\d+) uploaded=(\\d+) downloaded=(\\d+) remote_only=0 conflicts=0 skipped=(\\d+)\n"))) << o.out;
  EXPECT_EQ(m[3], "1");
  EXPECT_EQ(ReadAll(local / "theirs.txt"), "made elsewhere");
  auto up = svc_->GetFile("/docs/mine.txt");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, "made here");

  // A second pass finds nothing to transfer.
  Outcome again = Run({"-base-url", URL(), "-cmd", "sync", "-local-root", local.string(), "-storage-policy", "mirror_local"});
  ASSERT_EQ(again.status, 0) << ::testing::PrintToString(again.log);
  // The second pass counts the two files, one made on each side, and transfers nothing.
  EXPECT_TRUE(std::regex_match(again.out, std::regex("scanned=2 uploaded=0 downloaded=0 remote_only=0 conflicts=0 skipped=\\d+\n")))
      << again.out;
}

TEST_F(CliProgram, SyncCloudOnlyNeedsThePlaceholderProvider) {
  SignIn();
  fs::path local = root_ / "Sample";
  fs::create_directories(local);
  // Any policy text but exactly "mirror_local" means "cloud_only".
  for (const char* policy : {"cloud_only", "MIRROR_LOCAL"}) {
    Outcome o = Run({"-base-url", URL(), "-cmd", "sync", "-local-root", local.string(), "-storage-policy", policy});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    ASSERT_FALSE(o.log.empty());
    EXPECT_EQ(o.log.back(),
              "error: native cloud-on-demand files are not available on this platform; use local mirror storage");
  }
}

}  // namespace
}  // namespace brindlecove::cli
