/*
 * Parses URLs and writes them back following Go's net/url rules, using one byte-level
 * Escape/Unescape pair whose behavior is chosen by the URL part. ParseURL cuts off the fragment,
 * then ParseNoFragment takes the scheme, query, authority (through ParseAuthority and ParseHost)
 * and path in turn. Path and fragment are stored decoded, and their raw spelling is kept beside
 * them only when it differs from the canonical escape. String, EscapedPath and RequestURI reuse
 * that raw spelling while it still decodes to the stored value, and otherwise escape again.
 * ResolveReference merges a reference into a base using ResolvePath for dot segments, and
 * QueryValues collects the key/value lists that Query and ParseQuery decode.
 */
#include "internal/base/url.hpp"

#include <algorithm>

#include "internal/base/quote.hpp"
#include "internal/base/text.hpp"

namespace brindlecove::base {

namespace {

// Names the URL part being escaped or checked; ShouldEscape and Unescape branch on it.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a byte that IsHex already accepted; any other byte falls into the upper-case arithmetic.
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Letters and digits pass in every mode, and "-_.~" pass everywhere. Reserved bytes depend on the
// part: '/' stays bare in kPath but escapes in kPathSegment. Every other byte, space and non-ASCII
// included, is escaped, except that fragments keep "!()*" bare.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delims, ":" and brackets of "[ipv6]:port", and the few others hosts may carry.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      // kHost and kZone reach here only for reserved bytes the host list above left out, such as
      // '/', '?' and '@', and those are escaped.
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// A byte is written bare, as '+' for a space in a query component, or as '%' plus two upper-case
// hex digits: byte 0xE9 becomes "%E9".
std::string Escape(std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

// The first pass validates every escape and host byte before anything is decoded, so a failure
// never yields partial output. A cut-off escape such as a trailing "%4" fails, and the error
// quotes what remains of it.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return Fail(EscapeError(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      // In a host only non-ASCII bytes may be escaped, and "%25" for a zone's "%".
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25")
        return Fail(EscapeError(esc));
      if (mode == Mode::kZone) {
        // In a zone the decoded byte must be one a host may carry bare, or a space, with "%25"
        // standing for '%'.
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost))
          return Fail(EscapeError(esc));
      }
      i += 3;
      continue;
    }
    // Bare ASCII bytes in a host must be ones ShouldEscape lets through; bare non-ASCII bytes
    // pass.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode))
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  // Every '%' here has two hex digits after it, checked by the first pass, so no bounds test is
  // needed.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Prefixes the cause's text with the quoted input and keeps the cause wrapped.
Error ParseError(std::string_view raw, const Error& cause) {
  return Error::Wrap("parse " + Quote(raw) + ": " + cause.Text(), cause);
}

// A scheme is a letter followed by letters, digits, "+", "-" or "." and a ":".
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair{std::string(), raw};
  }
  return std::pair{std::string(), raw};
}

// The port must be empty or a ':' followed only by digits, so ":" alone passes and its length is
// not limited.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

Error InvalidPort(std::string_view colonPort) {
  return Error::New("invalid port " + Quote(colonPort) + " after host");
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // The last ']' closes the literal, so everything after it must be an optional port, as in
    // "[::1]:8080".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return Fail(InvalidPort(colonPort));
    // "%25" starts an IPv6 zone, which has laxer escaping rules than the address.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      // The three parts are decoded under their own rules and joined, so the closing ']' and the
      // port go through host-mode checks.
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return Fail(InvalidPort(host.substr(i)));
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos;
  });
}

Status ParseAuthority(std::string_view authority, URL* u) {
  // The last '@' splits, so an '@' inside the userinfo stays there. Userinfo with no '@' at all is
  // not parsed, and hasUser stays false.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u->host = *host;
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  std::string_view name = userinfo, pass;
  // Only the first ':' splits, so a password may contain ':'. The user field keeps "name:pass" in
  // escaped form, and Username and Password split it again.
  bool hasPass = Cut(userinfo, ":", &name, &pass);
  auto n = Unescape(name, Mode::kUserPassword);
  if (!n) return Fail(n.error());
  // Kept in the canonical escaped form so that String() writes what Go writes.
  u->user = Escape(*n, Mode::kUserPassword);
  if (hasPass) {
    auto p = Unescape(pass, Mode::kUserPassword);
    if (!p) return Fail(p.error());
    u->user += ":" + Escape(*p, Mode::kUserPassword);
  }
  u->hasUser = true;
  return Ok();
}

Status SetPath(URL* u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return Fail(path.error());
  u->path = *path;
  // rawPath is kept only when it is not the canonical escape: "/a%2Fb" decodes to "/a/b", which
  // escapes back to "/a/b", so the original spelling is stored.
  u->rawPath = Escape(*path, Mode::kPath) == p ? "" : std::string(p);
  return Ok();
}

Status SetFragment(URL* u, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return Fail(frag.error());
  u->fragment = *frag;
  // The fragment follows the same rule as the path, with fragment escaping.
  u->rawFragment = Escape(*frag, Mode::kFragment) == f ? "" : std::string(f);
  return Ok();
}

bool ContainsCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7F;
  });
}

// Only the text before the first '/' counts, so "a/b:c" has no colon in its first segment.
bool FirstSegmentHasColon(std::string_view p) {
  std::string_view segment = p.substr(0, p.find('/'));
  return segment.find(':') != std::string_view::npos;
}

Status ParseNoFragment(std::string_view raw, URL* u) {
  if (ContainsCTL(raw)) return Fail("net/url: invalid control character in URL");
  if (raw == "*") {
    u->path = "*";
    return Ok();
  }
  auto scheme = GetScheme(raw);
  if (!scheme) return Fail(scheme.error());
  u->scheme = ToLowerASCII(scheme->first);
  std::string_view rest = scheme->second;
  // A single trailing '?' marks an empty but present query. Otherwise the query starts at the
  // first '?', so "p?a?" gives rawQuery "a?".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u->forceQuery = true;
    rest.remove_suffix(1);
  } else {
    std::string_view query;
    Cut(rest, "?", &rest, &query);
    u->rawQuery = std::string(query);
  }
  if (!rest.starts_with('/')) {
    if (!u->scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      u->opaque = std::string(rest);
      return Ok();
    }
    // A relative reference whose first segment has a colon would read as a scheme.
    if (FirstSegmentHasColon(rest)) return Fail("first path segment in URL cannot contain colon");
  }
  if ((!u->scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = "";
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto st = ParseAuthority(authority, u); !st) return st;
  } else if (!u->scheme.empty() && rest.starts_with('/')) {
    u->omitHost = true;
  }
  return SetPath(u, rest);
}

// Joins the reference to the base's directory, then rebuilds it segment by segment. For base
// "/a/b/c" and ref "../d", full is "/a/b/../d": the loop builds "//a/b", the ".." cuts it back to
// "//a", then "d" gives "//a/d". The doubled leading slash is removed at the end, leaving "/a/d".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    found = Cut(remaining, "/", &elem, &remaining);
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path ending in "." or ".." names a directory, so "/a/." becomes "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// The colon counts as a port separator only if the text after it is all digits, so in "[::1]" the
// host keeps its whole text and the brackets are stripped: the host is "::1" and the port is
// empty.
void SplitHostPort(std::string_view hostPort, std::string_view* host, std::string_view* port) {
  *host = hostPort;
  *port = "";
  size_t colon = hostPort.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(hostPort.substr(colon))) {
    *host = hostPort.substr(0, colon);
    *port = hostPort.substr(colon + 1);
  }
  if (host->starts_with('[') && host->ends_with(']')) *host = host->substr(1, host->size() - 2);
}

// Whether every byte of an escaped form may stand as written in the given part.
bool ValidEncoded(std::string_view s, Mode mode) {
  // These bytes are accepted in an escaped form even where the mode would escape them; Escaped
  // also requires the decoded result to match.
  static constexpr std::string_view kOK = "!$&'()*+,;=:@[]%";
  return std::all_of(s.begin(), s.end(), [mode](char c) {
    return kOK.find(c) != std::string_view::npos || !ShouldEscape(static_cast<unsigned char>(c), mode);
  });
}

// Returns the stored raw spelling when it is well formed and still decodes to the current value,
// and otherwise the canonical escape, so stale raw text is never written.
std::string Escaped(const std::string& raw, const std::string& decoded, Mode mode) {
  if (!raw.empty() && ValidEncoded(raw, mode)) {
    auto p = Unescape(raw, mode);
    if (p && *p == decoded) return raw;
  }
  return Escape(decoded, mode);
}

// Asking for the password with no ':' gives "", and a failed unescape also gives "".
std::string UserPart(const std::string& user, bool password) {
  std::string_view name = user, pass;
  bool has = Cut(user, ":", &name, &pass);
  if (password && !has) return "";
  auto v = Unescape(password ? pass : name, Mode::kUserPassword);
  return v ? *v : std::string();
}

}  // namespace

// The fragment starts at the first '#'. A failure before it quotes only the text before '#', while
// a fragment failure quotes the whole input. hasFragment is set even for a bare trailing "#".
Result<URL> ParseURL(std::string_view raw) {
  std::string_view u = raw, frag;
  bool hasFrag = Cut(raw, "#", &u, &frag);
  URL url;
  if (auto st = ParseNoFragment(u, &url); !st) return Fail(ParseError(u, st.error()));
  url.hasFragment = hasFrag;
  if (frag.empty()) return url;
  if (auto st = SetFragment(&url, frag); !st) return Fail(ParseError(raw, st.error()));
  return url;
}

// Brackets of an IPv6 literal are removed; the host is returned whole when no valid port follows a
// colon.
std::string URL::Hostname() const {
  std::string_view h, p;
  SplitHostPort(host, &h, &p);
  return std::string(h);
}

// The port comes without its colon, and it is empty when missing or not all digits.
std::string URL::Port() const {
  std::string_view h, p;
  SplitHostPort(host, &h, &p);
  return std::string(p);
}

// Works like Escaped for the path, except that a path of "*" is always written bare.
std::string URL::EscapedPath() const {
  if (!rawPath.empty() && ValidEncoded(rawPath, Mode::kPath)) {
    auto p = Unescape(rawPath, Mode::kPath);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  return Escaped(rawFragment, fragment, Mode::kFragment);
}

std::string URL::Username() const { return UserPart(user, false); }
std::string URL::Password() const { return UserPart(user, true); }
// A ':' means a password is present, even when it is empty.
bool URL::HasPassword() const { return user.find(':') != std::string::npos; }

// Writes the scheme, then either the opaque part or "//", the userinfo, the escaped host and the
// path, then the query and the fragment.
std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf += scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      // A URL parsed from a form such as "http:/x" is written back without "//".
      if (!(omitHost && host.empty() && !hasUser)) {
        if (!host.empty() || !path.empty() || hasUser) buf += "//";
        if (hasUser) buf += user + "@";
        if (!host.empty()) buf += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    // A rootless path after a host gets a '/', since host and path would otherwise run together.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    // "./" keeps a first segment like "a:b" from reading as a scheme.
    if (buf.empty() && FirstSegmentHasColon(p)) buf += "./";
    buf += p;
  }
  // forceQuery keeps a lone '?' when the query is empty.
  if (forceQuery || !rawQuery.empty()) buf += "?" + rawQuery;
  if (!fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

// Works on a copy, so this URL keeps its password; only the text after the first ':' is replaced.
std::string URL::Redacted() const {
  if (!HasPassword()) return String();
  URL copy = *this;
  copy.user = user.substr(0, user.find(':')) + ":xxxxx";
  return copy.String();
}

// Gives the path and query for a request: "/" when the path is empty, the opaque part when set,
// and an opaque part beginning with "//" prefixed by its scheme.
std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

// A reference with a scheme, host or userinfo is taken almost whole. Otherwise it inherits this
// URL's scheme, host and userinfo, and its path is merged with the base path through ResolvePath.
URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUser) {
    // An absolute URL or a network-path reference: only dot segments are resolved.
    (void)SetPath(&url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.clear();
    url.hasUser = false;
    url.host.clear();
    url.path.clear();
    return url;
  }
  // A reference with no path and no query keeps the base query, and also the base fragment when it
  // has none of its own.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.rawFragment = rawFragment;
      url.hasFragment = hasFragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.clear();
    url.hasUser = false;
    url.host.clear();
    url.path.clear();
    return url;
  }
  url.host = host;
  url.user = user;
  url.hasUser = hasUser;
  (void)SetPath(&url, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

// Lenient: pairs containing ';', empty pairs and pairs that fail to unescape are dropped without
// any error. A pair with no '=' maps its key to "".
QueryValues URL::Query() const {
  QueryValues v;
  std::string_view q = rawQuery, key;
  while (!q.empty()) {
    Cut(q, "&", &key, &q);
    if (key.empty() || key.find(';') != std::string_view::npos) continue;
    std::string_view k, val;
    Cut(key, "=", &k, &val);
    auto dk = QueryUnescape(k);
    auto dv = QueryUnescape(val);
    if (dk && dv) v.Add(*dk, *dv);
  }
  return v;
}

// Appends, so repeated keys keep every value in the order given.
void QueryValues::Add(const std::string& key, std::string value) {
  values_[key].push_back(std::move(value));
}

// Replaces all earlier values for the key with this one.
void QueryValues::Set(const std::string& key, std::string value) {
  values_[key] = {std::move(value)};
}

void QueryValues::Del(const std::string& key) { values_.erase(key); }

// Returns only the first value, and "" both for a missing key and for a key with no values.
std::string QueryValues::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool QueryValues::Has(const std::string& key) const { return values_.count(key) > 0; }

// Keys follow the iteration order of values_, each value becomes its own "key=value" pair, and a
// key with no values writes nothing.
std::string QueryValues::Encode() const {
  std::string buf;
  for (const auto& [k, vs] : values_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!buf.empty()) buf += '&';
      buf += key + "=" + QueryEscape(v);
    }
  }
  return buf;
}

// Unlike Query, this keeps parsing after a bad pair but returns only the first error, and all
// parsed values are discarded when any pair failed.
Result<QueryValues> ParseQuery(std::string_view rawQuery) {
  QueryValues v;
  std::optional<Error> first;
  std::string_view q = rawQuery, key;
  while (!q.empty()) {
    Cut(q, "&", &key, &q);
    if (key.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view k, val;
    Cut(key, "=", &k, &val);
    auto dk = QueryUnescape(k);
    if (!dk) {
      if (!first) first = dk.error();
      continue;
    }
    auto dv = QueryUnescape(val);
    if (!dv) {
      if (!first) first = dv.error();
      continue;
    }
    v.Add(*dk, *dv);
  }
  if (first) return Fail(*first);
  return v;
}

// Query mode escapes every reserved byte, so '&', '=' and '/' become %26, %3D and %2F, and a space
// becomes '+'.
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
// Segment mode escapes '/', so the result can sit inside one path segment.
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace brindlecove::base
