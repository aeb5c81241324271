/*
 * Converts between UTF-8 and UTF-16 for both char16_t and, on Windows, wchar_t strings. The
 * conversion is written once as templates over the code-unit type. ToUtf16 decodes one rune at a
 * time with DecodeRune and writes one or two units through AppendUtf16. FromUtf16 joins surrogate
 * pairs and passes every other unit to AppendRune.
 */
#include "internal/base/utf16.hpp"

#include "internal/base/quote.hpp"

namespace brindlecove::base {

namespace {

template <typename Char>
void AppendUtf16(std::basic_string<Char>& out, char32_t r) {
  // Runes below 0x10000 fit in a single unit. Larger runes are offset by 0x10000 and split into
  // ten high bits and ten low bits.
  if (r < 0x10000) {
    out += static_cast<Char>(r);
    return;
  }
  r -= 0x10000;
  // Example: U+1F600 minus 0x10000 is 0xF600. The high part is 0xF600>>10 = 0x3D, giving 0xD83D,
  // and the low part is 0xF600&0x3FF = 0x200, giving 0xDE00.
  out += static_cast<Char>(0xD800 + (r >> 10));
  out += static_cast<Char>(0xDC00 + (r & 0x3FF));
}

template <typename Char>
std::basic_string<Char> ToUtf16(std::string_view s) {
  std::basic_string<Char> out;
  // A rune never needs more UTF-16 units than it takes UTF-8 bytes, so the byte count is enough
  // room.
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = DecodeRune(s, &n);
    AppendUtf16(out, r);
    // DecodeRune reports in n how many bytes it consumed, and the view advances past them.
    s.remove_prefix(n);
  }
  return out;
}

template <typename Char>
std::string FromUtf16(std::basic_string_view<Char> s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Casting through char16_t keeps the value within 0..0xFFFF whether Char is char16_t or
    // wchar_t.
    char32_t c = static_cast<char16_t>(s[i]);
    // A high surrogate in the last position has no partner and falls through to AppendRune.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) {
      char32_t d = static_cast<char16_t>(s[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        // Example: 0xD83D followed by 0xDE00 gives (0x3D<<10) + 0x200 + 0x10000 = 0x1F600.
        AppendRune(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        ++i;
        continue;
      }
    }
    // An unpaired surrogate becomes U+FFFD through AppendRune.
    AppendRune(out, c);
  }
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) { return ToUtf16<char16_t>(s); }
std::string Utf16ToUtf8(std::u16string_view s) { return FromUtf16(s); }

#ifdef _WIN32
std::wstring Utf8ToWide(std::string_view s) { return ToUtf16<wchar_t>(s); }
std::string WideToUtf8(std::wstring_view s) { return FromUtf16(s); }
#endif

}  // namespace brindlecove::base
