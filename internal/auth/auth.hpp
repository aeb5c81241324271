// Device sign-in and the token endpoints: start a device authorization, poll for its tokens,
// refresh an access token and revoke a refresh token. All four are unauthenticated JSON requests
// resolved against the base URL as absolute paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/client/http.hpp"
#include "internal/retry/backoff.hpp"

namespace brindlecove::auth {

// "device authorization pending": the user has not approved the device yet.
const base::Error& ErrDeviceAuthorizationPending();
// "device authorization timed out": polling passed its deadline while still pending.
const base::Error& ErrDeviceAuthorizationTimedOut();
// "device authorization failed": a token reply that is neither pending nor carries an access
// token (for example a denied or expired request); wrapped with the reply's status.
const base::Error& ErrDeviceAuthorizationFailed();

inline constexpr std::string_view kPathAuthStart = "/api/clients/auth/start";
inline constexpr std::string_view kPathToken = "/api/clients/token";
inline constexpr std::string_view kPathTokenRefresh = "/api/clients/token/refresh";
inline constexpr std::string_view kPathTokenRevoke = "/api/clients/token/revoke";

// Defaults for a start reply without usable values, and the limits a server-supplied value is
// clamped to so that later time arithmetic cannot overflow or pin a thread for years.
inline constexpr std::int64_t kDefaultDeviceCodeLifetimeSeconds = 900;
inline constexpr std::int64_t kDefaultPollIntervalSeconds = 2;
inline constexpr std::int64_t kMaxDeviceCodeLifetimeSeconds = 24 * 3600;
inline constexpr std::int64_t kMaxPollIntervalSeconds = 600;
// Token lifetimes beyond this are read as this (about ten years).
inline constexpr std::int64_t kMaxTokenLifetimeSeconds = 10LL * 366 * 24 * 3600;

struct DeviceAuthStart {
  std::string DeviceCode;
  std::string PollingToken;
  std::string VerificationURL;
  std::int64_t ExpiresIn = 0;  // seconds
  std::int64_t Interval = 0;   // seconds
};

struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;  // seconds
  std::string DeviceID;
  std::string Scope;
};

struct RefreshResponse {
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;  // seconds
  std::string DeviceID;
};

// Holds nothing but the client (plus the clock and random source polling waits with), so one
// value may be copied and used by several tasks at once.
class Service {
 public:
  explicit Service(client::Client c);

  // Tests inject time and the back-off jitter.
  void SetClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
  void SetRandomSource(retry::RandomSource random) { random_ = std::move(random); }
  const client::Client& client() const { return client_; }

  // POST /api/clients/auth/start with {}. A lifetime or interval of 0 or less becomes 900 s and
  // 2 s; larger values than the limits above are clamped.
  base::Result<DeviceAuthStart> StartDeviceAuth(const base::Context& ctx) const;
  // POST /api/clients/token. A reply with "status" "pending" gives ErrDeviceAuthorizationPending;
  // a 2xx reply without an access token gives ErrDeviceAuthorizationFailed.
  base::Result<Tokens> ExchangeDeviceCode(const base::Context& ctx, const std::string& deviceCode,
                                          const std::string& pollingToken) const;
  // Exchanges at once, then again after each pending reply, waiting interval (or, when interval
  // is 0 or less, NextDelay(attempt, 2 s, 10 s)) in between. A time-out of 0 or less means 60 s;
  // the deadline is checked after each pending reply.
  base::Result<Tokens> PollExchangeWithInterval(const base::Context& ctx, const std::string& deviceCode,
                                                const std::string& pollingToken,
                                                std::chrono::nanoseconds timeout,
                                                std::chrono::nanoseconds interval) const;
  base::Result<Tokens> PollExchange(const base::Context& ctx, const std::string& deviceCode,
                                    const std::string& pollingToken, std::chrono::nanoseconds timeout) const;
  // POST /api/clients/token/refresh; the device id is left out when empty.
  base::Result<RefreshResponse> Refresh(const base::Context& ctx, const std::string& refreshToken,
                                        const std::string& deviceID) const;
  // POST /api/clients/token/revoke; any 2xx succeeds and its body is dropped.
  base::Status RevokeRefresh(const base::Context& ctx, const std::string& refreshToken) const;

 private:
  client::Client client_;
  std::shared_ptr<base::Clock> clock_;
  retry::RandomSource random_;
};

Service NewService(client::Client c);

// Reply decoders (exposed for tests and the command-line helper).
base::Result<DeviceAuthStart> DecodeDeviceAuthStart(const boost::json::value& v);
// The token record and the reply's "status" member.
base::Result<Tokens> DecodeTokens(const boost::json::value& v, std::string* status);
base::Result<RefreshResponse> DecodeRefreshResponse(const boost::json::value& v);

// seconds clamped to +-kMaxTokenLifetimeSeconds and added to nowUnix.
std::int64_t ExpiryUnix(std::int64_t nowUnix, std::int64_t expiresInSeconds);

}  // namespace brindlecove::auth
