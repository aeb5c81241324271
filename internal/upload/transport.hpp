// How the uploaders reach the service and the storage: the client (or the shared transfer
// transport), authenticated sends, presigned sends and file sections as request bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/http.hpp"

namespace brindlecove::auth {
class TokenManager;
}

namespace brindlecove::upload {

// What every uploader holds about the service.
struct ServiceSide {
  platform::HttpClient client;  // never without a transport
  std::string baseURL;          // without trailing "/"
  std::string userAgent;
  auth::TokenManager* tokenManager = nullptr;
};
ServiceSide MakeServiceSide(const platform::HttpClient& api, std::string_view baseURL, std::string_view userAgent,
                            const std::shared_ptr<auth::TokenManager>& tm);

using RequestBuilder = std::function<base::Result<platform::Request>(const std::string& token)>;

// Through DoWithRefresh; the builder's request gets Authorization and User-Agent set here.
base::Result<platform::Response> SendAuthorized(const base::Context& ctx, const ServiceSide& svc,
                                                const std::string& token, const RequestBuilder& build);

// POST of a compact JSON body to the service.
base::Result<platform::Response> PostJSON(const base::Context& ctx, const ServiceSide& svc, std::string_view path,
                                          const std::string& token, std::string body);

// A PUT to a presigned storage URL: no Authorization, no refresh. The URL must be http(s), the
// headers free of CR/LF; a transport error's text never shows the URL's query.
base::Result<platform::Response> SendPresigned(const base::Context& ctx, const ServiceSide& svc, std::string url,
                                               const std::map<std::string, std::string>& headers,
                                               std::shared_ptr<platform::BodySource> body, std::int64_t length);

// A body of length bytes of an open file from offset, read by position; a file that ends early
// fails the read instead of sending fewer bytes than declared.
std::shared_ptr<platform::BodySource> FileSection(std::shared_ptr<platform::File> file, std::int64_t offset,
                                                  std::int64_t length);

// Reads at most limit bytes of a reply body.
base::Result<std::string> ReadLimited(platform::Response& resp, std::int64_t limit);

bool IsSuccess(int code);

}  // namespace brindlecove::upload
