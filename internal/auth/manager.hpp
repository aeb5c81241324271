// The current tokens of one run or operation: loaded from the state store, refreshed through the
// refresh endpoint, and written back to the store after every change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/auth/auth.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/state/state.hpp"

namespace brindlecove::auth {

// "session expired": no usable access token, or a 401 that could not be refreshed.
const base::Error& ErrSessionExpired();

// Carried (base::As<RefreshFailure>) on the ErrSessionExpired of a refresh that failed for a
// reason other than a missing refresh token: the cause, for logs. The error's text stays
// "session expired".
struct RefreshFailure {
  base::Error cause;
};

// Receives one line for the diagnostic log (never a token).
using LogFunc = std::function<void(const std::string&)>;

class TokenManager {
 public:
  // store is not owned and must outlive the manager; service may be absent (no refresh then).
  TokenManager(state::Store* store, std::optional<Service> service,
               std::shared_ptr<base::Clock> clock = base::SystemClock());
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  // Reads the stored tokens into the cache; a store error (ErrNoTokensStored included) is
  // returned unchanged and leaves the cache as it was.
  base::Status Load(const base::Context& ctx);
  // Replaces only the cached access token (call Load first: a first load replaces it again).
  void OverrideAccessToken(std::string token);
  // The token for the next request; an empty one is ErrSessionExpired. The expiry is not
  // consulted: an expired token is sent and the service's 401 starts the refresh.
  base::Result<std::string> AccessToken(const base::Context& ctx);
  // Buys a new access token with the stored refresh token (which is kept) and stores it.
  base::Result<std::string> Refresh(const base::Context& ctx);
  // Adopts the tokens of a completed device sign-in and stores them.
  base::Status SaveTokens(const base::Context& ctx, const Tokens& tokens);
  base::Status ensureLoaded(const base::Context& ctx);

  // Where failed refreshes are logged (default: standard error).
  void SetLogger(LogFunc log);
  // The service this manager refreshes against, when it has one.
  const Service* service() const { return service_ ? &*service_ : nullptr; }

 private:
  void Log(const std::string& line) const;

  state::Store* store_;
  std::optional<Service> service_;
  std::shared_ptr<base::Clock> clock_;
  LogFunc log_;

  mutable std::mutex mu_;
  std::string accessToken_;
  std::string refreshToken_;
  std::string deviceID_;
  std::int64_t expiresAt_ = 0;
  bool loaded_ = false;
};

std::shared_ptr<TokenManager> NewTokenManager(state::Store* store, std::optional<Service> service,
                                              std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace brindlecove::auth
