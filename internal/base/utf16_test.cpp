/*
 * Checks that valid text round-trips through both directions and that invalid input in either
 * direction becomes U+FFFD. On Windows it also checks that the wchar_t functions match the
 * char16_t ones.
 */
#include "internal/base/utf16.hpp"

#include <gtest/gtest.h>

namespace brindlecove::base {
namespace {

TEST(Utf16, RoundTripsValidText) {
  // The last case is built with an explicit length of 6 so the embedded NUL stays in the string.
  const std::string cases[] = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80 emoji",
                               std::string("nul\0in", 6)};
  for (const auto& s : cases) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  }
  // A four-byte sequence must come out as a surrogate pair, not as one unit.
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
}

TEST(Utf16, InvalidInputBecomesReplacement) {
  struct Case {
    std::string utf8;
    std::u16string want;
  };
  const Case to16[] = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},                     // truncated sequence
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // overlong: each byte replaced
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
  };
  for (const auto& c : to16) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.want) << c.utf8;

  struct Back {
    std::u16string utf16;
    std::string want;
  };
  const Back to8[] = {
      {std::u16string({0xD800}), "\xEF\xBF\xBD"},              // lone high surrogate
      {std::u16string({0xDC00, u'x'}), "\xEF\xBF\xBDx"},       // lone low surrogate
      {std::u16string({0xD800, 0xD800, 0xDC00}), "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : to8) EXPECT_EQ(Utf16ToUtf8(c.utf16), c.want);
}

#ifdef _WIN32
TEST(Utf16, WideMatchesChar16) {
  std::string s = "C:\\Users\\J\xC3\xBCrgen\\\xF0\x9F\x98\x80";
  std::wstring w = Utf8ToWide(s);
  // Equal lengths show that wchar_t produced surrogate pairs just as char16_t did.
  ASSERT_EQ(w.size(), Utf8ToUtf16(s).size());
  EXPECT_EQ(WideToUtf8(w), s);
}
#endif

}  // namespace
}  // namespace brindlecove::base
