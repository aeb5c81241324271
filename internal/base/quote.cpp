#include "internal/base/quote.hpp"

namespace brindlecove::base {

void AppendRune(std::string& out, char32_t r) {
  // Code points above U+10FFFF and surrogates become U+FFFD before encoding, so the bytes written
  // are valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRunes(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

char32_t DecodeRune(std::string_view s, size_t* size) {
  if (s.empty()) {
    *size = 0;
    return 0xFFFD;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  *size = 1;
  if (c < 0x80) return c;
  int n;
  char32_t r;
  char32_t min;
  // The lead byte sets the continuation count n, its payload bits and the smallest code point that
  // length may carry. For example, 0xC1 0x81 builds 0x41, which is below 0x80, so it is rejected
  // as overlong.
  if ((c & 0xE0) == 0xC0) { n = 1; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 2; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 3; r = c & 0x07; min = 0x10000; }
  else return 0xFFFD;
  // A truncated sequence reports size 1, so callers skip only the lead byte and retry from the
  // next one.
  if (s.size() < static_cast<size_t>(n) + 1) return 0xFFFD;
  for (int i = 1; i <= n; ++i) {
    if ((b(static_cast<size_t>(i)) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(static_cast<size_t>(i)) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *size = static_cast<size_t>(n) + 1;
  return r;
}

namespace {

// A close approximation of Go's unicode.IsPrint for the ranges that matter in messages:
// controls, surrogates, the soft hyphen, format characters and non-characters are not printable.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendEscaped(std::string& out, char32_t r, char quote) {
  static const char* hex = "0123456789abcdef";
  // Only the active delimiter is escaped, so a single quote inside Quote's double-quoted output
  // stays bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out += hex[(r >> 4) & 15];
    out += hex[r & 15];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += hex[(r >> s) & 15];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += hex[(r >> s) & 15];
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(i), &n);
    if (r == 0xFFFD && n == 1) {
      // Either an invalid byte or a real U+FFFD encoded in one byte (impossible): an invalid byte.
      unsigned char c = static_cast<unsigned char>(s[i]);
      // A lone 0xFF byte, for example, is written as \xff, and i moves past just that byte so the
      // next byte is decoded afresh.
      if (c >= 0x80) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
        continue;
      }
    }
    AppendEscaped(out, r, '"');
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  // Same normalization as AppendRune, so an invalid code point is quoted as the replacement
  // character.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendEscaped(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace brindlecove::base
