/*
 * Talks to the device sign-in and token endpoints. Each Service method builds a JSON body, sends
 * it as a POST through client_.doJSON, and hands the reply to one of the Decode functions, which
 * read fixed members into a plain record and stop at the first member a reader rejects.
 * StartDeviceAuth then replaces non-positive or oversized timing values. ExchangeDeviceCode turns
 * the reply's status into a pending or failed error. PollExchangeWithInterval repeats the exchange
 * against a steady-clock deadline, sleeping through clock_ and drawing back-off jitter from
 * random_. ExpiryUnix turns a token lifetime into a bounded Unix time.
 */
#include "internal/auth/auth.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

#include "internal/client/json.hpp"

namespace brindlecove::auth {

namespace json = boost::json;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

// True for an empty string or one made only of spaces, tabs, carriage returns and line feeds, so
// an access token of "  " counts as none.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// A value of 0 or less becomes fallback and a positive one is capped at max: with fallback 2 and
// max 600, -1 gives 2, 5 gives 5 and INT64_MAX gives 600.
std::int64_t ClampSeconds(std::int64_t v, std::int64_t fallback, std::int64_t max) {
  if (v <= 0) return fallback;
  return std::min(v, max);
}

// A deadline that saturates instead of overflowing the steady clock's range.
base::Clock::Steady::time_point AddSaturating(base::Clock::Steady::time_point t, nanoseconds d) {
  // room is the distance from t to the largest time point; comparing d against it before adding
  // means t + d is only computed when it fits in the clock's range.
  const auto room = base::Clock::Steady::time_point::max() - t;
  if (d >= room) return base::Clock::Steady::time_point::max();
  return t + std::chrono::duration_cast<base::Clock::Steady::duration>(d);
}

}  // namespace

// Each sentinel is a function-local static, so every call returns the same object, which base::Is
// can find even inside an error built with Errorf's %w.
const base::Error& ErrDeviceAuthorizationPending() {
  static const base::Error e = base::Error::New("device authorization pending");
  return e;
}

const base::Error& ErrDeviceAuthorizationTimedOut() {
  static const base::Error e = base::Error::New("device authorization timed out");
  return e;
}

const base::Error& ErrDeviceAuthorizationFailed() {
  static const base::Error e = base::Error::New("device authorization failed");
  return e;
}

std::int64_t ExpiryUnix(std::int64_t nowUnix, std::int64_t expiresInSeconds) {
  // Clamping both ways keeps the sum bounded: ExpiryUnix(1700000000, 3600) is 1700003600, and
  // INT64_MAX seconds count as kMaxTokenLifetimeSeconds, about ten years, instead of overflowing.
  // A negative lifetime gives an expiry in the past.
  const std::int64_t d = std::clamp(expiresInSeconds, -kMaxTokenLifetimeSeconds, kMaxTokenLifetimeSeconds);
  return nowUnix + d;
}

base::Result<DeviceAuthStart> DecodeDeviceAuthStart(const json::value& v) {
  auto o = client::ObjectOf(v, "device authorization start reply");
  if (!o) return base::Fail(o.error());
  DeviceAuthStart r;
  // The readers all run while the initializer list is built, before any status is checked; the
  // loop then returns the first failure in list order. A member absent from the reply leaves its
  // field at the default (the tests accept {"expires_in":0} alone), while a member of the wrong
  // type fails.
  for (auto st : {client::ReadText(**o, "device_code", r.DeviceCode),
                  client::ReadText(**o, "polling_token", r.PollingToken),
                  client::ReadText(**o, "verification_url", r.VerificationURL),
                  client::ReadInt64(**o, "expires_in", r.ExpiresIn),
                  client::ReadInt64(**o, "interval", r.Interval)}) {
    if (!st) return base::Fail(st.error());
  }
  return r;
}

// status is read into a local and moved out only after every member decoded, so *status is
// untouched on failure; passing nullptr drops it.
base::Result<Tokens> DecodeTokens(const json::value& v, std::string* status) {
  auto o = client::ObjectOf(v, "token reply");
  if (!o) return base::Fail(o.error());
  Tokens t;
  std::string st;
  for (auto s : {client::ReadText(**o, "access_token", t.AccessToken),
                 client::ReadText(**o, "refresh_token", t.RefreshToken),
                 client::ReadText(**o, "token_type", t.TokenType),
                 client::ReadInt64(**o, "expires_in", t.ExpiresIn),
                 client::ReadText(**o, "device_id", t.DeviceID),
                 client::ReadText(**o, "scope", t.Scope),
                 client::ReadText(**o, "status", st)}) {
    if (!s) return base::Fail(s.error());
  }
  if (status != nullptr) *status = std::move(st);
  return t;
}

// No refresh_token member is read, so one in the reply is ignored and TokenManager::Refresh keeps
// the token it sent.
base::Result<RefreshResponse> DecodeRefreshResponse(const json::value& v) {
  auto o = client::ObjectOf(v, "refresh reply");
  if (!o) return base::Fail(o.error());
  RefreshResponse r;
  for (auto s : {client::ReadText(**o, "access_token", r.AccessToken),
                 client::ReadText(**o, "token_type", r.TokenType),
                 client::ReadInt64(**o, "expires_in", r.ExpiresIn),
                 client::ReadText(**o, "device_id", r.DeviceID)}) {
    if (!s) return base::Fail(s.error());
  }
  return r;
}

// Starts with the system clock and the default random source; SetClock and SetRandomSource replace
// them afterwards.
Service::Service(client::Client c)
    : client_(std::move(c)), clock_(base::SystemClock()), random_(retry::DefaultRandomSource()) {}

Service NewService(client::Client c) { return Service(std::move(c)); }

base::Result<DeviceAuthStart> Service::StartDeviceAuth(const base::Context& ctx) const {
  // An empty object; the tests expect it on the wire as "{}" followed by a newline.
  const json::value body = json::object();
  json::value reply;
  if (auto st = client_.doJSON(ctx, "POST", kPathAuthStart, &body, nullptr, &reply); !st) {
    return base::Fail(st.error());
  }
  auto start = DecodeDeviceAuthStart(reply);
  if (!start) return base::Fail(start.error());
  // For example, expires_in 0 becomes 900 s, and an interval of 9223372036854775807 becomes 600 s.
  start->ExpiresIn = ClampSeconds(start->ExpiresIn, kDefaultDeviceCodeLifetimeSeconds, kMaxDeviceCodeLifetimeSeconds);
  start->Interval = ClampSeconds(start->Interval, kDefaultPollIntervalSeconds, kMaxPollIntervalSeconds);
  return start;
}

base::Result<Tokens> Service::ExchangeDeviceCode(const base::Context& ctx, const std::string& deviceCode,
                                                 const std::string& pollingToken) const {
  json::object body;
  body["device_code"] = deviceCode;
  body["polling_token"] = pollingToken;
  const json::value bodyValue(std::move(body));
  json::value reply;
  if (auto st = client_.doJSON(ctx, "POST", kPathToken, &bodyValue, nullptr, &reply); !st) {
    return base::Fail(st.error());
  }
  std::string status;
  auto tokens = DecodeTokens(reply, &status);
  if (!tokens) return base::Fail(tokens.error());
  // Only the exact text "pending" counts; "Pending" falls through and, with no access token,
  // fails.
  if (status == "pending") return base::Fail(ErrDeviceAuthorizationPending());
  // A reply that is not pending but hands out no access token (denied, expired, or a status we
  // do not know) ends the sign-in as a failure, so that no empty tokens are ever stored.
  if (IsBlank(tokens->AccessToken)) {
    // An empty status with no token (as in a reply of {}) gets its own message; any other status
    // is quoted in the error.
    if (status.empty()) {
      return base::Fail(base::Errorf("%w: no access token in the reply", ErrDeviceAuthorizationFailed()));
    }
    return base::Fail(base::Errorf("%w: status %q", ErrDeviceAuthorizationFailed(), status));
  }
  return tokens;
}

base::Result<Tokens> Service::PollExchangeWithInterval(const base::Context& ctx, const std::string& deviceCode,
                                                       const std::string& pollingToken, nanoseconds timeout,
                                                       nanoseconds interval) const {
  // The deadline is fixed before the first exchange, so time spent waiting on requests counts
  // against it as well as the sleeps.
  if (timeout <= nanoseconds::zero()) timeout = seconds(60);
  const auto deadline = AddSaturating(clock_->SteadyNow(), timeout);
  for (int attempt = 0;;) {
    auto tokens = ExchangeDeviceCode(ctx, deviceCode, pollingToken);
    if (tokens) return tokens;
    if (!base::Is(tokens.error(), ErrDeviceAuthorizationPending())) return tokens;
    // Checked only after a pending reply and before sleeping, so the last wait can run past the
    // deadline: a 10 s time-out with 3 s intervals exchanges at 0, 3, 6, 9 and 12 s and times out
    // after the fifth.
    if (clock_->SteadyNow() > deadline) return base::Fail(ErrDeviceAuthorizationTimedOut());
    ++attempt;
    // attempt is 1 at the first wait. The tests show the back-off waits for attempts 1 to 5 within
    // 1–2, 2–4, 4–8, 5–10 and 5–10 s, depending on the random draw.
    const nanoseconds wait =
        interval > nanoseconds::zero() ? interval : retry::NextDelayWith(attempt, seconds(2), seconds(10), random_);
    // A false return from Sleep ends polling with the context's error, or ErrCanceled when the
    // context reports none.
    if (!clock_->Sleep(ctx, std::chrono::duration_cast<base::Clock::Steady::duration>(wait))) {
      auto err = ctx.Err();
      return base::Fail(err ? *err : base::ErrCanceled());
    }
  }
}

base::Result<Tokens> Service::PollExchange(const base::Context& ctx, const std::string& deviceCode,
                                           const std::string& pollingToken, nanoseconds timeout) const {
  // An interval of zero selects the back-off delays instead of a fixed wait.
  return PollExchangeWithInterval(ctx, deviceCode, pollingToken, timeout, nanoseconds::zero());
}

base::Result<RefreshResponse> Service::Refresh(const base::Context& ctx, const std::string& refreshToken,
                                               const std::string& deviceID) const {
  json::object body;
  // device_id is inserted first, and the tests expect it before refresh_token in the serialized
  // body.
  if (!deviceID.empty()) body["device_id"] = deviceID;
  body["refresh_token"] = refreshToken;
  const json::value bodyValue(std::move(body));
  json::value reply;
  if (auto st = client_.doJSON(ctx, "POST", kPathTokenRefresh, &bodyValue, nullptr, &reply); !st) {
    return base::Fail(st.error());
  }
  return DecodeRefreshResponse(reply);
}

base::Status Service::RevokeRefresh(const base::Context& ctx, const std::string& refreshToken) const {
  json::object body;
  body["refresh_token"] = refreshToken;
  const json::value bodyValue(std::move(body));
  // Passing no reply target leaves the body unread, so the tests' empty 204 and non-JSON 200
  // replies both succeed.
  return client_.doJSON(ctx, "POST", kPathTokenRevoke, &bodyValue, nullptr, nullptr);
}

}  // namespace brindlecove::auth
