// The service's base URL together with the HTTP client that reaches it, and the unauthenticated
// JSON requests of device sign-in and token handling.
#pragma once

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/url.hpp"
#include "internal/platform/http.hpp"

namespace brindlecove::client {

// "unexpected status": wrapped into the error of every non-2xx reply of doJSON, followed by
// ": " and the status line.
const base::Error& ErrUnexpectedStatus();

// Extra request headers; names are sent in their canonical form ("x-foo" as "X-Foo").
using HeaderMap = std::map<std::string, std::string>;

// Immutable after New; copies share the transport and may be used from several tasks at once.
class Client {
 public:
  // The base URL as text (without the trailing "/" that New removed).
  std::string BaseURL() const;
  const platform::HttpClient& HTTPClient() const { return httpClient_; }

  // The base URL text with every trailing "/" removed, followed by path: a path prefix of the
  // base URL is kept. Every authenticated request is addressed this way.
  std::string JoinURL(std::string_view path) const;
  // path as an absolute reference resolved against the base URL: the base URL's own path, query
  // and fragment are dropped; scheme, user information and host are kept.
  std::string ResolveURL(std::string_view path) const;

  base::Status PostJSON(const base::Context& ctx, std::string_view path, const boost::json::value& body,
                        const HeaderMap* headers, boost::json::value* target) const;
  base::Status GetJSON(const base::Context& ctx, std::string_view path, const HeaderMap* headers,
                       boost::json::value* target) const;

  // One JSON exchange with the address ResolveURL(path). A body is written as compact JSON and a
  // newline with "Content-Type: application/json". On a 2xx status the first JSON value of the
  // reply goes into target (an empty body is an error), or the body is read and dropped when
  // there is no target. Any other status is ErrUnexpectedStatus with the status line; that body
  // is not read.
  base::Status doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                      const boost::json::value* body, const HeaderMap* headers,
                      boost::json::value* target) const;

 private:
  friend base::Result<Client> New(std::string_view baseURL, std::optional<platform::HttpClient> httpClient);
  Client(base::URL baseURL, platform::HttpClient httpClient)
      : baseURL_(std::move(baseURL)), httpClient_(std::move(httpClient)) {}

  base::URL baseURL_;
  platform::HttpClient httpClient_;
};

// Removes every trailing "/" and parses the rest; a text the URL parser rejects is an error.
// Without an HTTP client the platform's default transport is used, with no overall time-out.
base::Result<Client> New(std::string_view baseURL, std::optional<platform::HttpClient> httpClient = std::nullopt);

// Go's canonical header form: the first letter and every letter after "-" upper case, the rest
// lower case. A name with characters that are not allowed in header names is returned as is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace brindlecove::client
