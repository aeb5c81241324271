/*
 * Implements the helper's commands. Each command opens the SQLite token store through openStore,
 * builds an auth service on the process's client, prints its result to env.out as key=value lines
 * and returns a failed Status for main to log. TokenCmd runs or resumes the device-authorization
 * flow, then saves the new tokens. RefreshCmd refreshes either from a token given on the command
 * line or from the stored one, and ConfigCmd fetches the service configuration with stored
 * credentials. RefreshCmd and ConfigCmd load the stored tokens through LoadManager before they use
 * the manager.
 */
#include "cmd/brindlecove-client/commands.hpp"

#include "internal/auth/auth.hpp"
#include "internal/auth/manager.hpp"
#include "internal/base/text.hpp"
#include "internal/base/url.hpp"
#include "internal/config/config.hpp"
#include "internal/retry/backoff.hpp"
#include "internal/state/path.hpp"

namespace brindlecove::cli {

using base::Errorf;
using base::Fail;
using base::Sprintf;
using namespace std::chrono_literals;

base::Result<std::unique_ptr<state::SQLiteStore>> openStore() {
  auto path = state::DefaultDBPath();
  // A path failure is passed on as is, and no store is opened.
  if (!path) return Fail(path.error());
  return state::NewSQLiteStore(*path);
}

base::Status CheckTokenTransport(const client::Client& c) {
  auto u = base::ParseURL(c.BaseURL());
  if (!u) return Fail(u.error());
  if (u->scheme == "https") return base::Ok();
  std::string host = base::ToLowerASCII(u->Hostname());
  // The prefix test is textual, so it covers every 127.x address, not just 127.0.0.1.
  bool loopback = host == "localhost" || host == "::1" || base::HasPrefix(host, "127.");
  if (u->scheme == "http" && loopback) return base::Ok();
  // The message names the scheme and the URL's host, so the user sees which base URL was refused.
  return Fail(Sprintf("refusing to send credentials to %s: use https (plain http is only allowed to localhost, 127.0.0.1 or ::1)",
                      u->scheme + "://" + u->host));
}

// Only prints an introduction and one sample retry delay; it reads neither the store nor the
// network.
base::Status RunCmd(Env& env) {
  env.log.Print("Brindlecove CLI helper ready");
  env.log.Print("Use -cmd sync for headless sync or launch the desktop app for the full UI.");
  env.log.Print("Backoff sample: " + base::FormatDuration(retry::NextDelay(1, 2s, 30s)));
  return base::Ok();
}

namespace {

// A missing token row means the user has to sign in again. The manager's own log lines (a
// failed refresh and its cause) go through the helper's logger.
base::Status LoadManager(Env& env, auth::TokenManager& mgr) {
  // The lambda holds a reference to env.log, which outlives the manager because each command's
  // manager is a local.
  mgr.SetLogger([&log = env.log](const std::string& line) { log.Print(line); });
  auto st = mgr.Load(env.ctx);
  // Only a missing token row is turned into ErrSessionExpired, which main prints as a
  // re-authenticate message; any other load error passes unchanged.
  if (!st && base::Is(st.error(), state::ErrNoTokensStored())) return Fail(auth::ErrSessionExpired());
  return st;
}

}  // namespace

base::Status TokenCmd(Env& env) {
  const Flags& f = env.flags;
  auth::Service svc = auth::NewService(*env.client);
  base::Result<auth::Tokens> tokens;
  // Both -device-code and -polling-token resume a flow started elsewhere, with a 60s limit and a
  // 0s interval argument; if only one is given, a fresh flow is started instead.
  if (!f.deviceCode.empty() && !f.pollingToken.empty()) {
    tokens = svc.PollExchangeWithInterval(env.ctx, f.deviceCode, f.pollingToken, 60s, 0s);
  } else {
    auto start = svc.StartDeviceAuth(env.ctx);
    if (!start) return Fail(start.error());
    env.log.Print("Open this URL to approve the desktop client: " + start->VerificationURL);
    env.log.Print("Device code: " + start->DeviceCode);
    // With ExpiresIn 600 and Interval 5, the poll below gets a 630s limit and a 5s interval.
    env.log.Print("Waiting for browser approval...");
    // The service's lifetime and interval were clamped when the reply was read, so these sums
    // cannot overflow.
    tokens = svc.PollExchangeWithInterval(env.ctx, start->DeviceCode, start->PollingToken,
                                          std::chrono::seconds(start->ExpiresIn + 30),
                                          std::chrono::seconds(start->Interval));
  }
  if (!tokens) return Fail(tokens.error());
  // The store is opened only after the exchange succeeded, so a failed sign-in never touches it.
  auto store = openStore();
  if (!store) return Fail(store.error());
  auth::TokenManager mgr(store->get(), svc);
  if (auto st = mgr.SaveTokens(env.ctx, *tokens); !st) return st;
  // Tokens are printed only after they were saved.
  env.out << "access_token=" << tokens->AccessToken << "\nrefresh_token=" << tokens->RefreshToken << "\n";
  return base::Ok();
}

base::Status RefreshCmd(Env& env) {
  const Flags& f = env.flags;
  auto store = openStore();
  if (!store) return Fail(store.error());
  auth::Service svc = auth::NewService(*env.client);
  // An explicit refresh token bypasses the stored tokens and the manager, and the result is
  // written straight to the store.
  if (!f.refreshToken.empty()) {
    auto reply = svc.Refresh(env.ctx, f.refreshToken, f.deviceID);
    if (!reply) return Fail(reply.error());
    state::TokenState t;
    // A reply without a device id keeps the one the caller named.
    t.DeviceID = reply->DeviceID.empty() ? f.deviceID : reply->DeviceID;
    t.AccessToken = reply->AccessToken;
    // The saved refresh token is the one from the flag; the reply supplies only the device id,
    // access token and lifetime.
    t.RefreshToken = f.refreshToken;
    // The relative lifetime in the reply becomes an absolute Unix expiry, based on the current
    // clock.
    t.ExpiresAtUnix = auth::ExpiryUnix(base::SystemClock()->NowUnix(), reply->ExpiresIn);
    if (auto st = (*store)->SaveTokens(env.ctx, t); !st) return st;
    env.out << "access_token=" << reply->AccessToken << "\n";
    return base::Ok();
  }
  // Without -refresh-token, the stored tokens must load, or the command fails with session
  // expired.
  auth::TokenManager mgr(store->get(), svc);
  if (auto st = LoadManager(env, mgr); !st) return st;
  auto token = mgr.Refresh(env.ctx);
  if (!token) return Fail(token.error());
  env.out << "access_token=" << *token << "\n";
  return base::Ok();
}

base::Status ConfigCmd(Env& env) {
  auto store = openStore();
  if (!store) return Fail(store.error());
  auth::TokenManager mgr(store->get(), auth::NewService(*env.client));
  if (auto st = LoadManager(env, mgr); !st) return st;
  // The override comes after loading, so the load must still succeed even when -access-token is
  // given.
  if (!env.flags.accessToken.empty()) mgr.OverrideAccessToken(env.flags.accessToken);
  auto cfg = config::NewService(*env.client).FetchWithAuth(env.ctx, &mgr, "");
  if (!cfg) return Fail(cfg.error());
  // %t formats the two booleans as true or false.
  env.out << Sprintf("storage_backend=%s small_enabled=%t direct_enabled=%t\n", cfg->StorageBackend,
                     cfg->SmallUpload.Enabled, cfg->DirectUpload.Enabled);
  return base::Ok();
}

base::Status DiagCmd(Env& env, const std::string& which) {
  if (env.flags.path.empty()) return Fail("-path is required for " + which);
  auto store = openStore();
  if (!store) return Fail(store.error());
  return Fail(which + " is not available in this build");
}

}  // namespace brindlecove::cli
