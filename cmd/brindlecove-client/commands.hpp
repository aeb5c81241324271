// The helper's commands. Each runs one job, reports results on standard output as key=value lines
// and errors through the logger; the process exit status is decided by main.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/brindlecove-client/log.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/client/http.hpp"
#include "internal/state/sqlite.hpp"

namespace brindlecove::cli {

struct Flags {
  std::string baseURL;
  std::string deviceCode;
  std::string pollingToken;
  std::string refreshToken;
  std::string deviceID;
  std::string cmd = "run";
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::string localRoot;
  std::string remoteRoot = "/";
  std::string storagePolicy = "cloud_only";
  std::string accessToken;
  std::string path;
};

// What a command needs from the process: its streams, the logger and the opened service client.
struct Env {
  const Flags& flags;
  std::ostream& out;
  Logger& log;
  const client::Client* client = nullptr;  // null for the diagnostics without a base URL
  base::Context ctx = base::Context::Background();
  // Clean-ups registered by a command, run in reverse order after it returned normally.
  std::vector<std::function<void()>> cleanups;
};

// DefaultDBPath then NewSQLiteStore.
base::Result<std::unique_ptr<state::SQLiteStore>> openStore();

base::Status RunCmd(Env& env);
base::Status TokenCmd(Env& env);
base::Status RefreshCmd(Env& env);
base::Status ConfigCmd(Env& env);
base::Status SyncCmd(Env& env);
base::Status DiagCmd(Env& env, const std::string& which);

// Stored tokens may be sent only over https, or plain http to this machine.
base::Status CheckTokenTransport(const client::Client& c);

}  // namespace brindlecove::cli
