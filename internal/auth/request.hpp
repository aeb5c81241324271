// The one way authenticated requests are sent: with the current access token as a bearer token,
// and after a 401 with one refreshed token and one freshly built request.
#pragma once

#include <functional>
#include <string>

#include "internal/auth/manager.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/http.hpp"

namespace brindlecove::auth {

// Builds a complete new request (body included, so that it can be sent again) for the given
// access token, with "Authorization: Bearer <token>".
using RequestBuilder = std::function<base::Result<platform::Request>(const std::string& token)>;

// "Bearer " + token.
std::string BearerValue(const std::string& token);

// Sends build(token) with client. With a manager the token comes from the manager (token is then
// ignored). A 401 reply is closed, the manager refreshes once, and a new request built with the
// new token is sent once; that second reply is returned whatever its status. A 401 without a
// manager, or with a failed refresh, is ErrSessionExpired. With a manager whose service has a
// base URL, a request for another origin is refused before any token leaves.
// The caller owns the returned reply.
base::Result<platform::Response> DoWithRefresh(const base::Context& ctx, const platform::HttpClient& client,
                                               TokenManager* manager, const std::string& token,
                                               const RequestBuilder& build);

}  // namespace brindlecove::auth
