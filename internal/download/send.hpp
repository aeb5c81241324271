// How the downloader reaches the service: the client (or the shared transfer transport) and
// the authenticated send with one refresh on a 401.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/http.hpp"

namespace brindlecove::auth {
class TokenManager;
}

namespace brindlecove::download {

// client when it has a transport, else one shared transfer transport for the process.
platform::HttpClient ClientOrDefault(const platform::HttpClient& client);

using RequestBuilder = std::function<base::Result<platform::Request>(const std::string& token)>;
base::Result<platform::Response> SendAuthorized(const base::Context& ctx, const platform::HttpClient& client,
                                                auth::TokenManager* tm, const std::string& token,
                                                const RequestBuilder& build);

}  // namespace brindlecove::download
