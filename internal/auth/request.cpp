/*
 * Sends authenticated requests. DoWithRefresh takes the token from the manager when one is given,
 * then builds and sends through BuildAndSend. On a 401 it asks the manager to refresh once,
 * rebuilds with the new token and sends again. BuildAndSend runs the builder, then CheckOrigin,
 * then the client, so a request for another origin is refused after building but before any token
 * goes out.
 */
#include "internal/auth/request.hpp"

#include "internal/base/url.hpp"

namespace brindlecove::auth {

namespace {

// Only the origin, so that no path or query (which may carry ids) ends up in an error text.
std::string OriginOf(const std::string& url) {
  auto u = base::ParseURL(url);
  if (!u) return "an unparsable address";
  return u->scheme + "://" + u->host;
}

// Tokens go only to the service the manager signs in with.
base::Status CheckOrigin(const TokenManager* manager, const platform::Request& req) {
  // Without a manager or service there is no origin to hold to, so any URL passes. A base URL
  // without a host also passes, as the lines below show.
  if (manager == nullptr || manager->service() == nullptr) return base::Ok();
  const std::string baseURL = manager->service()->client().BaseURL();
  auto base = base::ParseURL(baseURL);
  if (!base || base->host.empty()) return base::Ok();
  if (platform::SameOrigin(req.url, baseURL)) return base::Ok();
  return base::Fail(base::Errorf("refusing to send the access token to %s: not the service's origin %s",
                                 OriginOf(req.url), OriginOf(baseURL)));
}

base::Result<platform::Response> BuildAndSend(const base::Context& ctx, const platform::HttpClient& client,
                                              const TokenManager* manager, const std::string& token,
                                              const RequestBuilder& build) {
  auto req = build(token);
  if (!req) return base::Fail(req.error());
  if (auto st = CheckOrigin(manager, *req); !st) return base::Fail(st.error());
  return client.Do(ctx, *req);
}

}  // namespace

std::string BearerValue(const std::string& token) { return "Bearer " + token; }

base::Result<platform::Response> DoWithRefresh(const base::Context& ctx, const platform::HttpClient& client,
                                               TokenManager* manager, const std::string& token,
                                               const RequestBuilder& build) {
  std::string current = token;
  if (manager != nullptr) {
    auto t = manager->AccessToken(ctx);
    if (!t) return base::Fail(t.error());
    current = std::move(*t);
  }
  auto resp = BuildAndSend(ctx, client, manager, current, build);
  // Transport errors and non-401 replies of any status go back unchanged.
  if (!resp || resp->statusCode != 401) return resp;

  // Close the rejected reply before the refresh so its connection is not held meanwhile.
  resp = base::Fail(ErrSessionExpired());
  // Without a manager the 401 ends here as ErrSessionExpired.
  if (manager == nullptr) return resp;
  if (auto refreshed = manager->Refresh(ctx); !refreshed) {
    // An ErrSessionExpired from Refresh passes through unwrapped. Any other error is attached as a
    // RefreshFailure payload under the same "session expired" text.
    if (base::Is(refreshed.error(), ErrSessionExpired())) return base::Fail(refreshed.error());
    return base::Fail(ErrSessionExpired().WithPayload(RefreshFailure{refreshed.error()}));
  }
  // The token for the resend is read back from the manager rather than taken from Refresh's
  // result.
  auto again = manager->AccessToken(ctx);
  if (!again) return base::Fail(again.error());
  // The second reply is returned whatever its status, with no further refresh.
  return BuildAndSend(ctx, client, manager, *again, build);
}

}  // namespace brindlecove::auth

