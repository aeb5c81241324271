/*
 * Tests the page helpers against fixed expectations: query building and base trimming, refusal of
 * next links that leave the service's origin, header precedence over body values, the page loop's
 * next-position and end rules, and EntryTable against a std::map model. The page-loop tests drive
 * runPageLoop through runScript, where a scripted page list answers each fetch, a std::set counts
 * distinct paths, and every fetched URL is recorded for comparison.
 */
#include "internal/sync/pages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace brindlecove::sync {
namespace {

TEST(PageURLs, QueryBuilding) {
  struct Case {
    const char* name;
    base::Result<std::string> got;
    std::string want;
  };
  const Case cases[] = {
      {"first list page", listEndpoint("https://svc.test/", "/", true, {}, 10000),
       "https://svc.test/api/files/list?envelope=true&include_dirs=true&limit=10000&path=%2F&recursive=true"},
      {"folder with blanks and non-ASCII, cursor",
       listEndpoint("https://svc.test//", "/My Docs/caf\xC3\xA9+&", false, {.Cursor = "a b/="}, 50),
       "https://svc.test/api/files/list?cursor=a+b%2F%3D&envelope=true&include_dirs=true&limit=50&"
       "path=%2FMy+Docs%2Fcaf%C3%A9%2B%26&recursive=false"},
      {"derived page and offset under a path prefix",
       listEndpoint("http://127.0.0.1:8080/base", "/d", true, {.Page = "2", .Offset = "10000"}, 10000),
       "http://127.0.0.1:8080/base/api/files/list?envelope=true&include_dirs=true&limit=10000&offset=10000&"
       "page=2&path=%2Fd&recursive=true"},
      {"changes repeat the token",
       changesEndpoint("https://svc.test", "/R", "t-5", {.Offset = "3"}, 10000),
       "https://svc.test/api/files/changes?limit=10000&offset=3&path=%2FR&since=t-5&sync_token=t-5"},
      {"relative link is used exactly",
       listEndpoint("https://svc.test/base/", "/", true, {.NextURL = "/api/files/list?after=x&z=1"}, 10),
       "https://svc.test/api/files/list?after=x&z=1"},
      {"relative link without a leading slash",
       changesEndpoint("https://svc.test/base", "/", "t", {.NextURL = "next?p=2"}, 10),
       "https://svc.test/next?p=2"},
      {"absolute link to the same origin",
       listEndpoint("https://svc.test", "/", true, {.NextURL = "https://SVC.test:443/p?c=2"}, 10),
       "https://SVC.test:443/p?c=2"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().Text();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

// Covers another host, another scheme, another port and a scheme-relative link, which resolves to
// another host.
TEST(PageURLs, LinksLeavingTheServiceAreRefused) {
  // Every page request carries the bearer token; it must not follow a link elsewhere.
  const std::string links[] = {
      "https://evil.test/api/files/list?cursor=2",
      "http://svc.test/api/files/list?cursor=2",   // scheme downgrade
      "https://svc.test:8443/api/files/list",      // other port
      "//evil.test/steal",                         // network-path reference
  };
  for (const auto& link : links) {
    auto got = listEndpoint("https://svc.test", "/", true, {.NextURL = link}, 10);
    // Each must fail in the origin check, not in parsing: the error text is matched.
    ASSERT_FALSE(got.has_value()) << link;
    EXPECT_NE(got.error().Text().find("leaves the service"), std::string::npos) << got.error().Text();
  }
  // A link that does not parse fails before the origin check, so only failure is asserted.
  EXPECT_FALSE(listEndpoint("https://svc.test", "/", true, {.NextURL = "http://[::1"}, 10).has_value());
}

TEST(PageHeaders, TakePrecedenceOverTheBody) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string tag, token, version;  // list page, after headers
    std::string changeNext;           // change page NextSyncToken, after headers
  };
  // Each case starts both pages from body values and lists the expected fields after the headers
  // are applied; a blank header value falls through like a missing one.
  const Case cases[] = {
      {"no headers keep the body", {}, "body-tag", "body-token", "body-ver", "body-next"},
      {"etag keeps its quotes", {{"ETag", "\"m-9\""}}, "\"m-9\"", "body-token", "body-ver", "body-next"},
      {"blank etag falls to the manifest header",
       {{"ETag", "  "}, {"X-Brindlecove-Manifest-ETag", "m-h"}}, "m-h", "body-token", "body-ver",
       "body-next"},
      {"sync token header", {{"X-Brindlecove-Sync-Token", "t-h"}}, "body-tag", "t-h", "body-ver", "t-h"},
      {"manifest token header", {{"X-Brindlecove-Manifest-Token", "t-m"}}, "body-tag", "t-m", "body-ver",
       "body-next"},
      {"next sync token wins on change pages",
       {{"X-Brindlecove-Sync-Token", "t-h"}, {"X-Brindlecove-Next-Sync-Token", "t-n"}}, "body-tag", "t-h",
       "body-ver", "t-n"},
      {"blank next token falls to the sync token header",
       {{"X-Brindlecove-Sync-Token", "t-h"}, {"x-brindlecove-next-sync-token", " "}}, "body-tag", "t-h",
       "body-ver", "t-h"},
      {"version header", {{"X-Brindlecove-Manifest-Version", "12"}}, "body-tag", "body-token", "12",
       "body-next"},
  };
  for (const auto& c : cases) {
    platform::Headers h;
    // The lowercase next-token header in one case is blank, so that case's result does not depend
    // on how names are matched.
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    remoteListPage lp;
    lp.ManifestETag = "body-tag";
    lp.SyncToken = "body-token";
    lp.ManifestVersion = "body-ver";
    applyListPageHeaders(h, &lp);
    EXPECT_EQ(lp.ManifestETag, c.tag) << c.name;
    EXPECT_EQ(lp.SyncToken, c.token) << c.name;
    EXPECT_EQ(lp.ManifestVersion, c.version) << c.name;

    remoteChangePage cp;
    cp.SyncToken = "body-token";
    cp.NextSyncToken = "body-next";
    cp.ManifestETag = "body-tag";
    cp.ManifestVersion = "body-ver";
    applyChangePageHeaders(h, &cp);
    // The manifest-token header sets a list page's token but not a change page's next token, which
    // reads only the two sync-token headers.
    EXPECT_EQ(cp.NextSyncToken, c.changeNext) << c.name;
    EXPECT_EQ(cp.SyncToken, "body-token") << c.name;  // change pages take the body's only
    EXPECT_EQ(cp.ManifestETag, c.tag) << c.name;
    EXPECT_EQ(cp.ManifestVersion, c.version) << c.name;
  }
}

// A scripted service for the page loop: page i yields steps[i] and adds its paths.
struct ScriptedPage {
  PageStep step;
  // Paths this page adds to the working set; repeats count once.
  std::vector<std::string> paths;
};

struct LoopRun {
  base::Status result;
  // Every URL passed to loop.page, including one whose fetch fails.
  std::vector<std::string> urls;
};

std::string cursorURL(const remotePageCursor& c) {
  if (!c.NextURL.empty()) return c.NextURL;
  // Without a link, all three fields appear even when empty, so the first request is
  // "cursor=&page=&offset=" and equal cursors give equal URLs for the repeat test.
  return "cursor=" + c.Cursor + "&page=" + c.Page + "&offset=" + c.Offset;
}

LoopRun runScript(const std::vector<ScriptedPage>& script, int limit, int maxPagesValue = 100) {
  LoopRun run;
  std::set<std::string> paths;
  PageLoop loop{
      .limit = limit,
      .maxPages = maxPagesValue,
      .limitFormat = "remote listing exceeded page limit %d at %s",
      .where = "/root",
      .url = [](const remotePageCursor& c) -> base::Result<std::string> { return cursorURL(c); },
      .page = [&](const std::string& url, int i) -> base::Result<PageStep> {
        // Recorded before the bounds check, so a failing request still shows in urls.
        run.urls.push_back(url);
        // Asking for a page past the script fails, which the failing-page case relies on.
        if (i >= static_cast<int>(script.size())) return base::Fail("no such page");
        for (const auto& p : script[static_cast<size_t>(i)].paths) paths.insert(p);
        return script[static_cast<size_t>(i)].step;
      },
      .size = [&] { return paths.size(); },
  };
  run.result = runPageLoop(loop);
  return run;
}

TEST(PageLoop, NextPositionAndEndRules) {
  struct Case {
    const char* name;
    std::vector<ScriptedPage> script;
    int maxPages;
    std::vector<std::string> wantURLs;
    std::string wantError;  // "" for a normal end
  };
  const std::string first = "cursor=&page=&offset=";
  // With limit 3, "full page" derives page 2 at offset 3 and ends when that page repeats its
  // paths; "has_more" derives offsets 2 then 4 and ends when page 3 adds nothing; the same "/n"
  // twice ends without a third fetch; named page and offset go on despite no new path; maxPages 1
  // fails before the second fetch.
  const Case cases[] = {
      {"cursor then a short page",
       {{{.NextCursor = "c2", .More = true, .Items = 2}, {"/a", "/b"}}, {{.Items = 1}, {"/c"}}},
       100, {first, "cursor=c2&page=&offset="}, ""},
      {"full page without paging fields derives page 2",
       {{{.Items = 3}, {"/a", "/b", "/c"}}, {{.Items = 3}, {"/a", "/b", "/c"}}},
       100, {first, "cursor=&page=2&offset=3"}, ""},
      {"has_more moves on by offset until no new path",
       {{{.More = true, .Items = 2}, {"/a", "/b"}},
        {{.More = true, .Items = 2}, {"/c", "/d"}},
        {{.More = true, .Items = 2}, {"/c", "/d"}}},
       100, {first, "cursor=&page=2&offset=2", "cursor=&page=3&offset=4"}, ""},
      {"same next link twice ends normally",
       {{{.NextURL = "/n", .More = true, .Items = 1}, {"/a"}},
        {{.NextURL = "/n", .More = true, .Items = 1}, {"/b"}}},
       100, {first, "/n"}, ""},
      {"named next position never ends on no new path",
       {{{.NextPage = "2", .More = true, .Items = 1}, {"/a"}},
        {{.NextOffset = "9", .More = true, .Items = 1}, {"/a"}},
        {{.Items = 0}, {}}},
       100, {first, "cursor=&page=2&offset=", "cursor=&page=&offset=9"}, ""},
      {"page limit reached while a next page is named",
       {{{.NextCursor = "c2", .More = true, .Items = 1}, {"/a"}}}, 1, {first},
       "remote listing exceeded page limit 1 at /root"},
      {"a failing page ends the loop", {{{.NextCursor = "c2", .More = true, .Items = 1}, {"/a"}}}, 100,
       {first, "cursor=c2&page=&offset="}, "no such page"},
  };
  for (const auto& c : cases) {
    LoopRun run = runScript(c.script, 3, c.maxPages);
    EXPECT_EQ(run.urls, c.wantURLs) << c.name;
    if (c.wantError.empty()) {
      EXPECT_TRUE(run.result.has_value()) << c.name << ": " << run.result.error().Text();
    } else {
      ASSERT_FALSE(run.result.has_value()) << c.name;
      EXPECT_EQ(run.result.error().Text(), c.wantError) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlecove::sync

namespace brindlecove::sync {
namespace {

TEST(EntryTable, ReplaceEraseAndTake) {
  auto entry = [](std::string path, std::string id) {
    RemoteEntry e;
    e.Path = std::move(path);
    e.RemoteID = std::move(id);
    return e;
  };
  EntryTable t;
  t.Reserve(2);  // grows past the reservation below, so positions must survive reallocation
  t.Put(entry("/a", "1"));
  t.Put(entry("/a-long-path-that-is-not-stored-inline/x.txt", "2"));
  t.Put(entry("/b", "3"));
  t.Put(entry("/a", "4"));  // replaces
  t.Erase("/b");
  // Erasing an absent path is a no-op and leaves the counts unchanged.
  t.Erase("/missing");
  // The path returns as a new entry at the end of the vector; the old one stays dead until Take.
  t.Put(entry("/b", "5"));  // back after an erase
  t.Put(entry("/c", "6"));
  t.Erase("/c");
  // /a, the long path and /b are live; the erased /c and the erased first /b are not counted.
  EXPECT_EQ(t.size(), 3u);
  std::vector<RemoteEntry> out = t.Take();
  std::map<std::string, std::string> got;
  for (const auto& e : out) got[e.Path] = e.RemoteID;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"/a", "4"}, {"/a-long-path-that-is-not-stored-inline/x.txt", "2"}, {"/b", "5"}}));
  // Three, not five: Take dropped the two dead entries.
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(t.Take().empty());
}

}  // namespace
}  // namespace brindlecove::sync

namespace brindlecove::sync {
namespace {

TEST(EntryTable, MatchesAMapModelThroughGrowthAndErasures) {
  EntryTable t;
  std::map<std::string, std::string> model;
  auto put = [&](const std::string& p, const std::string& id) {
    RemoteEntry e;
    e.Path = p;
    e.RemoteID = id;
    t.Put(std::move(e));
    model[p] = id;
  };
  for (int round = 0; round < 3; ++round) {
    // 3000 puts force several rehashes; from round 1 on, two thirds replace live entries and one
    // third brings back paths erased the round before.
    for (int i = 0; i < 3000; ++i) put("/r/" + std::to_string(i), std::to_string(round));
    // Each round erases a different third, i mod 3 equal to round, leaving 2000 live paths after
    // every round.
    for (int i = round; i < 3000; i += 3) {
      t.Erase("/r/" + std::to_string(i));
      model.erase("/r/" + std::to_string(i));
    }
    ASSERT_EQ(t.size(), model.size()) << round;
  }
  std::map<std::string, std::string> got;
  // The survivors are the paths with i mod 3 of 0 or 1, each carrying the last round's id "2".
  for (const auto& e : t.Take()) got[e.Path] = e.RemoteID;
  EXPECT_EQ(got, model);
}

}  // namespace
}  // namespace brindlecove::sync
