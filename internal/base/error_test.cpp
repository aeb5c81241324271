/*
 * Tests the error helpers. Errorf with %w keeps the formatted text and links its operand, so Is
 * finds that operand by identity through nested wraps. As finds a WithPayload value through an
 * outer wrap. Join matches each of its parts. Sprintf renders verbs, flags, width, precision and
 * the missing, mismatched and extra argument markers.
 */
#include "internal/base/error.hpp"

#include <gtest/gtest.h>

namespace brindlecove::base {
namespace {

// The function-local static makes every call return the same node, so Is can match it; a fresh
// Error::New with equal text does not.
const Error& ErrSentinel() {
  static const Error e = Error::New("session expired");
  return e;
}

TEST(Error, WrapKeepsTextAndIdentity) {
  Error e = Errorf("upload %s: %w", "a.txt", ErrSentinel());
  EXPECT_EQ(e.Text(), "upload a.txt: session expired");
  EXPECT_TRUE(Is(e, ErrSentinel()));
  Error outer = Errorf("sync: %w", e);
  EXPECT_TRUE(Is(outer, ErrSentinel()));
  EXPECT_TRUE(Is(outer, e));
  EXPECT_FALSE(Is(outer, Error::New("session expired")));  // same text, other identity
}

TEST(Error, PayloadFoundThroughChain) {
  struct StatusCode { int code; };
  Error e = Error::New("bad").WithPayload(StatusCode{404});
  Error outer = Errorf("get: %w", e);
  ASSERT_NE(As<StatusCode>(outer), nullptr);
  EXPECT_EQ(As<StatusCode>(outer)->code, 404);
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(outer.Text(), "get: bad");
}

TEST(Error, JoinMatchesEveryPart) {
  Error a = Error::New("a"), b = Error::New("b");
  Error j = Join({a, b});
  EXPECT_EQ(j.Text(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
}

TEST(Sprintf, Verbs) {
  struct Case { std::string got, want; };
  Error err = Error::New("boom");
  // %.2f of 1.005 prints 1.00 because the double lies just below 1.005. %q escapes a byte that is
  // not valid UTF-8 as \xff but keeps é as written.
  Case cases[] = {
      {Sprintf("%d items", 42), "42 items"},
      {Sprintf("%d", -7), "-7"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", "\xff"), "\"\\xff\""},
      {Sprintf("%q", "é"), "\"é\""},
      {Sprintf("%v and %s", err, std::string("x")), "boom and x"},
      {Sprintf("0x%08x", 0x80070005u), "0x80070005"},
      {Sprintf("0x%08x", 5u), "0x00000005"},
      {Sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {Sprintf("%.2f", 1.005), "1.00"},
      {Sprintf("%t", true), "true"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(x)"},
      {Sprintf("a", 1), "a%!(EXTRA 1)"},
      {Sprintf("%02d:%02d", 5, 7), "05:07"},
      {Sprintf("%v", std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace brindlecove::base
