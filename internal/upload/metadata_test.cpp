/*
 * Tables check how replies become Results: alias order, which JSON kinds end or continue a search,
 * nested objects, header precedence, merging with a fallback, the accepted time formats, and the
 * TruthyHeader word list.
 */
#include "internal/upload/metadata.hpp"

#include <gtest/gtest.h>

#include "internal/platform/http.hpp"

namespace brindlecove::upload {
namespace {

struct ReplyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Result want;
};

// Builds an expected Result with only id, path, size and duplicate set; all other fields stay
// empty or zero.
Result R(std::string id, std::string path = "", std::int64_t size = 0, bool dup = false) {
  Result r;
  r.RemoteID = std::move(id);
  r.RemotePath = std::move(path);
  r.Size = size;
  r.Duplicate = dup;
  return r;
}

TEST(ResultFromResponse, AliasTable) {
  Result fallbackSized;
  fallbackSized.Size = 7;
  // Beyond the reader's own rules, these cases fix the header lookup: header names match
  // case-insensitively and the first value of a repeated header is used. For a repeated JSON
  // member, the last value is used.
  const std::vector<ReplyCase> cases = {
      {"nested data with text size and top-level yes", {},
       R"({"duplicate":"yes","data":{"id":"f1","path":"/a/b.txt","size":"42"}})", R("f1", "/a/b.txt", 42, true)},
      {"numeric id keeps its literal text", {}, R"({"id":12345})", R("12345")},
      {"float id keeps its literal text", {}, R"({"id":1.5e3})", R("1.5e3")},
      {"blank remote_id goes on to file_id", {}, R"({"remote_id":"  ","file_id":"x"})", R("x")},
      {"null size ends the search", {}, R"({"size":null,"bytes":10})", R("")},
      {"unreadable text size goes on", {}, R"({"size":"ten","bytes":10})", R("", "", 10)},
      {"float size truncates toward zero", {}, R"({"size":-0.5,"bytes":3})", R("")},
      {"huge float size counts as absent", {}, R"({"size":1e30,"bytes":9})", R("", "", 9)},
      {"huge negative float size counts as absent", {}, R"({"size":-1e300,"bytes":4})", R("", "", 4)},
      {"integer beyond int64 counts as absent", {}, R"({"size":99999999999999999999,"bytes":5})", R("", "", 5)},
      {"top-level false duplicate wins over is_duplicate", {}, R"({"duplicate":false,"is_duplicate":true})", R("")},
      {"nested duplicate still counts", {}, R"({"duplicate":false,"file":{"duplicate":true}})", R("", "", 0, true)},
      {"null data shadows the top-level id", {}, R"({"data":null,"id":"x"})", R("")},
      {"array body gives nothing; headers still apply", {{"X-Brindlecove-Remote-ID", "h1"}}, R"([{"id":"a"}])", R("h1")},
      {"plain text body gives nothing", {{"X-Brindlecove-ID", "h2"}}, "created", R("h2")},
      {"metadata header beats id header", {{"X-Brindlecove-File-Metadata", R"({"id":"m1"})"}, {"X-Brindlecove-Remote-ID", "h1"}},
       "", R("m1")},
      {"body beats both headers", {{"X-Brindlecove-File-Metadata", R"({"id":"m1"})"}, {"X-Brindlecove-Remote-ID", "h1"}},
       R"({"id":"b1"})", R("b1")},
      {"header names are case-insensitive", {{"x-brindlecove-remote-id", "low"}}, "", R("low")},
      {"first header value wins", {{"X-Brindlecove-Path", "/first"}, {"X-Brindlecove-Path", "/second"}}, "", R("", "/first")},
      {"duplicate header truthy with blanks", {{"X-Brindlecove-Duplicate", " Yes "}}, "", R("", "", 0, true)},
      {"duplicate header no", {{"X-Brindlecove-Duplicate", "no"}}, "", R("")},
      {"duplicate header 2", {{"X-Brindlecove-Duplicate", "2"}}, "", R("")},
      {"last duplicate member wins", {}, R"({"id":"a","id":"b"})", R("b")},
  };
  for (const auto& c : cases) {
    platform::Response resp;
    // Add keeps every value of a repeated name, which the "first header value wins" case needs.
    for (const auto& [k, v] : c.headers) resp.headers.Add(k, v);
    // An empty fallback is passed, so the wanted values come only from the headers and the body.
    EXPECT_EQ(ResultFromResponse(&resp, c.body, Result{}), c.want) << c.name;
  }
}

TEST(ResultFromResponse, PrecedenceAndMerge) {
  Result fallback;
  fallback.RemoteID = "fb";
  fallback.Size = 7;
  platform::Response resp;
  resp.headers.Add("X-Brindlecove-Content-Hash", "hh");
  // Body size 0 keeps the fallback's size; a body ETag fills an empty field.
  Result got = ResultFromResponse(&resp, R"({"size":0,"etag":"e1","skipped":1})", fallback);
  EXPECT_EQ(got.RemoteID, "fb");
  EXPECT_EQ(got.Size, 7);
  EXPECT_EQ(got.ContentHash, "hh");
  EXPECT_EQ(got.MetadataETag, "e1");
  EXPECT_TRUE(got.UploadSkipped);

  // A body cut at 8192 bytes no longer parses: header values survive.
  std::string big = R"({"id":"body","pad":")" + std::string(9000, 'x') + R"("})";
  resp.headers.Add("X-Brindlecove-Remote-ID", "hdr");
  // Nothing comes from the truncated body, so the id header added just before supplies the id.
  EXPECT_EQ(ResultFromResponse(&resp, std::string_view(big).substr(0, 8192), Result{}).RemoteID, "hdr");
}

// Every row aims at 2024-05-01 10:00:00 UTC, which is 1714557600. 12:00+02:00 is the same instant,
// a null mtime_unix stops at 0, and 1.5 moves on to mtime.
TEST(ResultFromJSON, Times) {
  struct Case {
    const char* body;
    std::int64_t want;
  } cases[] = {
      {R"({"modified_at":"2024-05-01 10:00:00"})", 1714557600},
      {R"({"modified_at":"2024-05-01T12:00:00+02:00"})", 1714557600},
      {R"({"modified_at":"2024-05-01T10:00:00.987Z"})", 1714557600},
      {R"({"mtime":" 1714557600 "})", 1714557600},
      {R"({"mtime_unix":1714557600})", 1714557600},
      {R"({"mtime_unix":null,"mtime":5})", 0},
      {R"({"mtime_unix":1.5,"mtime":5})", 5},
      {R"({"modified":"2024-02-30 10:00:00","updated_at":"2024-05-01 10:00:00"})", 1714557600},
      {R"({"modified":"yesterday","lastModified":"2024-05-01T10:00:00Z"})", 1714557600},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultFromJSON(c.body).MTimeUnix, c.want) << c.body;
}

// Integer 1 and truthy strings are true. 0, null and false end the search. 1.0 moves on to the
// next alias.
TEST(ResultFromJSON, Bools) {
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"duplicate":1})", true},       {R"({"duplicate":0,"is_duplicate":true})", false},
      {R"({"duplicate":"on"})", true},    {R"({"duplicate":"nope","isDuplicate":"t"})", true},
      {R"({"duplicate":1.0,"isDuplicate":false})", false}, {R"({"duplicate":null,"is_duplicate":true})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultFromJSON(c.body).Duplicate, c.want) << c.body;
}

TEST(TruthyHeader, Table) {
  // Matching ignores case and surrounding blanks.
  for (const char* t : {"1", "t", "y", "on", "yes", "true", " TRUE ", "Yes"}) EXPECT_TRUE(TruthyHeader(t)) << t;
  for (const char* t : {"", "0", "2", "no", "false", "off", "yess"}) EXPECT_FALSE(TruthyHeader(t)) << t;
}

}  // namespace
}  // namespace brindlecove::upload
