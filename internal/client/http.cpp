/*
 * Sends JSON requests to a service whose base URL and HTTP client are held by Client. New trims
 * and parses the base URL. PostJSON and GetJSON both go through doJSON, which builds the request,
 * sends it, checks for a 2xx status and reads the first JSON value of the body with
 * FirstValueReader. CanonicalHeaderKey rewrites the names of caller-supplied headers before they
 * are set.
 */
#include "internal/client/http.hpp"

#include "internal/client/json.hpp"

namespace brindlecove::client {

namespace {

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Letters, digits and the listed punctuation are the characters allowed in an HTTP header name.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(c) != std::string_view::npos;
}

// Reads the first JSON value of the reply body; the rest is left unread.
base::Result<boost::json::value> ReadFirstValue(platform::Response& resp) {
  FirstValueReader reader;
  char buf[16 * 1024];
  for (;;) {
    auto n = resp.body->Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    // A read of zero bytes ends the body. Finish then decides whether a complete value was seen.
    if (*n == 0) break;
    auto done = reader.Write(std::string_view(buf, *n));
    if (!done) return base::Fail(done.error());
    // Once the reader has a complete value, no more of the body is read.
    if (*done) break;
  }
  // For an empty body Finish fails, which is why a 204 reply read into a target is an error.
  return reader.Finish();
}

}  // namespace

const base::Error& ErrUnexpectedStatus() {
  // A function-local static, built on the first call and returned by reference on every call
  // after.
  static const base::Error e = base::Error::New("unexpected status");
  return e;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // Any character outside the token set leaves the name untouched: "bad name" stays "bad name".
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only the character after a '-' is upper-cased. "CONTENT-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

base::Result<Client> New(std::string_view baseURL, std::optional<platform::HttpClient> httpClient) {
  platform::HttpClient hc = httpClient ? std::move(*httpClient) : platform::HttpClient(platform::NewDefaultTransport());
  // Slashes are trimmed before parsing, so BaseURL() never ends in '/'.
  auto parsed = base::ParseURL(TrimTrailingSlashes(baseURL));
  if (!parsed) return base::Fail(parsed.error());
  return Client(std::move(*parsed), std::move(hc));
}

std::string Client::BaseURL() const { return baseURL_.String(); }

std::string Client::JoinURL(std::string_view path) const {
  std::string out(TrimTrailingSlashes(baseURL_.String()));
  out.append(path);
  return out;
}

std::string Client::ResolveURL(std::string_view path) const {
  base::URL ref;
  ref.path = std::string(path);
  // A reference that holds only an absolute path replaces the base's path and drops its query and
  // fragment.
  return baseURL_.ResolveReference(ref).String();
}

base::Status Client::PostJSON(const base::Context& ctx, std::string_view path, const boost::json::value& body,
                              const HeaderMap* headers, boost::json::value* target) const {
  return doJSON(ctx, "POST", path, &body, headers, target);
}

base::Status Client::GetJSON(const base::Context& ctx, std::string_view path, const HeaderMap* headers,
                             boost::json::value* target) const {
  return doJSON(ctx, "GET", path, nullptr, headers, target);
}

base::Status Client::doJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                            const boost::json::value* body, const HeaderMap* headers,
                            boost::json::value* target) const {
  platform::Request req;
  req.method = std::string(method);
  req.url = ResolveURL(path);
  if (body != nullptr) {
    std::string encoded = EncodeJSON(*body);
    // The encoded body always ends in a newline, and contentLength counts that newline.
    encoded += '\n';
    req.contentLength = static_cast<std::int64_t>(encoded.size());
    req.body = platform::BodyFromString(std::move(encoded));
    // Content-Type is set before the extra headers, so an extra "content-type" replaces it rather
    // than adding a second value.
    req.headers.Set("Content-Type", "application/json");
  }
  if (headers != nullptr) {
    // Set replaces any earlier value under the same canonical name.
    for (const auto& [name, value] : *headers) req.headers.Set(CanonicalHeaderKey(name), value);
  }

  auto resp = httpClient_.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->statusCode < 200 || resp->statusCode > 299) {
    // The %w wraps ErrUnexpectedStatus so that callers can test for it. The body of the failed
    // reply is left unread.
    return base::Fail(base::Errorf("%w: %s", ErrUnexpectedStatus(), resp->status));
  }
  if (target == nullptr) {
    // With no target the body is still read to the end and discarded.
    platform::DrainBody(*resp);
    return base::Ok();
  }
  auto value = ReadFirstValue(*resp);
  if (!value) return base::Fail(value.error());
  *target = std::move(*value);
  return base::Ok();
}

}  // namespace brindlecove::client
