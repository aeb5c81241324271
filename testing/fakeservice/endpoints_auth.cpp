// Device authorization, tokens, refresh, revoke and the capability record.
//
// Device sign-in: a started authorization stays pending until a test approves or denies it
// (POST /_fake/approve, body {"deny": true} to deny), until auto-approval is on, or until the
// service clock passes its lifetime (Settings::advanceClock), after which it is expired.
// Polling answers 200 {"status":"pending"} while pending, the tokens once approved (one time
// only), 200 {"status":"denied"} when denied and 400 {"error":"expired_token"} when expired.
//
// Options read (Settings::options):
//   "device_auth.interval"             interval in the start reply (default 2; may be 0)
//   "device_auth.expires_in"           lifetime in the start reply (default 900)
//   "device_auth.approve_after_polls"  N: the authorization approves itself after N pending replies
//   "refresh.device_id"                device id handed out by refreshes from now on ("" keeps it)
//   "refresh.omit_device_id"           "1": refresh replies carry no "device_id"
#include <random>

#include "testing/fakeservice/endpoints.hpp"
#include "testing/fakeservice/fake_service.hpp"

namespace brindlecove::fakeservice {

namespace json = boost::json;

namespace {

// Each byte becomes two hex characters, so RandomHex(16) gives 32 characters. The generator is a
// single static shared by every caller, and the lock serializes the draws from it.
std::string RandomHex(std::size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::lock_guard lock(mu);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Only the low 8 bits of each 64-bit draw are used: high nibble first, then low nibble, so
    // 0xA7 gives "a7".
    const auto b = static_cast<unsigned>(gen() & 0xFF);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// A missing key yields the fallback, but a key that is present with an empty value yields "", not
// the fallback.
std::string Option(const Model& m, const std::string& key, std::string fallback = "") {
  auto it = m.options.find(key);
  return it == m.options.end() ? fallback : it->second;
}

// An empty option yields the fallback, and so does text that std::stoll rejects or that is out of
// range. stoll stops at the first non-digit, so "5s" gives 5 and a leading "-" gives a negative
// value.
std::int64_t IntOption(const Model& m, const std::string& key, std::int64_t fallback) {
  const std::string v = Option(m, key);
  if (v.empty()) return fallback;
  try {
    return std::stoll(v);
  } catch (...) {
    return fallback;
  }
}

// The text member key, or "" when it is missing or not text.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Issues a new access token for a device, tied to its refresh token.
AccessToken IssueAccessToken(Model& m, const std::string& deviceId, const std::string& refreshToken) {
  AccessToken t;
  t.token = "at_" + RandomHex(16);
  t.deviceId = deviceId;
  t.refreshToken = refreshToken;
  // Expiry is measured on the model clock, so advancing the service clock ages issued tokens as
  // well.
  t.expiresAt = m.Now() + m.auth.tokenLifetime;
  // Stored under the token string, which is how revoke later finds every access token tied to a
  // refresh token.
  m.auth.accessTokens[t.token] = t;
  return t;
}

void RegisterStart(FakeService& svc) {
  svc.Post("/api/clients/auth/start", [&svc](const httplib::Request& req, httplib::Response& res) {
    if (svc.ApplyFault(route::kAuthStart, req, res)) return;
    if (!FakeService::ParseJSONBody(req, res)) return;
    const std::string base = svc.BaseURL();
    auto reply = svc.WithState([&](Model& m) {
      DeviceAuth d;
      d.deviceCode = "dc_" + RandomHex(12);
      d.pollingToken = "pt_" + RandomHex(12);
      // Two random bytes on each side of the dash give a 4+4 hex code such as "3f9a-0c71".
      d.userCode = RandomHex(2) + "-" + RandomHex(2);
      d.verificationUrl = base + "/device?user_code=" + d.userCode;
      d.interval = IntOption(m, "device_auth.interval", 2);
      const std::int64_t lifetime = IntOption(m, "device_auth.expires_in", 900);
      d.expiresAt = m.Now() + lifetime;
      // With auto-approval, the authorization is born approved and already has a device id, so the
      // first poll returns the tokens.
      if (m.auth.autoApprove) {
        d.status = DeviceAuthStatus::kApproved;
        d.deviceId = m.NewId("dev_");
      }
      m.auth.deviceAuths[d.deviceCode] = d;
      // "expires_in" reports the option value as read; expiresAt holds the same lifetime added to
      // the current clock.
      return json::object{{"device_code", d.deviceCode},     {"polling_token", d.pollingToken},
                          {"user_code", d.userCode},         {"verification_url", d.verificationUrl},
                          {"expires_in", lifetime},          {"interval", d.interval}};
    });
    FakeService::ReplyJSON(res, 200, reply);
  });
}

void RegisterToken(FakeService& svc) {
  svc.Post("/api/clients/token", [&svc](const httplib::Request& req, httplib::Response& res) {
    if (svc.ApplyFault(route::kToken, req, res)) return;
    auto body = FakeService::ParseJSONBody(req, res);
    if (!body) return;
    const std::string code = Text(*body, "device_code");
    const std::string polling = Text(*body, "polling_token");
    svc.WithState([&](Model& m) {
      auto it = m.auth.deviceAuths.find(code);
      // An unknown device code and a polling token that does not match get the same 400
      // invalid_grant reply.
      if (it == m.auth.deviceAuths.end() || it->second.pollingToken != polling) {
        return FakeService::ReplyError(res, 400, "invalid_grant", "unknown device code or polling token");
      }
      DeviceAuth& d = it->second;
      // The counter grows on every poll, including polls made after approval or denial.
      ++d.polls;
      // Only a pending authorization can expire, and expiry already applies when expiresAt equals
      // Now. An approved or denied one keeps its status past its lifetime.
      if (d.status == DeviceAuthStatus::kPending && d.expiresAt <= m.Now()) d.status = DeviceAuthStatus::kExpired;
      if (d.status == DeviceAuthStatus::kPending) {
        // The default of -1 turns this off. With N=2, polls 1 and 2 answer pending and poll 3
        // (polls=3 > 2) approves and returns the tokens. With N=0, the first poll approves.
        const std::int64_t after = IntOption(m, "device_auth.approve_after_polls", -1);
        if (after >= 0 && d.polls > after) {
          d.status = DeviceAuthStatus::kApproved;
          d.deviceId = m.NewId("dev_");
        }
      }
      switch (d.status) {
        case DeviceAuthStatus::kPending:
          return FakeService::ReplyJSON(res, 200, json::object{{"status", "pending"}});
        case DeviceAuthStatus::kDenied:
          return FakeService::ReplyJSON(res, 200, json::object{{"status", "denied"}});
        case DeviceAuthStatus::kExpired:
          return FakeService::ReplyJSON(res, 400, json::object{{"error", "expired_token"}, {"status", "expired"}});
        case DeviceAuthStatus::kApproved:
          break;
      }
      // Tokens are handed out only once; a later poll on the same approved code gets 400
      // invalid_grant.
      if (d.redeemed) return FakeService::ReplyError(res, 400, "invalid_grant", "device code already used");
      d.redeemed = true;
      // Covers approvals that left no device id, so every issued token pair names a device.
      if (d.deviceId.empty()) d.deviceId = m.NewId("dev_");
      // The refresh token is registered before the access token that references it is issued.
      RefreshToken rt{"rt_" + RandomHex(16), d.deviceId, false};
      m.auth.refreshTokens[rt.token] = rt;
      const AccessToken at = IssueAccessToken(m, d.deviceId, rt.token);
      FakeService::ReplyJSON(res, 200,
                             json::object{{"access_token", at.token},
                                          {"refresh_token", rt.token},
                                          {"token_type", "Bearer"},
                                          {"expires_in", m.auth.tokenLifetime},
                                          {"device_id", d.deviceId},
                                          {"scope", "sync"},
                                          {"status", "approved"}});
    });
  });
}

void RegisterRefresh(FakeService& svc) {
  svc.Post("/api/clients/token/refresh", [&svc](const httplib::Request& req, httplib::Response& res) {
    if (svc.ApplyFault(route::kTokenRefresh, req, res)) return;
    auto body = FakeService::ParseJSONBody(req, res);
    if (!body) return;
    const std::string token = Text(*body, "refresh_token");
    const std::string device = Text(*body, "device_id");
    svc.WithState([&](Model& m) {
      // An unknown or revoked refresh token is answered 401, whereas the polling endpoint uses 400
      // for bad grants.
      auto it = m.auth.refreshTokens.find(token);
      if (it == m.auth.refreshTokens.end() || it->second.revoked) {
        return FakeService::ReplyError(res, 401, "invalid_grant", "unknown or revoked refresh token");
      }
      RefreshToken& rt = it->second;
      // "device_id" is optional; when it is sent it must match the token's device.
      if (!device.empty() && device != rt.deviceId) {
        return FakeService::ReplyError(res, 400, "invalid_grant", "refresh token belongs to another device");
      }
      // The override is written into the refresh token itself, so it persists after the option is
      // cleared. A later refresh that sends the old device id then fails with 400.
      if (const std::string next = Option(m, "refresh.device_id"); !next.empty()) rt.deviceId = next;
      // Each refresh mints a new access token without revoking earlier ones, and the refresh token
      // is not rotated: the reply carries no "refresh_token".
      const AccessToken at = IssueAccessToken(m, rt.deviceId, rt.token);
      json::object reply{{"access_token", at.token}, {"token_type", "Bearer"}, {"expires_in", m.auth.tokenLifetime}};
      // Only the exact value "1" drops "device_id"; any other value keeps it.
      if (Option(m, "refresh.omit_device_id") != "1") reply["device_id"] = rt.deviceId;
      FakeService::ReplyJSON(res, 200, reply);
    });
  });
}

void RegisterRevoke(FakeService& svc) {
  svc.Post("/api/clients/token/revoke", [&svc](const httplib::Request& req, httplib::Response& res) {
    if (svc.ApplyFault(route::kTokenRevoke, req, res)) return;
    auto body = FakeService::ParseJSONBody(req, res);
    if (!body) return;
    const std::string token = Text(*body, "refresh_token");
    svc.WithState([&](Model& m) {
      // Revoking an unknown token succeeds too, so that sign-out always completes.
      if (auto it = m.auth.refreshTokens.find(token); it != m.auth.refreshTokens.end()) {
        it->second.revoked = true;
        // Marks, rather than removes, every access token minted from this refresh token, including
        // those issued by refreshes.
        for (auto& [k, at] : m.auth.accessTokens) {
          if (at.refreshToken == token) at.revoked = true;
        }
      }
    });
    FakeService::SetStatus(res, 204);
  });
}

void RegisterConfig(FakeService& svc) {
  svc.Get("/api/clients/config", [&svc](const httplib::Request& req, httplib::Response& res) {
    if (svc.ApplyFault(route::kConfig, req, res)) return;
    // Unlike the other auth endpoints, the capability record needs a valid bearer token.
    if (!svc.Authorize(req, res)) return;
    // The record is copied out of the model, and the reply is written after the state callback
    // returns.
    auto config = svc.WithState([](Model& m) { return m.config; });
    FakeService::ReplyJSON(res, 200, config);
  });
}

}  // namespace

// Mounts the start, token, refresh, revoke and config routes on the service.
void RegisterAuthEndpoints(FakeService& svc) {
  RegisterStart(svc);
  RegisterToken(svc);
  RegisterRefresh(svc);
  RegisterRevoke(svc);
  RegisterConfig(svc);
}

}  // namespace brindlecove::fakeservice
