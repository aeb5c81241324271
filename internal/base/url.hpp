// URL parsing, reference resolution and query encoding with Go's net/url rules.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace brindlecove::base {

class QueryValues;

struct URL {
  std::string scheme;    // lower-cased
  std::string opaque;
  std::string user;      // user info in escaped form ("name:pass"), "" when absent
  bool hasUser = false;
  std::string host;      // host[:port], brackets kept for IPv6
  std::string path;      // decoded
  std::string rawPath;   // escaped form when it differs from the default encoding
  bool forceQuery = false;
  std::string rawQuery;  // without "?"
  std::string fragment;  // decoded
  bool hasFragment = false;  // a "#" was present
  std::string rawFragment;   // escaped form when it differs from the default encoding
  bool omitHost = false;     // "scheme:/path": no "//" is written back

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // "" when absent
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Decoded user name and password of the user info.
  std::string Username() const;
  std::string Password() const;
  bool HasPassword() const;
  // Path and query as sent on the request line ("/a%20b?x=1"; "/" when the path is empty).
  std::string RequestURI() const;
  std::string String() const;
  // String() with any password replaced by "xxxxx" (for logs).
  std::string Redacted() const;
  // The query values; malformed pairs are dropped (as Go's URL.Query).
  QueryValues Query() const;
  bool IsAbs() const { return !scheme.empty(); }
  // Resolves ref against this URL (RFC 3986 section 5.2, as Go's URL.ResolveReference).
  URL ResolveReference(const URL& ref) const;
};

// url.Parse. Errors read as Go's: parse "x": <reason>.
Result<URL> ParseURL(std::string_view raw);

// Ordered multi-map of query values; Encode sorts by key (Go's url.Values.Encode).
class QueryValues {
 public:
  void Add(const std::string& key, std::string value);
  void Set(const std::string& key, std::string value);
  void Del(const std::string& key);
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const;
  const std::map<std::string, std::vector<std::string>>& All() const { return values_; }
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

Result<QueryValues> ParseQuery(std::string_view rawQuery);
// url.QueryEscape ("a b" -> "a+b") and url.PathEscape ("a b" -> "a%20b").
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace brindlecove::base
