// brindlecove-client: one command per process, configured by flags alone.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/brindlecove-client/commands.hpp"
#include "cmd/brindlecove-client/flags.hpp"
#include "internal/auth/manager.hpp"
#include "internal/platform/http.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "internal/base/utf16.hpp"
#endif

namespace brindlecove::cli {
namespace {

// Reports the error and ends the process at once; nothing registered for clean-up runs.
[[noreturn]] void exitErr(Logger& log, const base::Error& err) {
  // A session-expired error gets a fixed re-authenticate message instead of the raw error text.
  if (base::Is(err, auth::ErrSessionExpired())) {
    log.Print("error: session expired; please re-authenticate to continue");
  } else {
    log.Print("error: " + err.Text());
  }
  // _Exit runs no destructors or atexit handlers, so both streams are flushed here first.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(1);
}

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  (void)argv;
  // The narrow argv is in the ANSI code page; take the UTF-16 command line instead.
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (w) {
    // Index 0 is the program name. If CommandLineToArgvW fails, args stays empty and the flags
    // keep their defaults.
    for (int i = 1; i < n; ++i) args.push_back(base::WideToUtf8(w[i]));
    LocalFree(w);
  }
  (void)argc;
#else
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#endif
  return args;
}

int Main(int argc, char** argv) {
  Flags f;
  // argv[0] is the name shown in the usage line.
  FlagSet fs(argc > 0 ? argv[0] : "brindlecove-client");
  auto* baseURL = fs.String("base-url", "", "Brindlecove base URL, e.g. https://files.brindlecove.example");
  auto* deviceCode = fs.String("device-code", "", "Device code from web console");
  auto* pollingToken = fs.String("polling-token", "", "Polling token from web console");
  auto* refreshToken = fs.String("refresh-token", "", "Refresh token to use for access token refresh");
  auto* deviceID = fs.String("device-id", "", "Device ID to include with explicit refresh token refresh");
  auto* cmd = fs.String("cmd", "run", "Command: run | token | refresh | config | sync | thumbdiag | placeholderdiag");
  auto* timeout = fs.Duration("timeout", std::chrono::seconds(30), "HTTP timeout");
  auto* localRoot = fs.String("local-root", "", "Local root path for sync");
  auto* remoteRoot = fs.String("remote-root", "/", "Remote root path for sync");
  auto* policy = fs.String("storage-policy", "cloud_only", "Storage policy for sync: cloud_only | mirror_local");
  auto* accessToken = fs.String("access-token", "", "Bearer access token for sync");
  auto* path = fs.String("path", "", "Local path to inspect for diagnostics");
  // Parse errors and help go to stderr before any logger exists: help exits 0 and errors exit 2.
  switch (fs.Parse(ProgramArgs(argc, argv), std::cerr)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }
  // Aggregate initialization, so the order must follow the field order of Flags.
  f = Flags{*baseURL, *deviceCode, *pollingToken, *refreshToken, *deviceID, *cmd, *timeout,
            *localRoot, *remoteRoot, *policy, *accessToken, *path};

  Logger log(std::cerr);
  // Only the diagnostics may run without -base-url.
  const bool diag = f.cmd == "thumbdiag" || f.cmd == "placeholderdiag";
  if (f.baseURL.empty() && !diag) exitErr(log, base::Error::New("-base-url is required"));

  std::optional<client::Client> svc;
  if (!f.baseURL.empty()) {
    // duration_cast truncates, so anything under a millisecond is dropped; a negative timeout is
    // clamped to 0.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.timeout);
    if (ms.count() < 0) ms = std::chrono::milliseconds(0);
    platform::HttpClient http(platform::NewDefaultTransport(), ms);
    auto c = client::New(f.baseURL, http);
    if (!c) exitErr(log, c.error());
    svc = std::move(*c);
  }

  // client is null only when no -base-url was given, which only a diagnostic command allows.
  Env env{f, std::cout, log, svc ? &*svc : nullptr, base::Context::Background(), {}};
  base::Status st;
  if (f.cmd == "run") {
    st = RunCmd(env);
  } else if (f.cmd == "token" || f.cmd == "refresh" || f.cmd == "config" || f.cmd == "sync") {
    // *svc is set here, since these commands passed the -base-url check above. The transport check
    // covers all four commands, sync included.
    st = CheckTokenTransport(*svc);
    if (st) {
      st = f.cmd == "token"     ? TokenCmd(env)
           : f.cmd == "refresh" ? RefreshCmd(env)
           : f.cmd == "config"  ? ConfigCmd(env)
                                : SyncCmd(env);
    }
  } else if (diag) {
    st = DiagCmd(env, f.cmd);
  } else {
    st = base::Fail("unknown cmd: " + f.cmd);
  }
  // On failure exitErr ends the process and no clean-ups run; on success they run newest first.
  if (!st) exitErr(log, st.error());
  for (auto it = env.cleanups.rbegin(); it != env.cleanups.rend(); ++it) (*it)();
  std::cout.flush();
  return 0;
}

}  // namespace
}  // namespace brindlecove::cli

int main(int argc, char** argv) { return brindlecove::cli::Main(argc, argv); }
