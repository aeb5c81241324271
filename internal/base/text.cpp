/*
 * String, number, encoding and time helpers modeled on Go's strings, strconv, encoding and time
 * packages, built on the UTF-8 primitives DecodeRune and AppendRune. Trimming, Cut and Truncate
 * return views into the caller's buffer, so the input must outlive the result; ToLower, Split and
 * ReplaceAll build new strings. Parsers report failure as an empty std::optional, except
 * ParseDuration, which returns a Result carrying a Go-style message. Dates go through
 * DaysFromCivil and CivilFromDays, day counts relative to the Unix epoch. FormatDuration builds
 * its text right to left by inserting at the front.
 */
#include "internal/base/text.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace brindlecove::base {

namespace {

bool IsASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The rune ending at s.back(); an invalid tail decodes as U+FFFD of size 1.
char32_t DecodeLastRune(std::string_view s, size_t* size) {
  if (s.empty()) {
    *size = 0;
    return 0xFFFD;
  }
  size_t start = s.size() - 1;
  // Scans back over at most three continuation bytes, the most a valid sequence has. For s of size
  // 4 ending in a three-byte rune, limit is 0 and start stops on that rune's lead byte at index 1.
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t n = 0;
  char32_t r = DecodeRune(s.substr(start), &n);
  // If the decoded rune does not end exactly at the string's end, only the last byte is reported
  // invalid. For example, with a two-byte rune followed by a stray continuation byte, start
  // reaches 0, the decode covers 2 of 3 bytes, and size 1 is returned.
  if (start + n != s.size()) {
    *size = 1;
    return 0xFFFD;
  }
  *size = n;
  return r;
}

char32_t SimpleLower(char32_t r) {
  // evenUp lowercases blocks where capitals sit on even code points (U+0100 to U+0101); oddUp
  // handles blocks where they sit on odd ones (U+0139 to U+013A). Any code point not covered by a
  // range below is returned unchanged.
  auto evenUp = [](char32_t c) { return (c % 2 == 0) ? c + 1 : c; };
  auto oddUp = [](char32_t c) { return (c % 2 == 1) ? c + 1 : c; };
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177))
    return evenUp(r);
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return oddUp(r);
  if ((r >= 0x1CD && r <= 0x1DC)) return oddUp(r);
  if ((r >= 0x1DE && r <= 0x1EF) || (r >= 0x1F8 && r <= 0x21F) || (r >= 0x222 && r <= 0x233))
    return evenUp(r);
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x3D8 && r <= 0x3EF) return evenUp(r);
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F))
    return evenUp(r);
  if (r == 0x4C0) return 0x4CF;
  if (r >= 0x4C1 && r <= 0x4CE) return oddUp(r);
  if (r >= 0x531 && r <= 0x556) return r + 48;
  if (r >= 0x10A0 && r <= 0x10C5) return r + 7264;
  if ((r >= 0x1E00 && r <= 0x1E95) || (r >= 0x1EA0 && r <= 0x1EFF)) return evenUp(r);
  if (r == 0x1E9E) return 0xDF;
  if (r >= 0x2160 && r <= 0x216F) return r + 16;
  if (r >= 0x24B6 && r <= 0x24CF) return r + 26;
  if (r >= 0x2C00 && r <= 0x2C2F) return r + 48;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  if (r >= 0x10400 && r <= 0x10427) return r + 40;
  return r;
}

// Byte comparison, used only when the cutset is pure ASCII, so no byte of a multi-byte rune in s
// can match.
bool InCutset(char c, std::string_view cutset) { return cutset.find(c) != std::string_view::npos; }

// Go's cutsets are sets of runes; a non-ASCII cutset is matched rune by rune.
bool IsASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Re-decodes the cutset on every call, so trimming costs about len(s) times len(cutset). An
// invalid cutset byte decodes as U+FFFD and so matches invalid bytes in s, which decode the same
// way.
bool RuneInCutset(char32_t r, std::string_view cutset) {
  while (!cutset.empty()) {
    size_t n = 0;
    char32_t c = DecodeRune(cutset, &n);
    if (c == r) return true;
    cutset.remove_prefix(n);
  }
  return false;
}

}  // namespace

bool IsUnicodeSpace(char32_t r) {
  if (r < 0x80) return IsASCIISpace(static_cast<unsigned char>(r));
  // Only reached for r of 0x80 and up, so U+0085 and U+00A0 are the only Latin-1 entries; U+2000
  // to U+200A form the one range.
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = DecodeRune(s, &n);
    // Stops at the first rune that is not a space; an invalid byte decodes as U+FFFD and also ends
    // the trim.
    if (!IsUnicodeSpace(r) || (r == 0xFFFD && n == 1)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = 0;
    // DecodeLastRune lets a multi-byte trailing space such as U+3000 come off whole.
    char32_t r = DecodeLastRune(s, &n);
    if (!IsUnicodeSpace(r) || (r == 0xFFFD && n == 1)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

// Only A to Z are mapped; bytes 0x80 and up are left alone, so UTF-8 sequences survive intact.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Folds only A to Z, so non-ASCII letters must match byte for byte; different lengths fail at
// once.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  // ASCII input takes the byte-wise path. Otherwise each invalid byte decodes as U+FFFD and is
  // re-encoded as three bytes, so the output can be longer than s.
  if (IsASCII(s)) return ToLowerASCII(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = DecodeRune(s, &n);
    AppendRune(out, SimpleLower(r));
    s.remove_prefix(n);
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  // An ASCII cutset trims byte by byte. A non-ASCII one is matched per decoded rune, so a
  // multi-byte cutset rune is removed only as a whole.
  if (IsASCII(cutset)) {
    while (!s.empty() && InCutset(s.front(), cutset)) s.remove_prefix(1);
    return s;
  }
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = DecodeRune(s, &n);
    if (!RuneInCutset(r, cutset)) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (IsASCII(cutset)) {
    while (!s.empty() && InCutset(s.back(), cutset)) s.remove_suffix(1);
    return s;
  }
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = DecodeLastRune(s, &n);
    if (!RuneInCutset(r, cutset)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Each rune becomes its own piece, an invalid byte becomes a one-byte piece, and an empty s
  // yields an empty vector.
  if (sep.empty()) {
    // Go splits into UTF-8 sequences when sep is empty.
    while (!s.empty()) {
      size_t n = 0;
      DecodeRune(s, &n);
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  // n separators give n+1 pieces, empty ones included: "a,,b" gives {"a","","b"}, and an empty s
  // gives {""}.
  while (true) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // ReplaceAll("ab", "", "-") gives "-a-b-"; invalid bytes count as one-rune steps.
  if (from.empty()) {
    // Go inserts `to` at the start and after every rune.
    out += to;
    while (!s.empty()) {
      size_t n = 0;
      DecodeRune(s, &n);
      out += s.substr(0, n);
      out += to;
      s.remove_prefix(n);
    }
    return out;
  }
  // Matches are found left to right without overlap, and scanning resumes after each replaced
  // match.
  while (true) {
    size_t i = s.find(from);
    if (i == std::string_view::npos) break;
    out += s.substr(0, i);
    out += to;
    s.remove_prefix(i + from.size());
  }
  out += s;
  return out;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

// When sep is not found, before gets all of s, after is empty and false is returned; either
// pointer may be null.
bool Cut(std::string_view s, std::string_view sep, std::string_view* before,
         std::string_view* after) {
  size_t i = s.find(sep);
  bool found = i != std::string_view::npos;
  if (before) *before = found ? s.substr(0, i) : s;
  if (after) *after = found ? s.substr(i + sep.size()) : std::string_view();
  return found;
}

// With utf8Safe, the cut falls on the last rune boundary at or before n. For "héllo" with n = 2,
// 'h' ends at 1 and 'é' would end at 3, so the result is "h". Invalid bytes count as one-byte
// runes.
std::string_view Truncate(std::string_view s, size_t n, bool utf8Safe) {
  if (s.size() <= n) return s;
  if (!utf8Safe) return s.substr(0, n);
  size_t end = 0;
  while (end < n) {
    size_t k = 0;
    // s is longer than n, so s.substr(end) is never empty and k is at least 1; the loop always
    // advances.
    DecodeRune(s.substr(end), &k);
    if (end + k > n) break;
    end += k;
  }
  return s.substr(0, end);
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = DecodeRune(s, &n);
    if (r == 0xFFFD && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Each run of consecutive invalid bytes becomes a single U+FFFD: "a", 0xFF, 0xFE, "b" becomes "a",
// U+FFFD, "b". A valid rune ends the run.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = DecodeRune(s, &n);
    if (r == 0xFFFD && n == 1) {
      if (!inBad) out += "\xEF\xBF\xBD";
      inBad = true;
    } else {
      out += s.substr(0, n);
      inBad = false;
    }
    s.remove_prefix(n);
  }
  return out;
}

// ---- numbers ----------------------------------------------------------------------------

std::optional<std::uint64_t> ParseUint(std::string_view s) {
  // Accepts plain digits only: no sign, no underscores, no empty input.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Rejects before multiplying if v*10+d would pass the maximum. For "18446744073709551616", v =
    // 1844674407370955161 exceeds (max-6)/10 = 1844674407370955160, while a final 5 would still
    // fit.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseUint(s);
  if (!u) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // Allows a magnitude one past INT64_MAX so "-9223372036854775808" parses; 0 - *u wraps to that
    // value's bit pattern. A lone sign fails because ParseUint rejects the empty rest.
    if (*u > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *u);
  }
  if (*u > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*u);
}

namespace {

// Underscores may only sit between digits, or between a base prefix and a digit (Go literals).
bool UnderscoresOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or a "0x"
  // prefix, '_' for an underscore, '!' for anything else. "1_000.5" and "0x_1p0" pass; "_1",
  // "1__0", "1_.5" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    i = 2;
    saw = '0';
    hex = true;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') ||
                 (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (digit) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// "inf" and "infinity" take a sign; "nan" does not (as Go).
std::optional<double> Special(std::string_view s, bool neg, bool signed_) {
  std::string l = ToLowerASCII(s);
  double inf = std::numeric_limits<double>::infinity();
  // Compares a lowercased copy, so "INF", "Infinity" and "-inf" all match.
  if (l == "inf" || l == "infinity") return neg ? -inf : inf;
  if (l == "nan" && !signed_) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

}  // namespace

std::optional<double> ParseFloat(std::string_view s) {
  bool neg = false, signed_ = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    signed_ = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Specials are handled before underscores and from_chars, so words like "inf" never reach
  // from_chars.
  if (auto sp = Special(s, neg, signed_)) return sp;
  std::string body;
  // Underscore placement is checked on the original text, then the underscores are dropped to form
  // body.
  if (s.find('_') != std::string_view::npos) {
    if (!UnderscoresOK(s)) return std::nullopt;
    for (char c : s)
      if (c != '_') body += c;
  } else {
    body.assign(s);
  }
  auto fmt = std::chars_format::general;
  std::string_view text = body;
  // from_chars in hex mode takes no "0x" prefix, so it is stripped here: "0x1p-2" becomes "1p-2"
  // and parses to 0.25.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    // A hexadecimal mantissa needs a binary exponent.
    if (text.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    fmt = std::chars_format::hex;
  }
  // from_chars would also take these; Go's grammar starts with a digit or '.'.
  if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.' ||
                        (fmt == std::chars_format::hex && std::isxdigit(static_cast<unsigned char>(text[0])))))
    return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, fmt);
  // Unconsumed characters reject the input, e.g. "1.5x".
  if (ptr != text.data() + text.size()) return std::nullopt;
  // The exponent's sign decides the case: "1e-400" yields 0 (negative zero for "-1e-400"), while
  // "1e400" fails.
  if (ec == std::errc::result_out_of_range) {
    // Go reports overflow as an error but rounds underflow to zero.
    bool negExp = false;
    size_t e = text.find_first_of(fmt == std::chars_format::hex ? "pP" : "eE");
    if (e != std::string_view::npos && e + 1 < text.size()) negExp = text[e + 1] == '-';
    if (!negExp) return std::nullopt;
    v = 0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives negative zero.
  return neg ? -v : v;
}

std::optional<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; "yes" and "tRuE" fail.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// ---- hex and base64 ---------------------------------------------------------------------

std::string HexEncode(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // (n+2)/3*4 is the padded length; the unpadded form is at most that.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives two characters plus "==", two give three plus "=". "M" encodes as
  // "TQ==", "Ma" as "TWE=", and without padding as "TQ" and "TWE".
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  unsigned v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

int Base64Val(char c) {
  // Knows only the standard alphabet, so Base64Decode rejects '-' and '_'.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> HexDecode(std::string_view hex) {
  // Odd lengths fail; HexVal accepts upper- and lowercase digits.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexVal(hex[i]), lo = HexVal(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Base64(bytes, kStd, true); }
std::string Base64URLEncodeNoPad(std::string_view bytes) { return Base64(bytes, kURL, false); }

std::optional<std::string> Base64Decode(std::string_view text) {
  // As Go's decoder, line breaks are ignored.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  // Counted after dropping CR and LF, so unpadded input whose length is not a multiple of 4 is
  // rejected.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pads = 0;
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // '=' is allowed only at positions 2 or 3 of the final quad, and any later non-pad fails
      // through pads > 0. Each pad still shifts v so the bytes keep their positions: "TQ==" gives
      // v>>16 = 77, one byte 'M'.
      if (c == '=' && last && k >= 2) {
        ++pads;
        v <<= 6;
        continue;
      }
      int d = Base64Val(c);
      if (d < 0 || pads > 0) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pads < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// ---- RFC 3339 ---------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls last; era is a 400-year cycle of 146097 days.
  // doy uses the 153-days-per-five-months pattern, and subtracting 719468 makes the epoch day 0.
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int* year, int* month, int* day) {
  // Inverse of DaysFromCivil, with the same March-based year and 400-year eras, so a round trip
  // returns the same date.
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

// month must be 1 to 12 because it indexes kDays. ParseDateTimePrefix checks the month range
// before calling this, and short-circuit evaluation keeps that order.
int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly n digits at s[pos].
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  // Fixed width, digits only, no sign; *out is left untouched on failure.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

std::string Pad(int v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

}  // namespace

namespace {

// Reads "YYYY-MM-DD<sep>hh:mm:ss[.fraction]" from the front of s into seconds since the epoch
// (as if UTC) and nanoseconds; *rest is what follows. As Go's layout parser: the hour may have
// one digit, the fraction may follow "." or ",", and digits past nanoseconds are dropped.
std::optional<UnixTime> ParseDateTimePrefix(std::string_view s, char sep, std::string_view* rest) {
  int year, month, day, hour, minute, second;
  // The 4-digit read guarantees size 4, and the size check covers indexes up to 10 before they are
  // read.
  if (!Digits(s, 0, 4, &year) || s.size() < 11 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != sep)
    return std::nullopt;
  size_t pos = 11;
  // The hour has two digits only when s[12] is a digit, so "T7:05:06" is read with a one-digit
  // hour.
  size_t hourDigits = (s.size() > 12 && s[12] >= '0' && s[12] <= '9') ? 2 : 1;
  if (!Digits(s, pos, hourDigits, &hour)) return std::nullopt;
  pos += hourDigits;
  if (pos + 6 > s.size() || s[pos] != ':' || !Digits(s, pos + 1, 2, &minute) ||
      s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &second))
    return std::nullopt;
  pos += 6;
  // Ranges are checked after all fields are read; DaysIn handles leap years, and second 60 is
  // rejected.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  std::int32_t nsec = 0;
  // A fraction needs a digit right after '.' or ','; otherwise the point stays in *rest for the
  // caller to reject.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' &&
      s[pos + 1] <= '9') {
    ++pos;
    int scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 10^8 ns. After nine digits scale reaches 0, so ".5" gives 500000000
      // and ".1234567891" gives 123456789.
      if (scale > 0) nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  *rest = s.substr(pos);
  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return UnixTime{days * 86400 + hour * 3600 + minute * 60 + second, nsec};
}

}  // namespace

std::optional<UnixTime> ParseRFC3339(std::string_view s) {
  std::string_view zone;
  auto t = ParseDateTimePrefix(s, 'T', &zone);
  if (!t) return std::nullopt;
  int offset = 0;
  // The zone must be exactly "Z" or ±hh:mm; lowercase "z" and "+0200" fail.
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    // Go takes offsets up to 24 hours and 60 minutes, as some writers produce them.
    if (!Digits(zone, 1, 2, &oh) || !Digits(zone, 4, 2, &om) || oh > 24 || om > 60)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Local time minus offset gives UTC: "+02:00" subtracts 7200 seconds.
  t->sec -= offset;
  return t;
}

std::optional<UnixTime> ParseDateTimeUTC(std::string_view s) {
  std::string_view rest;
  auto t = ParseDateTimePrefix(s, ' ', &rest);
  // Uses a space separator, allows nothing after the time, and reads the fields as UTC.
  if (!t || !rest.empty()) return std::nullopt;
  return t;
}

CivilTime ToCivil(std::int64_t unixSec, int offsetSeconds) {
  std::int64_t t = unixSec + offsetSeconds;
  std::int64_t days = t / 86400;
  // Integer division truncates toward zero, so negative remainders are folded into the previous
  // day: t = -1 gives days -1 and rem 86399, which is 23:59:59.
  std::int64_t rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string FormatRFC3339(std::int64_t unixSec, int offsetSeconds) {
  CivilTime c = ToCivil(unixSec, offsetSeconds);
  std::string out = Pad(c.year, 4) + "-" + Pad(c.month, 2) + "-" + Pad(c.day, 2) + "T" +
                    Pad(c.hour, 2) + ":" + Pad(c.minute, 2) + ":" + Pad(c.second, 2);
  // Zero prints "Z"; other offsets print whole minutes as ±hh:mm, e.g. 19800 gives "+05:30".
  if (offsetSeconds == 0) return out + "Z";
  int m = offsetSeconds / 60;
  out += m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  return out + Pad(m / 60, 2) + ":" + Pad(m % 60, 2);
}

// ---- durations --------------------------------------------------------------------------

namespace {

// The time package's own quoting: non-ASCII and control bytes as \xNN.
std::string TimeQuote(std::string_view s) {
  // Quotes bytes, not runes, so every byte of a multi-byte character is written as its own \xNN.
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// 2^63 is the magnitude of INT64_MIN. Parsing allows sums up to it so the most negative duration
// fits; positive totals are checked against kTop-1 at the end.
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

bool LeadingInt(std::string_view* s, std::uint64_t* x) {
  // Returns false only on overflow past kTop. With no digits, s is left unchanged and the caller
  // detects that from the size.
  size_t i = 0;
  *x = 0;
  for (; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    if (*x > kTop / 10) return false;
    *x = *x * 10 + static_cast<std::uint64_t>(c - '0');
    if (*x > kTop) return false;
  }
  s->remove_prefix(i);
  return true;
}

// Digits past what fits are consumed but dropped, and scale counts only the kept ones: ".25" gives
// x = 25 and scale 100.
void LeadingFraction(std::string_view* s, std::uint64_t* x, double* scale) {
  size_t i = 0;
  *x = 0;
  *scale = 1;
  bool overflow = false;
  for (; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (*x > (kTop - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = *x * 10 + static_cast<std::uint64_t>(c - '0');
    if (y > kTop) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The two byte-escaped spellings map to the same 1000 as "us"; a return of 0 marks an unknown
  // unit.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000ULL;
  if (u == "h") return 3600000000000ULL;
  return 0;
}

}  // namespace

// Sums number-and-unit pairs. "1h30m" gives 5400e9 ns. For "1.5s", v = 1, f = 5, scale = 10,
// giving 1e9 + 5*(1e9/10) = 1.5e9. Only a bare "0" (optionally signed) may omit its unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!LeadingInt(&s, &v)) return invalid();
    // pre and post accept ".5s" and "5.s", but a lone "." with no digits on either side is
    // invalid.
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    // A number with nothing after it, such as "10", reports a missing unit rather than an invalid
    // duration.
    if (i == 0) return Fail("time: missing unit in duration " + TimeQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = UnitNanos(u);
    if (unit == 0)
      return Fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    // Checked before multiplying so v*unit cannot wrap. The fraction adds f*(unit/scale) in
    // floating point, truncated to whole nanoseconds.
    if (v > kTop / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTop) return invalid();
    }
    d += v;
    if (d > kTop) return invalid();
  }
  // Negative totals may reach kTop, and 0 - d wraps to INT64_MIN; positive ones must stay at or
  // below INT64_MAX.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kTop - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

namespace {

// Writes the fraction v/10^prec (".12345", trailing zeros and a bare point omitted) in front
// of out and returns v/10^prec.
std::uint64_t FmtFrac(std::string* out, std::uint64_t v, int prec) {
  // Peels prec digits from the low end, skipping trailing zeros until the first nonzero digit. For
  // v = 1500000 and prec 6, digits is "5", ".5" is written, and 1 is returned, so FormatDuration
  // prints "1.5ms".
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out->insert(0, "." + digits);
  return v;
}

void FmtInt(std::string* out, std::uint64_t v) { out->insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned negation gives the magnitude even for INT64_MIN.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  // Below one second the unit is ns, the micro sign or ms, with 0, 3 or 6 fraction digits.
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = FmtFrac(&out, u, prec);
    FmtInt(&out, u);
  } else {
    // From one second up, the output reads right to left as seconds, minutes, hours. 5400e9 ns
    // gives "0s", then u = 90 gives "30m0s", then u = 1 gives "1h30m0s".
    out = "s";
    u = FmtFrac(&out, u, 9);
    FmtInt(&out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      FmtInt(&out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        FmtInt(&out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace brindlecove::base
