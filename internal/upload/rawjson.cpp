/*
 * Splits one JSON object into its members while keeping each value's literal text. ParseObject
 * first checks the whole text with Boost.JSON, then walks the same characters with small skippers
 * that rely on that check to find each key and value span. Keys are decoded through StringOf, and
 * values are stored raw with a Kind taken from their first character. StringOf, BoolOf, IntegerOf
 * and TruncatedOf read that raw text again whenever a caller asks for a value.
 */
#include "internal/upload/rawjson.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>

namespace brindlecove::upload::rawjson {
namespace {

namespace json = boost::json;

bool Parse(std::string_view text, json::value* out) {
  json::parse_options opt;
  // Invalid UTF-8 is accepted, both when ParseObject checks the object and when StringOf decodes a
  // key or value, so such bytes do not make the whole object fail.
  opt.allow_invalid_utf8 = true;
  json::error_code ec;
  *out = json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
  return !ec;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string starting at s[i] == '"'.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // A backslash skips the character after it, so an escaped quote inside the string does not end
    // it.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  // An unterminated string runs to the end of the text.
  return s.size();
}

// The end of the (already validated) value starting at s[i].
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Strings are skipped whole, so brackets inside them are not counted. Braces and brackets
    // share one depth counter, which is enough because the text was already checked. For {"a":[1]}
    // the depth goes 1, 2, 1, 0, and the result is the index just past the final brace.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The first character is enough only because the value was already checked. Anything not listed,
// such as a digit or '-', starts a number.
Kind KindOf(char c) {
  switch (c) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    default: return Kind::kNumber;
  }
}

}  // namespace

std::optional<Object> ParseObject(std::string_view text) {
  json::value whole;
  if (!Parse(text, &whole) || !whole.is_object()) return std::nullopt;
  Object obj;
  // The + 1 steps over the '{' that the check guarantees after any leading whitespace.
  size_t i = SkipSpace(text, 0) + 1;  // past '{'
  while (true) {
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] == '}') break;
    // Commas between members are simply stepped over.
    if (text[i] == ',') {
      ++i;
      continue;
    }
    size_t keyEnd = SkipString(text, i);
    // The key is decoded so that escapes are resolved. Assigning with obj[key] below means a later
    // duplicate overwrites an earlier one.
    std::string key = StringOf(Value{Kind::kString, std::string(text.substr(i, keyEnd - i))});
    i = SkipSpace(text, keyEnd);
    // The + 1 steps over the ':' between the key and its value.
    i = SkipSpace(text, i + 1);  // past ':'
    size_t valEnd = SkipValue(text, i);
    obj[key] = Value{KindOf(text[i]), std::string(text.substr(i, valEnd - i))};
    i = valEnd;
  }
  return obj;
}

std::string StringOf(const Value& v) {
  if (v.kind != Kind::kString) return "";
  json::value parsed;
  if (!Parse(v.raw, &parsed) || !parsed.is_string()) return "";
  const json::string& s = parsed.as_string();
  return std::string(s.data(), s.size());
}

bool BoolOf(const Value& v) { return v.kind == Kind::kBool && v.raw == "true"; }

std::optional<std::int64_t> IntegerOf(const Value& v) {
  if (v.kind != Kind::kNumber) return std::nullopt;
  // A fraction or an exponent rules out an integer even when the value is whole, so "1e3" gives
  // nullopt.
  if (v.raw.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::int64_t n = 0;
  const char* end = v.raw.data() + v.raw.size();
  auto [p, ec] = std::from_chars(v.raw.data(), end, n);
  // from_chars fails on values outside int64, such as 9223372036854775808. The p != end check
  // rejects any text left unread.
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

std::optional<std::int64_t> TruncatedOf(const Value& v) {
  // Integers take the exact path first, because converting through double would round values such
  // as 9007199254740993.
  if (auto n = IntegerOf(v)) return n;
  if (v.kind != Kind::kNumber) return std::nullopt;
  double d = 0;
  const char* end = v.raw.data() + v.raw.size();
  auto [p, ec] = std::from_chars(v.raw.data(), end, d);
  if (ec != std::errc() || p != end || !std::isfinite(d)) return std::nullopt;
  // Truncation is toward zero, so -2.7 gives -2 and 2.7 gives 2. A value like 1e400 has already
  // failed from_chars above.
  d = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it (or below -2^63) does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace brindlecove::upload::rawjson
