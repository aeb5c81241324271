/*
 * Converts the fake service's control types (faults, settings, logged requests, tree entries) to
 * and from JSON objects, and percent-encodes paths for control URLs. Each FromJSON reader falls
 * back to the struct's default for a member that is missing or has the wrong type. It fails only
 * when the value is not an object, when a header pair is malformed or when body_b64 holds a
 * character outside the base64 alphabet. Request bodies travel as base64 through a local encoder
 * and decoder pair.
 */
#include "testing/fakeservice/control.hpp"

#include <cctype>

namespace brindlecove::fakeservice {

namespace json = boost::json;

namespace {

// Compares byte by byte after tolower, so only single-byte case differences are folded, and
// strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each full 3-byte group becomes a 24-bit value split into four 6-bit indexes. A 1-byte tail gives
// two characters plus "==" and a 2-byte tail gives three plus "=". For example, "ab" gives v =
// 0x616200, which encodes to "YWI=".
std::string Base64(std::string_view in) {
  std::string out;
  // Rounds up to whole 4-character groups, so 4 input bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Adds 6 bits per character and emits a byte whenever at least 8 bits are pending. Decoding stops
// at the first '=', so padding and anything after it are ignored, and leftover bits (fewer than 8)
// are dropped. For example, "YWI=" yields 18 bits, which gives two bytes "ab" with 2 bits
// discarded. Whitespace counts as invalid.
base::Result<std::string> Unbase64(std::string_view in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::char_traits<char>::find(kB64, 64, c);
    if (!p) return base::Fail("invalid base64 in body_b64");
    acc = (acc << 6) | static_cast<unsigned>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

const json::object* AsObject(const json::value& v) { return v.if_object(); }

// Accepts any JSON number. Doubles are truncated, so 2.9 reads as 2, and a non-number reads as
// missing.
std::optional<std::int64_t> Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return std::nullopt;
}

// A value that is absent or not a bool reads as missing, so the caller's default applies.
std::optional<bool> Bool(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_bool()) return v->as_bool();
  return std::nullopt;
}

std::optional<std::string> String(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

// Members whose values are not strings are skipped without error, and a missing or non-object
// member gives an empty map.
std::map<std::string, std::string> StringMap(const json::object& o, std::string_view key) {
  std::map<std::string, std::string> out;
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_object()) return out;
  for (const auto& kv : v->as_object()) {
    if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  return out;
}

json::object MapToJSON(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

// Scans in the order the headers were sent, so the first matching name wins. An empty result
// cannot tell a missing header from an empty one.
std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

json::object FaultToJSON(const Fault& f) {
  json::object o;
  o["status"] = f.status;
  o["reason"] = f.reason;
  o["body"] = f.body;
  o["headers"] = MapToJSON(f.headers);
  // The delay is written as whole milliseconds.
  o["delay_ms"] = static_cast<std::int64_t>(f.delay.count());
  o["truncate"] = f.truncate;
  o["cut_connection"] = f.cutConnection;
  o["oversize"] = f.oversize;
  o["after"] = f.after;
  o["times"] = f.times;
  return o;
}

// The defaults match the struct's own, so {} reads as a fault with status 0, truncate -1 and times
// 1, which lets the handler answer once.
base::Result<Fault> FaultFromJSON(const json::value& v) {
  const json::object* o = AsObject(v);
  if (!o) return base::Fail("fault: not a JSON object");
  Fault f;
  f.status = static_cast<int>(Int(*o, "status").value_or(0));
  f.reason = String(*o, "reason").value_or("");
  f.body = String(*o, "body").value_or("");
  f.headers = StringMap(*o, "headers");
  f.delay = std::chrono::milliseconds(Int(*o, "delay_ms").value_or(0));
  f.truncate = Int(*o, "truncate").value_or(-1);
  f.cutConnection = Bool(*o, "cut_connection").value_or(false);
  f.oversize = Int(*o, "oversize").value_or(0);
  f.after = static_cast<int>(Int(*o, "after").value_or(0));
  f.times = static_cast<int>(Int(*o, "times").value_or(1));
  return f;
}

// Only settings that are set are written, so unset ones stay absent and read back as unset. A
// false value is still written.
json::object SettingsToJSON(const Settings& s) {
  json::object o;
  if (s.autoApprove) o["auto_approve"] = *s.autoApprove;
  if (s.authRequired) o["auth_required"] = *s.authRequired;
  if (s.tokenLifetime) o["token_lifetime"] = *s.tokenLifetime;
  if (s.advanceClock) o["advance_clock"] = *s.advanceClock;
  if (s.expireTokens) o["expire_tokens"] = *s.expireTokens;
  if (!s.options.empty()) o["options"] = MapToJSON(s.options);
  return o;
}

base::Result<Settings> SettingsFromJSON(const json::value& v) {
  const json::object* o = AsObject(v);
  if (!o) return base::Fail("settings: not a JSON object");
  Settings s;
  s.autoApprove = Bool(*o, "auto_approve");
  s.authRequired = Bool(*o, "auth_required");
  s.tokenLifetime = Int(*o, "token_lifetime");
  s.advanceClock = Int(*o, "advance_clock");
  s.expireTokens = Bool(*o, "expire_tokens");
  s.options = StringMap(*o, "options");
  return s;
}

// Headers go out as an array of [name, value] pairs so that order and repeated names survive,
// which a JSON object would not keep.
json::object RequestToJSON(const LoggedRequest& r) {
  json::object o;
  o["method"] = r.method;
  o["path"] = r.path;
  o["query"] = r.query;
  json::array hs;
  for (const auto& [k, v] : r.headers) hs.push_back(json::array{json::string(k), json::string(v)});
  o["headers"] = std::move(hs);
  // Bodies may be binary: base64 keeps the JSON valid.
  o["body_b64"] = Base64(r.body);
  o["body_size"] = r.bodySize;
  return o;
}

base::Result<LoggedRequest> RequestFromJSON(const json::value& v) {
  const json::object* o = AsObject(v);
  if (!o) return base::Fail("request: not a JSON object");
  LoggedRequest r;
  r.method = String(*o, "method").value_or("");
  r.path = String(*o, "path").value_or("");
  r.query = String(*o, "query").value_or("");
  if (const json::value* hs = o->if_contains("headers"); hs && hs->is_array()) {
    for (const auto& h : hs->as_array()) {
      const json::array* pair = h.if_array();
      // A single malformed pair fails the whole request instead of being skipped.
      if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) {
        return base::Fail("request: malformed header");
      }
      r.headers.emplace_back(std::string((*pair)[0].as_string()), std::string((*pair)[1].as_string()));
    }
  }
  // A missing body_b64 decodes to an empty body.
  auto body = Unbase64(String(*o, "body_b64").value_or(""));
  if (!body) return std::unexpected(body.error());
  r.body = std::move(*body);
  // body_size falls back to the decoded length. When it is present it can exceed that length,
  // because the logged body holds at most kLogBodyLimit bytes.
  r.bodySize = Int(*o, "body_size").value_or(static_cast<std::int64_t>(r.body.size()));
  return r;
}

json::object TreeEntryToJSON(const TreeEntry& e) {
  json::object o;
  o["id"] = e.id;
  o["path"] = e.path;
  o["is_dir"] = e.isDir;
  o["size"] = e.size;
  o["sha256"] = e.sha256;
  o["mtime"] = e.mtime;
  o["metadata_etag"] = e.metadataEtag;
  o["version"] = e.version;
  return o;
}

base::Result<TreeEntry> TreeEntryFromJSON(const json::value& v) {
  const json::object* o = AsObject(v);
  if (!o) return base::Fail("tree entry: not a JSON object");
  TreeEntry e;
  e.id = String(*o, "id").value_or("");
  e.path = String(*o, "path").value_or("");
  e.isDir = Bool(*o, "is_dir").value_or(false);
  e.size = Int(*o, "size").value_or(0);
  e.sha256 = String(*o, "sha256").value_or("");
  e.mtime = Int(*o, "mtime").value_or(0);
  e.metadataEtag = String(*o, "metadata_etag").value_or("");
  e.version = Int(*o, "version").value_or(0);
  return e;
}

// Keeps ASCII letters, digits and "/-_.~" and turns every other byte into %XX with uppercase hex,
// high nibble first. Multibyte UTF-8 is escaped byte by byte, so "a b/c" becomes "a%20b/c".
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace brindlecove::fakeservice
