/*
 * Keeps the current access token, refresh token, device id and expiry in memory behind mu_, fills
 * them from the state store on first use, and writes them back after a refresh or a finished
 * sign-in. AccessToken and Refresh first call ensureLoaded, which reads the store only while
 * nothing is loaded. Refresh copies the refresh token out under the lock, calls the service
 * without holding it, then updates the cache and saves. A failed refresh becomes ErrSessionExpired
 * carrying its cause, logged through log_ or standard error.
 */
#include "internal/auth/manager.hpp"

#include <cstdio>

namespace brindlecove::auth {

const base::Error& ErrSessionExpired() {
  static const base::Error e = base::Error::New("session expired");
  return e;
}

// A null clock falls back to the system clock.
TokenManager::TokenManager(state::Store* store, std::optional<Service> service, std::shared_ptr<base::Clock> clock)
    : store_(store), service_(std::move(service)), clock_(clock ? std::move(clock) : base::SystemClock()) {}

std::shared_ptr<TokenManager> NewTokenManager(state::Store* store, std::optional<Service> service,
                                              std::shared_ptr<base::Clock> clock) {
  return std::make_shared<TokenManager>(store, std::move(service), std::move(clock));
}

void TokenManager::SetLogger(LogFunc log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

// log_ is copied under mu_ and called after the lock is released, so a logger that calls back into
// the manager does not block on the non-recursive mutex.
void TokenManager::Log(const std::string& line) const {
  LogFunc log;
  {
    std::lock_guard lock(mu_);
    log = log_;
  }
  if (log) {
    log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

base::Status TokenManager::Load(const base::Context& ctx) {
  if (store_ == nullptr) return base::Fail("token store unavailable");
  // The lock is held across the store read, so the fields change together; on a store error the
  // fields and loaded_ stay as they were and a later call reads the store again.
  std::lock_guard lock(mu_);
  auto t = store_->LoadTokens(ctx);
  if (!t) return base::Fail(t.error());
  accessToken_ = t->AccessToken;
  refreshToken_ = t->RefreshToken;
  deviceID_ = t->DeviceID;
  expiresAt_ = t->ExpiresAtUnix;
  loaded_ = true;
  return base::Ok();
}

// The check and Load lock separately, so two first callers may both read the store.
base::Status TokenManager::ensureLoaded(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (loaded_) return base::Ok();
  }
  return Load(ctx);
}

void TokenManager::OverrideAccessToken(std::string token) {
  std::lock_guard lock(mu_);
  accessToken_ = std::move(token);
}

base::Result<std::string> TokenManager::AccessToken(const base::Context& ctx) {
  if (auto st = ensureLoaded(ctx); !st) return base::Fail(st.error());
  std::lock_guard lock(mu_);
  // The expiry is not consulted; only an empty token means no session.
  if (accessToken_.empty()) return base::Fail(ErrSessionExpired());
  return accessToken_;
}

base::Result<std::string> TokenManager::Refresh(const base::Context& ctx) {
  if (auto st = ensureLoaded(ctx); !st) return base::Fail(st.error());
  std::string refreshToken, deviceID;
  {
    std::lock_guard lock(mu_);
    refreshToken = refreshToken_;
    deviceID = deviceID_;
  }
  // Without a refresh token or a service no refresh is attempted; this ErrSessionExpired carries
  // no RefreshFailure.
  if (refreshToken.empty() || !service_) return base::Fail(ErrSessionExpired());

  auto reply = service_->Refresh(ctx, refreshToken, deviceID);
  if (!reply) {
    // The user is asked to sign in again either way; the cause goes to the log so that a
    // network outage can be told apart from a rejected refresh token.
    Log(base::Sprintf("token refresh failed: %s", reply.error().Text()));
    return base::Fail(ErrSessionExpired().WithPayload(RefreshFailure{reply.error()}));
  }
  if (reply->AccessToken.empty()) {
    // Adopting it would overwrite a stored token with nothing and lock the session out of any
    // later refresh; the refresh counts as failed and nothing stored changes.
    Log("token refresh failed: the reply holds no access token");
    return base::Fail(ErrSessionExpired().WithPayload(
        RefreshFailure{base::Error::New("refresh reply without an access token")}));
  }

  // The expiry is computed from the manager's clock before locking, the same way SaveTokens does.
  const std::int64_t expiry = ExpiryUnix(clock_->NowUnix(), reply->ExpiresIn);
  std::string newDeviceID;
  {
    std::lock_guard lock(mu_);
    accessToken_ = reply->AccessToken;
    // An empty device id in the reply keeps the known one; newDeviceID is copied under the lock
    // for the save below.
    if (!reply->DeviceID.empty()) deviceID_ = reply->DeviceID;
    expiresAt_ = expiry;
    newDeviceID = deviceID_;
  }
  // The cache is already updated here, so even when this fails AccessToken returns the new token.
  if (store_ == nullptr) return base::Fail("token store unavailable");
  // The refresh token sent is stored again unchanged, since the refresh reply supplies none.
  state::TokenState ts{newDeviceID, reply->AccessToken, refreshToken, expiry};
  if (auto st = store_->SaveTokens(ctx, ts); !st) return base::Fail(st.error());
  return reply->AccessToken;
}

base::Status TokenManager::SaveTokens(const base::Context& ctx, const Tokens& tokens) {
  const std::int64_t expiry = ExpiryUnix(clock_->NowUnix(), tokens.ExpiresIn);
  {
    std::lock_guard lock(mu_);
    accessToken_ = tokens.AccessToken;
    refreshToken_ = tokens.RefreshToken;
    deviceID_ = tokens.DeviceID;
    expiresAt_ = expiry;
    // Setting loaded_ stops a later ensureLoaded from replacing these fresh tokens with whatever
    // the store held before.
    loaded_ = true;
  }
  if (store_ == nullptr) return base::Fail("token store unavailable");
  return store_->SaveTokens(ctx, state::TokenState{tokens.DeviceID, tokens.AccessToken, tokens.RefreshToken, expiry});
}

}  // namespace brindlecove::auth
