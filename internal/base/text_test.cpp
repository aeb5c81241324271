/*
 * Checks the text helpers against tables of inputs and expected outputs, most of them matching
 * Go's standard library, and reports each failing input, quoted where it holds raw bytes. Each
 * test builds a local Case array and loops over it, so a new case is one more row. Several tests
 * feed a formatter's output back into the matching parser (JoinStrings with Split, FormatRFC3339
 * with ParseRFC3339, FormatDuration with ParseDuration). A change to either side of such a pair
 * must keep both in step.
 */
#include "internal/base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace brindlecove::base {
namespace {

using std::chrono::nanoseconds;

TEST(Text, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  // The rows cover ASCII blanks, Unicode spaces, code points that look like space but are not, and
  // invalid bytes. Trimming stops at the first byte that is not a blank, so " x\x80" loses only
  // its leading blank and inner whitespace always stays.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n \x0b\x0c abc \t\r\n", "abc"},
      {"\xE2\x80\x80\t\r\n x\t\t\r\r\ny\n \xE3\x80\x80", "x\t\t\r\r\ny"},  // U+2000, U+3000
      {"\xC2\x85\xC2\xA0x\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F", "x"},      // U+0085 U+00A0 U+2028 U+202F U+205F
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"},                                   // U+1680, U+200A
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},           // U+200B, U+FEFF are not space
      {"1 \t\r\n2", "1 \t\r\n2"},
      {" x\x80", "x\x80"},
      {"x \xC0\xC0 ", "x \xC0\xC0"},
      {"\xC0 x", "\xC0 x"},
      {"x \xE2\x98\xBA ", "x \xE2\x98\xBA"},
  };
  // The view and copying variants are checked against the same table, so they must trim
  // identically.
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(TrimSpaceCopy(c.in), c.want);
  }
}

TEST(Text, CaseMapping) {
  // Only ASCII letters change, so the two-byte accented letter passes through byte for byte in
  // both directions.
  EXPECT_EQ(ToLowerASCII("HeLLo-\xC3\x89"), "hello-\xC3\x89");
  EXPECT_EQ(ToUpperASCII("HeLLo-\xC3\xA9"), "HELLO-\xC3\xA9");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  // Strings of different lengths never compare equal, even when one is a prefix of the other.
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  struct Case {
    std::string in, want;
  };
  // Unlike the ASCII variant, ToLower maps letters from several scripts. Letters without a simple
  // lower-case form stay as they are, and an invalid byte comes out as U+FFFD.
  const Case lower[] = {
      {"ABC", "abc"},
      {"H\xC3\x89LLO W\xC3\x96RLD", "h\xC3\xA9llo w\xC3\xB6rld"},               // É Ö
      {"\xCE\x91\xCE\x92\xCE\xA3", "\xCE\xB1\xCE\xB2\xCF\x83"},                 // ΑΒΣ
      {"\xD0\x94\xD0\x96\xD0\x81", "\xD0\xB4\xD0\xB6\xD1\x91"},                 // ДЖЁ
      {"\xC4\xB0\xC5\x81\xC5\xB8", "i\xC5\x82\xC3\xBF"},                        // İ Ł Ÿ
      {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},                                 // × ß unchanged
      {"\xC3\x89\xFF", "\xC3\xA9\xEF\xBF\xBD"},                                 // invalid byte -> U+FFFD
  };
  for (const auto& c : lower) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
}

TEST(Text, PrefixSuffixTrim) {
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_FALSE(HasPrefix("ab", "abc"));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_EQ(TrimPrefix("abc", "ab"), "c");
  EXPECT_EQ(TrimPrefix("abc", "x"), "abc");
  EXPECT_EQ(TrimSuffix("a.txt", ".txt"), "a");
  // The cutset is a set, not a prefix: every leading or trailing run of 'a' and 'b' bytes goes, in
  // any order.
  EXPECT_EQ(TrimLeft("abba-x-ab", "ab"), "-x-ab");
  EXPECT_EQ(TrimRight("abba-x-ab", "ab"), "abba-x-");
  EXPECT_EQ(Trim("  x  ", " "), "x");
  EXPECT_EQ(Trim("xxx", "x"), "");
  // An empty cutset removes nothing.
  EXPECT_EQ(Trim("x", ""), "x");
  // A non-ASCII cutset is a set of runes, not of bytes: ☻ shares two bytes with ☺.
  EXPECT_EQ(Trim("\xE2\x98\xBA\xE2\x98\xBBx\xE2\x98\xBA", "\xE2\x98\xBA"), "\xE2\x98\xBBx");
}

TEST(Text, SplitJoinReplace) {
  struct Case {
    std::string s, sep;
    std::vector<std::string> want;
  };
  // With an empty separator Split yields one element per UTF-8 sequence, and an invalid byte
  // becomes its own element. An empty input gives one empty element, not zero.
  const Case split[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},
      {"a,b,", ",", {"a", "b", ""}},
      {"abc", "", {"a", "b", "c"}},
      {"\xE2\x98\xBA\xFFx", "", {"\xE2\x98\xBA", "\xFF", "x"}},
      {"a--b--", "--", {"a", "b", ""}},
      {"abc", "x", {"abc"}},
  };
  for (const auto& c : split) {
    EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s;
    // JoinStrings is checked as the inverse of Split only for non-empty separators.
    if (!c.sep.empty()) {
      EXPECT_EQ(JoinStrings(c.want, c.sep), c.s);
    }
  }
  EXPECT_EQ(JoinStrings({}, ","), "");
  EXPECT_EQ(ReplaceAll("banana", "a", "o"), "bonono");
  EXPECT_EQ(ReplaceAll("banana", "an", ""), "ba");
  // An empty "from" matches at every boundary, both ends included, so "banana" gains seven
  // insertions.
  EXPECT_EQ(ReplaceAll("banana", "", "<>"), "<>b<>a<>n<>a<>n<>a<>");
  EXPECT_EQ(ReplaceAll("", "", "x"), "x");
  // Matches are taken left to right without overlap: "aa" matches at offset 0, and the remaining
  // "a" is kept.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_TRUE(Contains("seafood", "foo"));
  EXPECT_TRUE(Contains("seafood", ""));
  EXPECT_FALSE(Contains("seafood", "bar"));
}

TEST(Text, Cut) {
  std::string_view before, after;
  // Only the first separator splits, so "v=w" keeps its '='.
  EXPECT_TRUE(Cut("k=v=w", "=", &before, &after));
  EXPECT_EQ(before, "k");
  EXPECT_EQ(after, "v=w");
  // On a miss, before holds the whole input and after is cleared, not left from the previous call.
  EXPECT_FALSE(Cut("kv", "=", &before, &after));
  EXPECT_EQ(before, "kv");
  EXPECT_EQ(after, "");
  // A null output pointer is allowed for a part the caller does not need.
  EXPECT_TRUE(Cut("=v", "=", nullptr, &after));
  EXPECT_EQ(after, "v");
}

TEST(Text, TruncateAndValidity) {
  EXPECT_EQ(Truncate("abc", 5), "abc");
  EXPECT_EQ(Truncate("abc", 2), "ab");
  // Without utf8Safe the limit is a plain byte count and may split a sequence.
  EXPECT_EQ(Truncate("h\xC3\xA9llo", 2), "h\xC3");
  EXPECT_EQ(Truncate("h\xC3\xA9llo", 2, true), "h");
  EXPECT_EQ(Truncate("h\xC3\xA9llo", 3, true), "h\xC3\xA9");
  // A four-byte sequence that does not fit in three bytes is dropped entirely.
  EXPECT_EQ(Truncate("\xF0\x9F\x98\x80", 3, true), "");
  // Each invalid byte counts as a one-byte unit, so a cut between two of them is allowed.
  EXPECT_EQ(Truncate("a\xFF\xFF", 2, true), "a\xFF");  // invalid bytes count one each

  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
  };
  // Each row gives the validity result and the repaired copy. A run of adjacent invalid bytes
  // collapses to one U+FFFD.
  const Case cases[] = {
      {"", true, ""},
      {"h\xC3\xA9", true, "h\xC3\xA9"},
      {"a\xFF" "b\xC0\xAF" "c\xFF", false, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD"},  // a run of invalid bytes becomes one U+FFFD
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD"},
      {"\xE2\x82", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed) << Quote(c.in);
  }
}

TEST(Text, ParseInt) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  // ParseInt is strict: no blanks, underscores or base prefixes, and it accepts exactly the int64
  // range, with each limit plus one rejected.
  const Case cases[] = {
      {"0", 0},   {"-0", 0},  {"+5", 5},   {"-42", -42},
      {"9223372036854775807", INT64_MAX},  {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1_000", std::nullopt}, {"0x10", std::nullopt}, {"12a", std::nullopt}, {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;

  // ParseUint rejects any sign, '+' included, but accepts leading zeros.
  EXPECT_EQ(ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseUint("+1"), std::nullopt);
  EXPECT_EQ(ParseUint("-1"), std::nullopt);
  EXPECT_EQ(ParseUint("007"), 7u);
}

TEST(Text, ParseFloat) {
  struct Case {
    std::string in;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Hexadecimal floats need a 'p' exponent, so "0x1" fails. Underscores are accepted only between
  // digits or right after the base prefix, as the last three rows show.
  const Case cases[] = {
      {"1", 1.0},       {"-1.5", -1.5},     {"+2.25", 2.25},  {"1e3", 1000.0},
      {"1E-2", 0.01},   {".5", 0.5},        {"5.", 5.0},      {"inf", inf},
      {"-Inf", -inf},   {"+infinity", inf}, {"0x1p-2", 0.25}, {"0X1.8P1", 3.0},
      {"1e-400", 0.0},  // underflow rounds to zero
      {"", std::nullopt},       {"1.2.3", std::nullopt}, {"1e", std::nullopt},
      {" 1", std::nullopt},     {"1 ", std::nullopt},    {"e5", std::nullopt},
      {"1e400", std::nullopt},  {"0x1", std::nullopt},   {"nan(1)", std::nullopt},
      {"+", std::nullopt},      {"--1", std::nullopt},   {"1,5", std::nullopt},
      {"infin", std::nullopt},  {"-nan", std::nullopt},
      // Underscores only between digits, as in Go literals.
      {"1_23.50_0_0e+1_2", 1.235e14}, {"0x_1p0", 1.0},
      {"_123.5", std::nullopt}, {"-_1", std::nullopt},   {"1__2", std::nullopt},
      {"123_.5", std::nullopt}, {"123._5", std::nullopt}, {"123.5_e+12", std::nullopt},
      {"123.5e_+12", std::nullopt}, {"123.5e+_12", std::nullopt}, {"123.5e+12_", std::nullopt},
  };
  // The optional<double> comparison is exact, so each decimal must parse to the same double as the
  // matching C++ literal.
  for (const auto& c : cases) EXPECT_EQ(ParseFloat(c.in), c.want) << c.in;
  // NaN is checked apart from the table because NaN never compares equal to itself.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(Text, ParseBool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(s), false) << s;
  // Only the listed spellings count: mixed case such as "tRUE" and surrounding blanks are
  // rejected.
  for (const char* s : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(ParseBool(s), std::nullopt) << s;
}

TEST(Text, HexAndBase64) {
  // Encoding writes lower-case hex; decoding accepts either case and rejects odd lengths and
  // non-hex digits.
  EXPECT_EQ(HexEncode(std::string("\x00\xAB\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), std::string("\x00\xAB\xff", 3));
  EXPECT_EQ(HexDecode("abc"), std::nullopt);
  EXPECT_EQ(HexDecode("zz"), std::nullopt);

  struct Case {
    std::string raw, std, url;
  };
  // Each raw value is paired with its padded standard form and its unpadded URL-alphabet form. The
  // last row shows the alphabets differ only in the two symbol characters.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncodeNoPad(c.raw), c.url);
    EXPECT_EQ(Base64Decode(c.std), c.raw) << c.std;
  }
  // CR and LF inside the text are skipped before decoding.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");  // line breaks are skipped
  // Rejected inputs cover missing or extra padding, data after padding, a '=' inside the data, a
  // byte outside the alphabet, and the URL alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm=v", "-_-_"})
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
}

TEST(Text, ParseRFC3339) {
  struct Case {
    std::string in;
    bool ok;
    std::int64_t sec = 0;
    std::int32_t nsec = 0;
  };
  // An offset is subtracted to reach UTC: "+01:00" gives 3600 seconds less than the "Z" row and
  // "-07:00" gives 25200 more. Digits past nanoseconds are dropped, not rounded, and a time before
  // 1970 keeps a non-negative nsec, as with sec -1 plus 250000000 ns.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", true, 1136214245},
      {"2006-01-02T15:04:05.999999999Z", true, 1136214245, 999999999},
      {"2006-01-02T15:04:05.5+01:00", true, 1136214245 - 3600, 500000000},
      {"2006-01-02T15:04:05-07:00", true, 1136214245 + 25200},
      {"2006-01-02T15:04:05.1234567891Z", true, 1136214245, 123456789},  // extra digits dropped
      {"1970-01-01T00:00:00Z", true, 0},
      {"1969-12-31T23:59:59.25Z", true, -1, 250000000},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"0001-01-01T00:00:00Z", true, -62135596800},
      {"2023-02-29T00:00:00Z", false},
      {"2006-01-02T15:04:05z", false},
      {"2006-01-02t15:04:05Z", false},
      {"2006-01-02 15:04:05Z", false},
      {"2006-01-02T15:04:05", false},
      {"2006-01-02T15:04:05+0100", false},
      {"2006-01-02T15:04:05+24:00", true, 1136214245 - 86400},  // Go's lenient offset range
      {"2006-01-02T15:04:05-23:60", true, 1136214245 + 86400},
      {"2006-01-02T15:04:05+25:00", false},
      {"2006-01-02T15:04:05+01:61", false},
      {"2006-01-02T15:04:05,5Z", true, 1136214245, 500000000},   // comma fraction, as Go
      {"2006-01-02T5:04:05Z", true, 1136214245 - 36000},         // one-digit hour, as Go
      {"2006-01-02T15:04:05.5.5Z", false},
      {"2006-01-02T15:04Z", false},
      {"2006-01-02T24:00:00Z", false},
      {"2006-01-02T15:04:60Z", false},
      {"2006-13-02T15:04:05Z", false},
      {"2006-01-02T15:04:05.Z", false},
      {"2006-1-02T15:04:05Z", false},
      {" 2006-01-02T15:04:05Z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // ASSERT stops at the first mismatch in presence, so the dereferences below never touch an
    // empty optional.
    ASSERT_EQ(t.has_value(), c.ok) << c.in;
    if (!t) continue;
    EXPECT_EQ(t->sec, c.sec) << c.in;
    EXPECT_EQ(t->nsec, c.nsec) << c.in;
  }
}

TEST(Text, ParseDateTimeUTC) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> sec;
    std::int32_t nsec = 0;
  };
  // The date and time must be joined by exactly one blank with no zone, a one-digit hour is
  // accepted, and impossible dates such as February 30 are rejected.
  const Case cases[] = {
      {"2006-01-02 15:04:05", 1136214245},
      {"2006-01-02 15:04:05.25", 1136214245, 250000000},
      {"2006-01-02T15:04:05", std::nullopt},
      {"2006-01-02 15:04:05Z", std::nullopt},
      {"2006-01-02  15:04:05", std::nullopt},
      {"2006-01-02 5:04:05", 1136214245 - 36000},
      {"2006-01-02 15:04", std::nullopt},
      {"2006-02-30 15:04:05", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseDateTimeUTC(c.in);
    ASSERT_EQ(t.has_value(), c.sec.has_value()) << c.in;
    if (!t) continue;
    EXPECT_EQ(t->sec, *c.sec) << c.in;
    EXPECT_EQ(t->nsec, c.nsec) << c.in;
  }
}

TEST(Text, FormatRFC3339AndCivil) {
  EXPECT_EQ(FormatRFC3339(1136214245), "2006-01-02T15:04:05Z");
  // The offset moves the civil fields and is written as "+hh:mm".
  EXPECT_EQ(FormatRFC3339(1136214245, 3600), "2006-01-02T16:04:05+01:00");
  EXPECT_EQ(FormatRFC3339(0, -(5 * 3600 + 30 * 60)), "1969-12-31T18:30:00-05:30");
  EXPECT_EQ(FormatRFC3339(-62135596800), "0001-01-01T00:00:00Z");
  // Parsing a formatted time must give back the same Unix second whatever the offset, half-hour
  // offsets included.
  for (std::int64_t t : {0LL, 951782400LL, 1709164800LL, 4102444799LL}) {
    for (int off : {0, 3600, -25200, 19800}) {
      auto back = ParseRFC3339(FormatRFC3339(t, off));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->sec, t);
    }
  }
  CivilTime c = ToCivil(951782400, 0);  // 2000-02-29
  EXPECT_EQ(c.year, 2000);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  // Negative instants round down to the previous day, so one second before the epoch is 23:59:59
  // of the last day of 1969.
  c = ToCivil(-1, 0);
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.second, 59);
}

// The result depends on the host's time zone, so only the range and a round trip are checked.
TEST(Text, LocalOffsetIsSane) {
  int off = LocalOffsetSeconds(1700000000);
  EXPECT_LE(off, 14 * 3600);
  EXPECT_GE(off, -12 * 3600);
  auto back = ParseRFC3339(FormatRFC3339(1700000000, off));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sec, 1700000000);
}

TEST(Text, ParseDuration) {
  using namespace std::chrono;
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // The rows cover signs, fractions with a leading or trailing dot, both micro signs, units in any
  // order ("10.5s4m"), and values at the int64 limits. (1<<53)+1 ns cannot be held exactly in a
  // double, so its row passes only if the digits are summed exactly.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},  // U+00B5
      {"12\xCE\xBCs", 12us},  // U+03BC
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5h", 90min},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((1LL << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"9223372036854775.807us", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // gtest evaluates the streamed message only when the assertion fails, so d.error() is called
    // only on a failed parse.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(Text, ParseDurationErrors) {
  struct Case {
    std::string in, err;
  };
  // Messages must match Go's text exactly, with the input quoted using \x escapes. A number
  // without a unit gives "missing unit", trailing junk is read as part of the unit, and a value
  // one nanosecond past either int64 limit is an invalid duration however it is spelled.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Text(), c.err);
  }
}

TEST(Text, FormatDuration) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Below one second the largest fitting unit is used, with a decimal fraction and U+00B5 for
  // micro. From one second up the form is h, m and s, with zero parts kept after the leading one
  // ("2h0m0s"). The minimum ends in 808, one more than the maximum.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {2h, "2h0m0s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // Every formatted string must parse back to the exact duration, extremes included.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

}  // namespace
}  // namespace brindlecove::base
