/*
 * Checks the JSON layer against the rules its header states. The encoder's escaping of
 * HTML-sensitive and line-separator characters and its replacement of invalid UTF-8 are covered,
 * as are insertion order and compact output. The other tests cover the first-value reader over
 * split input, the single-value decoder, the typed member readers and ObjectOf. Each table-driven
 * test puts SCOPED_TRACE inside its loop, so a failing expectation names the case it came from.
 */
#include "internal/client/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace brindlecove::client {
namespace {

namespace json = boost::json;

TEST(EncodeJSON, EscapesLikeTheServiceExpects) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each input is wrapped as a JSON string value, so every expected output includes the
  // surrounding quotes. In the invalid UTF-8 cases each rejected byte becomes its own U+FFFD: the
  // truncated two-byte input gives two replacements and the surrogate's three bytes give three.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong form, a
      // surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeJSON(json::value(c.in)), c.want);
  }
}

// Keys are inserted out of alphabetical order, so an encoder that sorted members would fail here.
// The unsigned 7u must come out as plain 7.
TEST(EncodeJSON, KeepsInsertionOrderAndWritesCompactly) {
  json::object o;
  o["refresh_token"] = "r";
  o["device_id"] = "d";
  o["n"] = -3;
  o["list"] = json::array{true, nullptr, 7u};
  o["empty"] = json::object();
  EXPECT_EQ(EncodeJSON(o), R"({"refresh_token":"r","device_id":"d","n":-3,"list":[true,null,7],"empty":{}})");
}

TEST(FirstValueReader, ReadsOnlyTheFirstValue) {
  struct Case {
    std::vector<std::string> chunks;
    bool ok;
    std::string want;  // serialised value when ok
  };
  // In the second case the value is split across chunks. The loop stops feeding as soon as Write
  // reports done, so the third chunk "{}" is never passed. Empty input, white space only and a
  // cut-off object must fail at Finish. "nope" may fail at either Write or Finish.
  const Case cases[] = {
      {{R"({"a":1} trailing garbage)"}, true, R"({"a":1})"},
      {{R"({"a":)", R"( "x"})", "{}"}, true, R"({"a":"x"})"},
      {{"  ", "42"}, true, "42"},
      {{}, false, ""},
      {{"   "}, false, ""},
      {{R"({"a":)"}, false, ""},
      {{"nope"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "chunks " << c.chunks.size() << ": " << (c.chunks.empty() ? "" : c.chunks[0]));
    FirstValueReader r;
    bool failed = false;
    for (const auto& chunk : c.chunks) {
      auto done = r.Write(chunk);
      if (!done) {
        failed = true;
        break;
      }
      if (*done) break;
    }
    // A failed Write skips Finish, and its error is put into the same Result type. One assertion
    // then covers failure at either point.
    auto v = failed ? base::Result<json::value>(base::Fail("write failed")) : r.Finish();
    ASSERT_EQ(v.has_value(), c.ok) << (v ? json::serialize(*v) : v.error().Text());
    if (c.ok) {
      EXPECT_EQ(json::serialize(*v), c.want);
    }
  }
}

TEST(DecodeJSON, WantsExactlyOneValue) {
  EXPECT_TRUE(DecodeJSON(" {\"a\":1}\n"));
  EXPECT_FALSE(DecodeJSON("{} {}"));
  EXPECT_FALSE(DecodeJSON("{\"a\":1} x"));
  EXPECT_FALSE(DecodeJSON(""));
  EXPECT_FALSE(DecodeJSON("<html>"));
}

TEST(MemberReaders, ReadByTypeAndLeaveMissingOrNullAlone) {
  // "big" is INT64_MAX and "huge" is one past it, which brackets the integer reader's range. "exp"
  // has an integral value but is still rejected for its exponent form. "str_num" and "num_str"
  // cross text and numbers in both directions.
  const json::object o = json::parse(R"({
    "s": "text", "i": 12, "big": 9223372036854775807, "huge": 9223372036854775808,
    "neg": -5, "frac": 1.5, "exp": 1e3, "b": true, "nul": null, "str_num": "7", "num_str": 7
  })").as_object();

  std::string s = "keep";
  EXPECT_TRUE(ReadText(o, "missing", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(ReadText(o, "nul", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(ReadText(o, "s", s));
  EXPECT_EQ(s, "text");
  EXPECT_FALSE(ReadText(o, "num_str", s));

  struct IntCase {
    const char* key;
    bool ok;
    std::int64_t want;
  };
  // The missing and null cases expect 99, the value v starts at, which proves the reader left it
  // untouched.
  const IntCase ints[] = {
      {"i", true, 12},  {"big", true, INT64_MAX}, {"neg", true, -5},     {"nul", true, 99},
      {"missing", true, 99}, {"huge", false, 0},  {"frac", false, 0},    {"exp", false, 0},
      {"str_num", false, 0}, {"b", false, 0},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.key);
    std::int64_t v = 99;
    auto st = ReadInt64(o, c.key, v);
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.want);
    }
    // Each failing read must name its key in the error text, so a bad member can be found in a
    // large reply.
    if (!c.ok) {
      EXPECT_NE(st.error().Text().find(c.key), std::string::npos) << st.error().Text();
    }
  }

  bool b = false;
  EXPECT_TRUE(ReadBool(o, "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(ReadBool(o, "i", b));
  EXPECT_FALSE(ReadBool(o, "s", b));
}

// A null reply yields a usable empty object. The caller's label must appear in the error for any
// other non-object kind.
TEST(ObjectOf, NullIsEmptyAndOtherKindsFail) {
  auto nul = ObjectOf(json::value(nullptr), "reply");
  ASSERT_TRUE(nul);
  EXPECT_TRUE((*nul)->empty());
  EXPECT_FALSE(ObjectOf(json::array{1}, "reply"));
  auto bad = ObjectOf(json::value("x"), "token reply");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("token reply"), std::string::npos);
}

}  // namespace
}  // namespace brindlecove::client
