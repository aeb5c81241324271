/*
 * Tests for the reply reader, run on JSON bodies written inline as strings. Each test is a table
 * of named cases passed through one public entry point: parseRemoteListPage,
 * parseRemoteChangePage, parseFileOperationEntry or normalizeUnixSeconds. The result is compared
 * against an expected value built by a small lambda or helper. The shape and entryOf helpers
 * reduce a parsed list page to something a single EXPECT_EQ can check. Entry-field tests therefore
 * go through the full list-page path rather than calling the reader building blocks directly.
 */
#include "internal/sync/reply_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlecove::sync {
namespace {

// "path:d" for folders, "path" for files, in item order.
std::vector<std::string> shape(const remoteListPage& p) {
  std::vector<std::string> out;
  // Appending ":d" lets one string vector check both the path and the directory flag. A wrong
  // IsDir then shows up as a mismatched string in the expected list.
  for (const auto& e : p.Entries) out.push_back(e.IsDir ? e.Path + ":d" : e.Path);
  return out;
}

TEST(ParseRemoteListPage, FindsItemsInEveryShape) {
  struct Case {
    const char* name;
    std::string body;
    std::string folder;
    std::vector<std::string> want;
  };
  // Output order follows the reader's key order, not the body's. In "several arrays contribute"
  // the body lists entries first, yet items comes first. A folders item with its own "type":"file"
  // stays a file. A repeated root is undone more than once: "/A/A/A/c" under "/A" gives "/A/c".
  // parent_path builds an absolute path ignoring the folder, while a bare filename lands under it.
  const Case cases[] = {
      {"bare empty array", "[]", "/", {}},
      {"bare array", R"([{"path":"/a.txt"},{"path":"/d","type":"folder"}])", "/", {"/a.txt", "/d:d"}},
      {"empty items", R"({"items":[]})", "/", {}},
      {"null data counts as found", R"({"data":null,"next_cursor":"x"})", "/", {}},
      {"data envelope", R"({"data":{"items":[{"path":"/x"}]}})", "/", {"/x"}},
      {"response.result.files",
       R"({"response":{"result":{"files":[{"path":"/r"}]}}})", "/", {"/r"}},
      {"files then folders",
       R"({"folders":[{"path":"/f"},{"path":"/g","type":"file"}],"files":[{"path":"/a"}]})", "/",
       {"/a", "/f:d", "/g"}},
      {"folders inside a wrapper are marked",
       R"({"directories":{"items":[{"path":"/deep"}]}})", "/", {"/deep:d"}},
      {"several arrays contribute in key order",
       R"({"entries":[{"path":"/e"}],"items":[{"path":"/i"}],"children":[{"path":"/c"}]})", "/",
       {"/i", "/e", "/c"}},
      {"camelCase and name+parent",
       R"({"documents":[{"name":"n.txt","parent_path":"docs/sub"},{"filename":"root.txt"}]})",
       "/base", {"/docs/sub/n.txt", "/base/root.txt"}},
      {"repeated listed folder undone",
       R"({"items":[{"path":"/A/A/b.txt"},{"path":"/A/A"},{"path":"/A/A/A/c"}]})", "/A",
       {"/A/b.txt", "/A", "/A/c"}},
      {"items without a usable path are dropped",
       R"({"items":[{"size":3},{"path":""},{"path":"  "},{"path":"/ok"}]})", "/", {"/ok"}},
      {"empty path falls back to name", R"({"items":[{"path":"","name":"x"}]})", "/p", {"/p/x"}},
      {"percent-escaped path from the service",
       R"({"items":[{"path":"/a%20b.txt"},{"path":"docs\\w.txt"}]})", "/", {"/a b.txt", "/docs/w.txt"}},
  };
  for (const auto& c : cases) {
    auto page = parseRemoteListPage(c.body, c.folder);
    // ASSERT inside the loop ends the whole test at the first unparsable case. The streamed name
    // tells which case it was.
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().Text();
    EXPECT_EQ(shape(*page), c.want) << c.name;
  }
}

TEST(ParseRemoteListPage, Rejections) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantSubstr;
  };
  // The 400-character value pushes the body past the 300-character cut, so the expected text ends
  // in "...". The keys appear as zeta then alpha, so the expected "alpha,zeta" shows that the keys
  // are sorted.
  std::string longBody = R"({"zeta":")" + std::string(400, 'q') + R"(","alpha":1})";
  // The "not JSON" case uses an empty substring, which find matches at position 0, so that case
  // checks only that parsing fails. The nine-level case pairs with the eight-level success below
  // to pin the search depth between the two.
  const Case cases[] = {
      {"no array names the keys", R"({"foo":1})",
       R"(list response did not contain a file array; top-level keys=foo; body={"foo":1})"},
      {"keys sorted and body cut", longBody,
       "top-level keys=alpha,zeta; body=" + longBody.substr(0, 300) + "..."},
      {"array of scalars", "[1,2]", "cannot unmarshal array"},
      {"not JSON", "<html>", ""},
      {"nine levels deep is not searched",
       R"({"data":{"data":{"data":{"data":{"data":{"data":{"data":{"data":{"data":{"items":[]}}}}}}}}}})",
       "did not contain a file array"},
      {"items holding a string", R"({"items":"none"})", "did not contain a file array"},
  };
  for (const auto& c : cases) {
    auto page = parseRemoteListPage(c.body, "/");
    ASSERT_FALSE(page.has_value()) << c.name;
    // find returns npos only when the substring is absent, so a changed message wording fails
    // here, while a rejection that should not have happened fails at the ASSERT above.
    EXPECT_NE(page.error().Text().find(c.wantSubstr), std::string::npos)
        << c.name << ": " << page.error().Text();
  }
  // Eight levels below the top is still searched.
  auto ok = parseRemoteListPage(
      R"({"data":{"data":{"data":{"data":{"data":{"data":{"data":{"data":{"items":[{"path":"/x"}]}}}}}}}}})",
      "/");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(shape(*ok), std::vector<std::string>{"/x"});
}

// Wraps one item in a bare array, so a single object goes through the list-page path with no
// envelope.
RemoteEntry entryOf(const std::string& item, const std::string& root = "/") {
  auto page = parseRemoteListPage("[" + item + "]", root);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function returning a value. On
  // failure a default entry is returned, and the caller's comparison reports the difference
  // instead of dereferencing an empty page.
  EXPECT_TRUE(page.has_value()) << item;
  if (!page || page->Entries.empty()) return {};
  return page->Entries.front();
}

TEST(RemoteEntryFromRaw, FieldAliasesAndCoercions) {
  struct Case {
    const char* name;
    std::string item;
    RemoteEntry want;
  };
  // Every case item has path "/f", so the expected entry starts from that path and fill sets only
  // the fields expected to differ from their defaults.
  auto e = [](auto fill) {
    RemoteEntry r;
    r.Path = "/f";
    fill(r);
    return r;
  };
  // In the camel-case item, fileId "no" comes first in the body, but RemoteID is "r2" from
  // file_id, so the reader's name order wins over body order. previewHeight 4.9 truncates to 4.
  // "READY" still sets PreviewAvailable. A null remote_id stops the search before id; a numeric id
  // is passed over for uuid. Sizes that do not fit int64, or unparsable text, fall through to the
  // next name or leave 0.
  const Case cases[] = {
      {"snake case full item",
       R"({"path":"/f","remote_id":"r1","size":10,"mtime_unix":1700000000,"content_hash":"h",
           "metadata_etag":"m","media_type":"text/plain","preview_status":"ready",
           "preview_etag":"pe","preview_mime":"image/png","preview_width":64,"preview_height":48})",
       e([](RemoteEntry& r) {
         r.RemoteID = "r1"; r.Size = 10; r.MTimeUnix = 1700000000; r.Hash = "h";
         r.MetadataETag = "m"; r.MediaType = "text/plain"; r.PreviewStatus = "ready";
         r.PreviewAvailable = true; r.PreviewETag = "pe"; r.PreviewMIME = "image/png";
         r.PreviewWidth = 64; r.PreviewHeight = 48;
       })},
      {"camel case item",
       R"({"remote_path":"/f","fileId":"no","file_id":"r2","contentLength":"7","lastModified":"2024-05-01T10:00:00Z",
           "contentHash":"h2","metadataETag":"m2","mediaType":"a/b","previewStatus":"READY",
           "previewETag":"p","previewMime":"i/j","previewWidth":"3","previewHeight":4.9})",
       e([](RemoteEntry& r) {
         r.RemoteID = "r2"; r.Size = 7; r.MTimeUnix = 1714557600; r.Hash = "h2";
         r.MetadataETag = "m2"; r.MediaType = "a/b"; r.PreviewStatus = "READY";
         r.PreviewAvailable = true; r.PreviewETag = "p"; r.PreviewMIME = "i/j";
         r.PreviewWidth = 3; r.PreviewHeight = 4;
       })},
      {"numbers as text and fractions", R"({"path":"/f","size":" 42 "})",
       e([](RemoteEntry& r) { r.Size = 42; })},
      {"fraction truncates", R"({"path":"/f","bytes":4.9})", e([](RemoteEntry& r) { r.Size = 4; })},
      {"numeric id is skipped", R"({"path":"/f","id":17,"uuid":"u-1"})",
       e([](RemoteEntry& r) { r.RemoteID = "u-1"; })},
      {"null id stops the search", R"({"path":"/f","remote_id":null,"id":"x"})",
       e([](RemoteEntry&) {})},
      {"etag stands in for hash and tag", R"({"path":"/f","etag":"\"e1\""})",
       e([](RemoteEntry& r) { r.Hash = "\"e1\""; r.MetadataETag = "\"e1\""; })},
      {"preview flag null is false", R"({"path":"/f","preview_available":null,"preview_status":"ready"})",
       e([](RemoteEntry& r) { r.PreviewStatus = "ready"; })},
      {"preview flag as text", R"({"path":"/f","has_preview":"yes"})",
       e([](RemoteEntry& r) { r.PreviewAvailable = true; })},
      {"size out of range is ignored", R"({"path":"/f","size":1e300,"bytes":5})",
       e([](RemoteEntry& r) { r.Size = 5; })},
      {"size beyond int64 is ignored", R"({"path":"/f","size":18446744073709551615,"bytes":-1e400})",
       e([](RemoteEntry&) {})},
      {"size as unparsable text tries the next", R"({"path":"/f","size":"12abc","filesize":"9"})",
       e([](RemoteEntry& r) { r.Size = 9; })},
  };
  for (const auto& c : cases) {
    // Compares whole entries, so any field the reader sets unexpectedly also fails the case.
    EXPECT_EQ(entryOf(c.item), c.want) << c.name;
  }
}

TEST(RemoteEntryFromRaw, TimeForms) {
  struct Case {
    const char* name;
    std::string item;
    std::int64_t want;
  };
  // Each larger unit is cut to whole seconds: 1700000000123 milliseconds gives 1700000000.
  // "12:00:00+02:00" equals "10:00:00Z", both 1714557600. Null stops the search, leaving 0.
  // Unparsable text and objects move on to the next name. Zero and negative values are kept as
  // they are.
  const Case cases[] = {
      {"seconds", R"({"mtime":1700000000})", 1700000000},
      {"milliseconds", R"({"modified":1700000000123})", 1700000000},
      {"microseconds", R"({"modified":1700000000123456})", 1700000000},
      {"nanoseconds", R"({"modified":1700000000123456789})", 1700000000},
      {"seconds as text", R"({"modified":" 1700000000 "})", 1700000000},
      {"milliseconds as text", R"({"modified":"1700000000123"})", 1700000000},
      {"float seconds", R"({"modified":1700000000.9})", 1700000000},
      {"rfc3339 with offset", R"({"modified_at":"2024-05-01T12:00:00+02:00"})", 1714557600},
      {"rfc3339 with fraction", R"({"updated_at":"2024-05-01T10:00:00.123456Z"})", 1714557600},
      {"blank separated utc", R"({"last_modified":"2024-05-01 10:00:00"})", 1714557600},
      {"garbage text tries the next member", R"({"mtime":"yesterday","modified":1700000000})", 1700000000},
      {"null stops", R"({"mtime_unix":null,"mtime":5})", 0},
      {"zero stays", R"({"mtime":0})", 0},
      {"negative stays", R"({"mtime":-5})", -5},
      {"object is skipped", R"({"mtime":{"s":1},"lastModified":"2024-05-01T10:00:00Z"})", 1714557600},
  };
  for (const auto& c : cases) {
    std::string item = c.item;
    // Inserts a path after the opening brace. Without it the item has no usable path and is
    // dropped, and MTimeUnix would read 0 from the default entry regardless of the time.
    item.insert(1, R"("path":"/t",)");
    EXPECT_EQ(entryOf(item).MTimeUnix, c.want) << c.name;
  }
}

TEST(IsRemoteDirectory, Precedence) {
  struct Case {
    const char* item;
    bool want;
  };
  // An explicit flag beats a type: is_dir false and folder "no" both override type "folder". An
  // unparsable flag ("maybe") defers to type. An object under folder counts as a directory. type
  // "file" beats a directory MIME type, which decides only when nothing else does. With no hint
  // the entry is a file, except for the root path "/".
  const Case cases[] = {
      {R"({"path":"/x","is_dir":false,"type":"folder"})", false},
      {R"({"path":"/x","is_folder":"yes"})", true},
      {R"({"path":"/x","directory":"maybe","type":"dir"})", true},
      {R"({"path":"/x","folder":{}})", true},
      {R"({"path":"/x","folder":"no","type":"folder"})", false},
      {R"({"path":"/x","kind":"Directory"})", true},
      {R"({"path":"/x","type":"file","mime_type":"inode/directory"})", false},
      {R"({"path":"/x","content_type":"inode/directory"})", true},
      {R"({"path":"/x"})", false},
      {R"({"path":"/"})", true},  // of canonical paths only the root ends in "/"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryOf(c.item).IsDir, c.want) << c.item;
  }
  // The root keeps its single slash instead of being trimmed to empty.
  EXPECT_TRUE(entryOf(R"({"path":"/"})").Path == "/");
}

TEST(ParseRemoteListPage, PagingFields) {
  struct Case {
    const char* name;
    std::string body;
    remoteListPage want;
  };
  // Starts from a default page, so each fill states only the paging values the case expects to be
  // set.
  auto p = [](auto fill) {
    remoteListPage r;
    fill(r);
    return r;
  };
  // Any next value forces HasMore, even against "hasMore":false, as in the nested pagination case.
  // Numbers become text: nextPage 3 gives "3". A negative total stays unknown; zero is known.
  // nextSyncToken fills SyncToken on a list page. An empty top-level cursor falls through to the
  // one inside paging.
  const Case cases[] = {
      {"bare array has none", R"([{"path":"/a"}])", p([](remoteListPage&) {})},
      {"cursor forces more", R"({"items":[],"next_cursor":"c2"})",
       p([](remoteListPage& r) { r.NextCursor = "c2"; r.HasMore = true; })},
      {"nested pagination camel case",
       R"({"data":{"items":[]},"pagination":{"nextPage":3,"hasMore":false,"totalCount":"12"}})",
       p([](remoteListPage& r) { r.NextPage = "3"; r.HasMore = true; r.Total = 12; r.TotalKnown = true; })},
      {"meta offset and link", R"({"files":[],"meta":{"next_offset":" 20 ","next":"/api/files/list?p=2"}})",
       p([](remoteListPage& r) { r.NextOffset = "20"; r.NextURL = "/api/files/list?p=2"; r.HasMore = true; })},
      {"has_more as text", R"({"items":[],"has_more":"yes"})", p([](remoteListPage& r) { r.HasMore = true; })},
      {"negative total unknown", R"({"items":[],"total":-1})", p([](remoteListPage&) {})},
      {"zero total known", R"({"items":[],"total":0})", p([](remoteListPage& r) { r.TotalKnown = true; })},
      {"manifest values",
       R"({"items":[],"manifestETag":"t1","syncToken":"s1","manifest_version":7})",
       p([](remoteListPage& r) { r.ManifestETag = "t1"; r.SyncToken = "s1"; r.ManifestVersion = "7"; })},
      {"next sync token counts on a list page", R"({"items":[],"nextSyncToken":"s2","version":"v"})",
       p([](remoteListPage& r) { r.SyncToken = "s2"; r.ManifestVersion = "v"; })},
      {"empty top value falls through to wrapper",
       R"({"items":[],"next_cursor":"","paging":{"next_cursor":"deep"}})",
       p([](remoteListPage& r) { r.NextCursor = "deep"; r.HasMore = true; })},
  };
  for (const auto& c : cases) {
    auto got = parseRemoteListPage(c.body, "/");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    // Only the paging and manifest fields are compared here; entries are covered by the tests
    // above.
    EXPECT_EQ(got->NextURL, c.want.NextURL) << c.name;
    EXPECT_EQ(got->NextCursor, c.want.NextCursor) << c.name;
    EXPECT_EQ(got->NextPage, c.want.NextPage) << c.name;
    EXPECT_EQ(got->NextOffset, c.want.NextOffset) << c.name;
    EXPECT_EQ(got->HasMore, c.want.HasMore) << c.name;
    EXPECT_EQ(got->Total, c.want.Total) << c.name;
    EXPECT_EQ(got->TotalKnown, c.want.TotalKnown) << c.name;
    EXPECT_EQ(got->ManifestETag, c.want.ManifestETag) << c.name;
    EXPECT_EQ(got->SyncToken, c.want.SyncToken) << c.name;
    EXPECT_EQ(got->ManifestVersion, c.want.ManifestVersion) << c.name;
  }
}

TEST(ParseRemoteChangePage, ChangeItems) {
  auto page = parseRemoteChangePage(R"({"changes":[
      {"path":"/b","old_path":"/a","op":"move"},
      {"path":"/gone","op":"remove"},
      {"path":"/kept","deleted":false,"op":"delete"},
      {"oldPath":"/old-only","action":"Deleted "},
      {"size":4},
      {"path":"/R/R/x","tombstone":"true"}
    ],"next_sync_token":"n2","sync_token":"s1","manifest_etag":"e","manifestVersion":3})",
                                    "/R");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  struct Want {
    std::string path, old, op;
    bool deleted;
  };
  // Six items give five changes because {"size":4} has no path. "deleted":false outweighs op
  // "delete". An item with only oldPath takes it as its path as well, and the action "Deleted " is
  // trimmed and lower-cased. The string "true" in tombstone marks deletion. "/R/R/x" under "/R"
  // collapses to "/R/x".
  const std::vector<Want> want = {
      {"/b", "/a", "move", false},
      {"/gone", "", "remove", true},
      {"/kept", "", "delete", false},
      {"/old-only", "/old-only", "deleted", true},
      {"/R/x", "", "", true},
  };
  // Sizes are checked with ASSERT before indexing, so a short list cannot read past the end of
  // Changes.
  ASSERT_EQ(page->Changes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(page->Changes[i].Entry.Path, want[i].path) << i;
    EXPECT_EQ(page->Changes[i].OldPath, want[i].old) << i;
    EXPECT_EQ(page->Changes[i].Operation, want[i].op) << i;
    EXPECT_EQ(page->Changes[i].Deleted, want[i].deleted) << i;
  }
  EXPECT_EQ(page->NextSyncToken, "n2");
  EXPECT_EQ(page->SyncToken, "s1");
  EXPECT_EQ(page->ManifestETag, "e");
  EXPECT_EQ(page->ManifestVersion, "3");

  // A files array satisfies a listing but not a change feed, and the error names the changes array
  // instead.
  auto none = parseRemoteChangePage(R"({"files":[]})", "/");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            R"(changes response did not contain a changes array; top-level keys=files; body={"files":[]})");
}

TEST(ParseFileOperationEntry, Shapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string fallback;
    RemoteEntry want;
    bool ok;
  };
  auto e = [](std::string id, std::string path, bool dir, std::string etag = "") {
    RemoteEntry r;
    r.RemoteID = std::move(id);
    r.Path = std::move(path);
    r.IsDir = dir;
    r.MetadataETag = std::move(etag);
    return r;
  };
  // The inner file object wins over the outer id. The fallback path gets a leading slash but no
  // percent decoding, unlike listed paths. Only one wrapper level is opened, so data.file yields
  // no path and the fallback is used. A bare array is refused.
  const Case cases[] = {
      {"wrapped in file", R"({"file":{"id":"f1","path":"/n.txt","metadata_etag":"m"},"id":"outer"})",
       "/fb", e("f1", "/n.txt", false, "m"), true},
      {"no path takes the fallback undecoded", R"({"id":"f2"})", "docs/a%20b.txt",
       e("f2", "/docs/a%20b.txt", false), true},
      {"folder wrapper", R"({"folder":{"path":"x/y","type":"folder"}})", "/fb", e("", "/x/y", true), true},
      {"only one level unwrapped", R"({"data":{"file":{"path":"/inner"}}})", "/fb", e("", "/fb", false), true},
      {"array is refused", R"([{"path":"/a"}])", "/fb", {}, false},
      {"garbage", "not json", "/fb", {}, false},
  };
  for (const auto& c : cases) {
    auto got = parseFileOperationEntry(c.body, c.fallback);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // Values are compared only when both sides expect success, since a failed result holds no
    // entry.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ReplyReader, HostileInputIsHandled) {
  // One bad byte in a name keeps the page; the byte reads as U+FFFD.
  auto page = parseRemoteListPage("{\"items\":[{\"path\":\"/bad\xff.txt\"},{\"path\":\"/ok\"}],"
                                  "\"k\xfe\":1}",
                                  "/");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_EQ(page->Entries.size(), 2u);
  // The UTF-8 bytes EF BF BD encode U+FFFD. The bad byte in the key "k\xfe" must not fail the page
  // either.
  EXPECT_EQ(page->Entries[0].Path, "/bad\xEF\xBF\xBD.txt");

  // Deep nesting fails cleanly instead of exhausting the stack.
  std::string deep(100000, '[');
  // A hundred thousand opening brackets must yield an error rather than a crash.
  EXPECT_FALSE(parseRemoteListPage(deep, "/").has_value());
  std::string deepObj;
  for (int i = 0; i < 5000; ++i) deepObj += R"({"data":)";
  deepObj += "1";
  for (int i = 0; i < 5000; ++i) deepObj += "}";
  EXPECT_FALSE(parseRemoteListPage(deepObj, "/").has_value());

  // Nesting the parser accepts is searched only within the limits.
  std::string wrapped;
  // A hundred meta wrappers parse fine, but the total inside lies beyond the search depth, so
  // TotalKnown stays false.
  for (int i = 0; i < 100; ++i) wrapped += R"({"meta":)";
  wrapped += R"({"total":5})";
  for (int i = 0; i < 100; ++i) wrapped += "}";
  std::string body = R"({"items":[],"meta":)" + wrapped + "}";
  auto p2 = parseRemoteListPage(body, "/");
  ASSERT_TRUE(p2.has_value()) << p2.error().Text();
  EXPECT_FALSE(p2->TotalKnown);

  // Out-of-range numbers in every numeric slot.
  auto p3 = parseRemoteListPage(
      R"({"items":[{"path":"/n","size":-1e300,"mtime":1e30,"preview_width":9.3e18}],
          "total":1e400,"next_page":1e300,"manifest_version":-9.2e18})",
      "/");
  ASSERT_TRUE(p3.has_value()) << p3.error().Text();
  EXPECT_EQ(p3->Entries[0].Size, 0);
  EXPECT_EQ(p3->Entries[0].MTimeUnix, 0);
  EXPECT_EQ(p3->Entries[0].PreviewWidth, 0);
  EXPECT_FALSE(p3->TotalKnown);
  // The reader's formatting of 1e300 is not pinned exactly, only that the text starts with its
  // leading digits. manifest_version -9.2e18 fits int64, so it comes back as an exact integer
  // string.
  EXPECT_EQ(p3->NextPage.substr(0, 4), "1000");
  EXPECT_EQ(p3->ManifestVersion, "-9200000000000000000");
}

TEST(NormalizeUnixSeconds, Boundaries) {
  struct Case {
    std::int64_t in, want;
  };
  // The thresholds: values up to 1e11 are seconds. Above that, up to 1e14, they are divided by
  // 1000; so 1e11+1 gives 1e8 while 1e14 gives 1e11. Up to 1e17 the divisor is 1e6, and beyond it
  // 1e9, so 1e17+1 gives 1e8. Negative values pass through unchanged.
  const Case cases[] = {
      {0, 0},
      {-1, -1},
      {100000000000LL, 100000000000LL},
      {100000000001LL, 100000000},
      {100000000000000LL, 100000000000},
      {100000000000001LL, 100000000},
      {100000000000000000LL, 100000000000},
      {100000000000000001LL, 100000000},
      {INT64_MAX, INT64_MAX / 1000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeUnixSeconds(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brindlecove::sync
