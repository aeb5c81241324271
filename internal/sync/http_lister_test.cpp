/*
 * Tests drive HTTPLister against a fake transport that records each request and answers from a
 * queue or a handler, with a token fixture supplying the manager and an in-memory store. Each test
 * builds a Fixture, sets the preference flags, may store a cursor for a remote root, then calls
 * List and checks the request URLs and headers, the returned entries, the progress events and the
 * pending manifest state. CommitManifestState is checked only after a List, because it saves what
 * a successful listing left pending. The page fetch methods are also called directly to pin their
 * error texts.
 */
#include "internal/sync/http_lister.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/http_fake.hpp"
#include "internal/sync/remote_test_support.hpp"

namespace brindlecove::sync {
namespace {

using platform::FakeReply;
using platform::FakeTransport;
using platform::RecordedRequest;
using testing_support::TokenFixture;

// Every expected request URL starts with this, followed by "/api/files/list?" or
// "/api/files/changes?".
constexpr const char* kBase = "https://svc.test";

// One lister wired to the fake transport, the fixture's token manager and store, a fixed local
// root and a fake clock, so UpdatedUnix can be compared exactly.
struct Fixture {
  TokenFixture tokens;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  HTTPLister lister;
  std::vector<ListProgressEvent> events;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();

  Fixture() {
    lister.BaseURL = kBase;
    lister.API = platform::HttpClient(transport);
    lister.TokenManager = tokens.manager;
    lister.Store = tokens.store;
    lister.LocalRoot = "/home/u/Sync";
    lister.Clock = clock;
    // The callback captures this, so a Fixture must stay where it was built; a copy would still
    // append to the original's events.
    lister.OnProgress = [this](const ListProgressEvent& e) { events.push_back(e); };
  }
  testing_support::MemoryStore& store() { return *tokens.store; }
  // Stores a cursor keyed by local root and canonical remote root (for example "/R", not "R"),
  // with manifest version "v1", which the delta test expects to see carried through.
  void storeCursor(const std::string& root, std::string token, std::string tag) {
    store().manifests[{lister.LocalRoot, root}] =
        state::ManifestState{lister.LocalRoot, root, std::move(token), std::move(tag), "v1", 1};
  }
  // Request URLs in the order they were sent, used to check the fall-through sequence.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : transport->Requests()) out.push_back(r.url);
    return out;
  }
};

FakeReply jsonReply(int code, std::string body, std::map<std::string, std::string> headers = {}) {
  FakeReply r = FakeReply::Json(code, std::move(body));
  for (const auto& [k, v] : headers) r.headers.Set(k, v);
  return r;
}

// Folders get a trailing slash so a folder and a file at one path stay distinct; sorting makes
// checks independent of listing order.
std::vector<std::string> sortedPaths(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.IsDir ? e.Path + "/" : e.Path);
  std::sort(out.begin(), out.end());
  return out;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// With neither a manager nor a passed token, List fails before sending any request; a passed token
// is then used as the bearer directly.
TEST(HTTPLister, RequiresATokenSource) {
  Fixture f;
  f.lister.TokenManager.reset();
  auto got = f.lister.List(base::Context::Background(), "", "/");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "access token required for listing");
  EXPECT_EQ(f.transport->RequestCount(), 0u);

  // A plain token without a manager is sent as it is.
  f.transport->Enqueue(jsonReply(200, R"({"items":[{"path":"/a"}]})"));
  // Root "." is sent as "/", seen below as path=%2F; with no preference set, the first request is
  // a non-recursive listing of the root.
  auto ok = f.lister.List(base::Context::Background(), "plain-token", ".");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  RecordedRequest r = f.transport->LastRequest();
  EXPECT_EQ(r.headers.Get("Authorization"), "Bearer plain-token");
  EXPECT_EQ(r.headers.Get("Accept"), "application/json");
  EXPECT_TRUE(startsWith(r.url, std::string(kBase) + "/api/files/list?")) << r.url;
  EXPECT_NE(r.url.find("path=%2F&recursive=false"), std::string::npos) << r.url;
}

// Two recursive pages under root "R": the first is conditional on the stored tag, the second
// follows its next_cursor.
TEST(HTTPLister, RecursiveConditionalRequestAndCollectedValues) {
  Fixture f;
  f.lister.PreferRecursive = true;
  f.lister.ManifestETagEnabled = true;
  f.lister.UserAgent = "bc-test/1";
  // The stored tag has surrounding spaces; the request must carry it with the spaces trimmed but
  // the quotes kept.
  f.storeCursor("/R", "t-old", "  \"m-1\"  ");
  // The manifest version comes from this response header, "7", replacing the stored "v1".
  f.transport->Enqueue(jsonReply(200, R"({"items":[{"path":"/R/a"}],"next_cursor":"c2","manifest_etag":"A","sync_token":"s1"})",
                                 {{"X-Brindlecove-Manifest-Version", "7"}}));
  // This page names "/R/R/b", and the result is expected to hold it as "/R/b".
  f.transport->Enqueue(jsonReply(200, R"({"items":[{"path":"/R/R/b"}],"manifest_etag":"B","sync_token":"s2"})"));
  auto got = f.lister.List(base::Context::Background(), "", "R");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(sortedPaths(*got), (std::vector<std::string>{"/R/a", "/R/b"}));

  auto reqs = f.transport->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.Get("If-None-Match"), "\"m-1\"");  // trimmed stored tag
  EXPECT_FALSE(reqs[1].headers.Has("If-None-Match"));          // first request only
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].headers.Get("User-Agent"), "bc-test/1");
  EXPECT_NE(reqs[1].url.find("cursor=c2"), std::string::npos) << reqs[1].url;

  // The list keeps the first page's tag and the latest token.
  ASSERT_TRUE(f.lister.pendingManifestState().has_value());
  // The tag "A" is from the first page, while the token "s2" is the second page's, not the first
  // page's "s1".
  const auto& p = *f.lister.pendingManifestState();
  EXPECT_EQ(p.ManifestETag, "A");
  EXPECT_EQ(p.SyncToken, "s2");
  EXPECT_EQ(p.ManifestVersion, "7");
  EXPECT_EQ(p.RemoteRoot, "/R");
  EXPECT_EQ(p.UpdatedUnix, f.clock->NowUnix());

  // One event per page; after page two Entries is 2, the distinct paths so far.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].Path, "/R");
  EXPECT_EQ(f.events[0].Pages, 1);
  EXPECT_TRUE(f.events[0].HasMore);
  EXPECT_EQ(f.events[1].Entries, 2);
  EXPECT_FALSE(f.events[1].HasMore);

  // Commit saves once and clears the pending cursor.
  ASSERT_TRUE(f.lister.CommitManifestState(base::Context::Background()).has_value());
  // The second commit finds nothing pending and succeeds without writing, so the store counts one
  // save.
  ASSERT_TRUE(f.lister.CommitManifestState(base::Context::Background()).has_value());
  EXPECT_EQ(f.store().manifestSaves, 1);
  EXPECT_EQ(f.store().manifests.at({f.lister.LocalRoot, "/R"}).ManifestETag, "A");
}

// A 304 answer to the conditional recursive request rebuilds the listing from stored file states
// instead of the service.
TEST(HTTPLister, NotModifiedIsServedFromStoredStates) {
  Fixture f;
  f.lister.PreferRecursive = true;
  f.lister.ManifestETagEnabled = true;
  f.storeCursor("/", "t-1", "\"m-3\"");
  // Builds a file state whose local path is the fixture's local root plus the remote path, each
  // with size 5.
  auto fs = [](std::string remote, std::string status, std::string id, std::string hash, std::string etag) {
    state::FileState s;
    s.LocalPath = "/home/u/Sync" + remote;
    s.RemotePath = remote;
    s.Status = std::move(status);
    s.RemoteID = std::move(id);
    s.RemoteHash = std::move(hash);
    s.RemoteETag = std::move(etag);
    s.Size = 5;
    return s;
  };
  // Files without a remote id or a remote path are dropped. The kept files bring their parent
  // folders (/docs/, /docs/a/, /docs/dl/), but /new/ does not appear, because none of its files
  // survive.
  f.store().files = {
      fs("/docs/a/x.txt", "clean", "f1", "h1", "e1"),
      fs("/docs/b.txt", "remote_only", "", "", ""),        // no cloud identity: left out
      fs("/docs/c.txt", "remote_only", "f3", "", ""),      // cloud-only with an id: kept
      fs("/new/up.txt", "syncing", "", "localhash", ""),   // upload never reached the cloud
      fs("/new/failed.txt", "error", "", "localhash", ""), // failed upload
      fs("/docs/dl/part.txt", "error", "f7", "h7", "e7"),  // failed download keeps its cloud id
      fs("", "clean", "f8", "h8", "e8"),                   // no remote path
  };
  f.transport->Enqueue(jsonReply(304, ""));
  auto got = f.lister.List(base::Context::Background(), "", "/");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Six entries: three files and three synthesized folders, matching the single event's Entries of
  // 6 with Pages 0.
  EXPECT_EQ(sortedPaths(*got), (std::vector<std::string>{"/docs/", "/docs/a/", "/docs/a/x.txt", "/docs/c.txt",
                                                         "/docs/dl/", "/docs/dl/part.txt"}));
  auto x = std::find_if(got->begin(), got->end(), [](const RemoteEntry& e) { return e.Path == "/docs/a/x.txt"; });
  EXPECT_EQ(x->RemoteID, "f1");
  EXPECT_EQ(x->Hash, "h1");
  EXPECT_EQ(x->MetadataETag, "e1");
  EXPECT_EQ(x->Size, 5);
  EXPECT_EQ(f.transport->RequestCount(), 1u);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].Pages, 0);
  EXPECT_EQ(f.events[0].Entries, 6);
  // Serving from the store leaves no pending cursor, since nothing new was fetched.
  EXPECT_FALSE(f.lister.pendingManifestState().has_value());
}

// Each case fixes which steps are tried and in what order: change feed, then recursive listing,
// then folder walk.
TEST(HTTPLister, FallThroughAndCancellation) {
  struct Case {
    const char* name;
    bool delta, recursive, cursor, cancelOnRecursive;
    std::vector<FakeReply> replies;
    std::vector<std::string> wantPrefixes;  // request URL prefixes, in order
    std::string wantError;                  // "" for success
  };
  const std::string list = std::string(kBase) + "/api/files/list?";
  const std::string changes = std::string(kBase) + "/api/files/changes?";
  const std::string ok = R"({"items":[{"path":"/a"}],"sync_token":"t-2"})";
  // Cases: with no stored cursor the delta is skipped; failures fall through step by step; a 304
  // without a stored cursor goes to the walk; cancellation stops at the recursive step; when all
  // fail, the walk's error is returned.
  const Case cases[] = {
      {"delta without a cursor goes to recursive", true, true, false, false,
       {jsonReply(200, ok)}, {list}, ""},
      {"delta failure falls to recursive then walk", true, true, true, false,
       {jsonReply(500, "{}"), jsonReply(503, "{}"), jsonReply(200, ok)}, {changes, list, list}, ""},
      {"304 without a stored cursor walks", false, true, false, false,
       {jsonReply(304, ""), jsonReply(200, ok)}, {list, list}, ""},
      {"cancelled during recursive returns its error", false, true, false, true,
       {jsonReply(500, "{}")}, {list}, "context canceled"},
      {"walk failure is the error seen", true, true, true, false,
       {jsonReply(500, "{}"), jsonReply(500, "{}"), jsonReply(502, "{}")}, {changes, list, list},
       "list failed: 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.lister.PreferDelta = c.delta;
    f.lister.PreferRecursive = c.recursive;
    f.lister.ManifestETagEnabled = true;
    if (c.cursor) f.storeCursor("/", "t-1", "m");
    // The handler calls cancel while the recursive request is being served, before its reply is
    // returned.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    size_t next = 0;
    auto replies = c.replies;
    // A request beyond the listed replies gets an error, and also makes the URL count below differ
    // from the expected count.
    f.transport->SetHandler([&](const RecordedRequest& r) -> base::Result<FakeReply> {
      if (c.cancelOnRecursive && r.url.find("recursive=true") != std::string::npos) cancel();
      if (next >= replies.size()) return base::Fail("unexpected request " + r.url);
      return replies[next++];
    });
    auto got = f.lister.List(ctx, "", "/");
    auto urls = f.urls();
    ASSERT_EQ(urls.size(), c.wantPrefixes.size()) << c.name;
    for (size_t i = 0; i < urls.size(); ++i) EXPECT_TRUE(startsWith(urls[i], c.wantPrefixes[i])) << c.name << " " << urls[i];
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.wantError) << c.name;
    }
  }
}

// A delta from stored cursor t-5 applies a move, a delete, an update and a create to the listing
// rebuilt from stored clean files.
TEST(HTTPLister, DeltaAppliesChangesToTheStoredListing) {
  Fixture f;
  f.lister.PreferDelta = true;
  f.storeCursor("/", "t-5", "m-5");
  auto clean = [](std::string p, std::string id) {
    state::FileState s;
    s.LocalPath = "/home/u/Sync" + p;
    s.RemotePath = std::move(p);
    s.RemoteID = std::move(id);
    s.Status = "clean";
    return s;
  };
  f.store().files = {clean("/a.txt", "f1"), clean("/b.txt", "f2"), clean("/keep.txt", "f3")};
  // The first page names next_sync_token t-7, yet the second request still sends t-5; the final
  // token t-8 comes from the last body's sync_token.
  f.transport->Enqueue(jsonReply(200, R"({"changes":[
      {"op":"moved","path":"/moved/a.txt","old_path":"/a.txt","id":"f1"},
      {"op":"deleted","path":"/b.txt","deleted":true},
      {"op":"updated","path":"/keep.txt","old_path":"/keep.txt","id":"f3","size":9}
    ],"next_cursor":"c2","manifest_etag":"A","next_sync_token":"t-7"})"));
  f.transport->Enqueue(jsonReply(200, R"({"changes":[{"op":"created","path":"/c.txt","id":"f4"}],
      "manifest_etag":"B","sync_token":"t-8"})"));
  auto got = f.lister.List(base::Context::Background(), "", "/");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // No folder entries such as "/moved/" are expected here, unlike the listing served after a 304.
  EXPECT_EQ(sortedPaths(*got), (std::vector<std::string>{"/c.txt", "/keep.txt", "/moved/a.txt"}));
  auto keep = std::find_if(got->begin(), got->end(), [](const RemoteEntry& e) { return e.Path == "/keep.txt"; });
  EXPECT_EQ(keep->Size, 9);
  auto reqs = f.transport->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Every page repeats the stored token.
  for (const auto& r : reqs) EXPECT_NE(r.url.find("since=t-5&sync_token=t-5"), std::string::npos) << r.url;
  // The change feed keeps the latest tag; the body's token counts when no next token is named.
  ASSERT_TRUE(f.lister.pendingManifestState().has_value());
  // Unlike the recursive listing, the change feed keeps the last page's tag, "B"; the version
  // stays the stored "v1", since no header named one.
  EXPECT_EQ(f.lister.pendingManifestState()->ManifestETag, "B");
  EXPECT_EQ(f.lister.pendingManifestState()->SyncToken, "t-8");
  EXPECT_EQ(f.lister.pendingManifestState()->ManifestVersion, "v1");
  ASSERT_FALSE(f.events.empty());
  EXPECT_EQ(f.events[0].Path, "/ changes");
}

// Each case feeds one reply to a single page fetch and compares the exact error text.
TEST(HTTPLister, PageFetchErrors) {
  struct Case {
    const char* name;
    bool changes;
    FakeReply reply;
    std::string want;
  };
  // A list body without a file array reports its top-level keys and the body; a 304 on the change
  // feed is an ordinary status failure.
  const Case cases[] = {
      {"list status", false, jsonReply(403, R"({"error":"forbidden"})"), "list failed: 403 Forbidden"},
      {"list body", false, jsonReply(200, R"({"foo":1})"),
       R"(parse list response for /d: list response did not contain a file array; top-level keys=foo; body={"foo":1})"},
      {"change page 304", true, jsonReply(304, ""), "changes failed: 304 Not Modified"},
      {"change body", true, jsonReply(200, "[1]"), "parse changes response for /d: json: cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.transport->Enqueue(c.reply);
    std::string url = std::string(kBase) + "/x";
    std::string err = c.changes ? f.lister.fetchChangePage(base::Context::Background(), "", url, "/d").error().Text()
                                : f.lister.fetchListPage(base::Context::Background(), "", url, "/d", "").error().Text();
    EXPECT_EQ(err, c.want) << c.name;
  }
  // A 304 on a conditional list page is instead the not-modified sentinel, matched with base::Is
  // rather than by its text.
  Fixture f;
  f.transport->Enqueue(jsonReply(304, ""));
  auto nm = f.lister.fetchListPage(base::Context::Background(), "", std::string(kBase) + "/x", "/", "tag");
  ASSERT_FALSE(nm.has_value());
  EXPECT_TRUE(base::Is(nm.error(), ErrRemoteManifestNotModified()));
}

// Whichever of the queued reply or the handler answers, it holds two items against an announced
// total of five.
TEST(HTTPLister, ListingShortOfItsTotalLeavesNoCursor) {
  // A service that caps its pages below the limit and names no next page: the listing ends
  // after the first page. Its announced total shows the listing is incomplete.
  Fixture f;
  f.lister.PreferRecursive = true;
  f.transport->Enqueue(jsonReply(200, R"({"items":[{"path":"/a"},{"path":"/b"}],"total":5,"has_more":false,"sync_token":"t-9"})"));
  f.transport->SetHandler([](const RecordedRequest&) -> base::Result<FakeReply> {
    return jsonReply(200, R"({"items":[{"path":"/a"},{"path":"/b"}],"total":5,"sync_token":"t-9"})");
  });
  auto got = f.lister.List(base::Context::Background(), "", "/");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // List still succeeds, but a short listing leaves no cursor to commit.
  EXPECT_FALSE(f.lister.pendingManifestState().has_value());

  // The same listing with the total reached leaves its cursor.
  Fixture g;
  g.lister.PreferRecursive = true;
  g.transport->Enqueue(jsonReply(200, R"({"items":[{"path":"/a"},{"path":"/b"}],"total":2,"sync_token":"t-9"})"));
  ASSERT_TRUE(g.lister.List(base::Context::Background(), "", "/").has_value());
  ASSERT_TRUE(g.lister.pendingManifestState().has_value());
  EXPECT_EQ(g.lister.pendingManifestState()->SyncToken, "t-9");
}

// The keys include the "&" after the encoded path, so "%2F&" does not also match "%2Fa&" or
// "%2Fshared&".
TEST(HTTPLister, FolderWalk) {
  // Two listings both name /shared; it is listed once.
  std::map<std::string, std::string> pages = {
      {"%2F&", R"({"items":[{"path":"/a","type":"folder"},{"path":"/b","type":"folder"},{"path":"/top.txt"}]})"},
      {"%2Fa&", R"({"items":[{"path":"/a/x.txt"},{"path":"/shared","is_dir":true}]})"},
      {"%2Fb&", R"({"items":[{"path":"b/shared/","type":"directory"}]})"},
      {"%2Fshared&", R"({"items":[{"path":"/shared/deep.txt"}]})"},
  };
  Fixture f;
  // Any folder not in the map lists as empty, so the walk ends once every named folder has been
  // listed.
  f.transport->SetHandler([&](const RecordedRequest& r) -> base::Result<FakeReply> {
    for (const auto& [key, body] : pages) {
      if (r.url.find("path=" + key) != std::string::npos) return jsonReply(200, body);
    }
    return jsonReply(200, R"({"items":[]})");
  });
  auto got = f.lister.List(base::Context::Background(), "", "/");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The kinds "folder", is_dir and "directory" all mark folders; "b/shared/" under /b is expected
  // as "/b/shared/".
  EXPECT_EQ(sortedPaths(*got), (std::vector<std::string>{"/a/", "/a/x.txt", "/b/", "/b/shared/", "/shared/",
                                                         "/shared/deep.txt", "/top.txt"}));
  auto urls = f.urls();
  EXPECT_EQ(std::count_if(urls.begin(), urls.end(),
                          [](const std::string& u) { return u.find("path=%2Fshared&") != std::string::npos; }),
            1);
  // The walk, like a listing served from the store, leaves no pending cursor.
  EXPECT_FALSE(f.lister.pendingManifestState().has_value());

  Fixture g;
  // A root holding two subfolders exceeds a limit of one, while a root with only a file fits it,
  // as h shows.
  g.lister.MaxDirs = 1;
  g.transport->SetHandler([&](const RecordedRequest& r) -> base::Result<FakeReply> {
    if (r.url.find("path=%2F&") != std::string::npos) return jsonReply(200, pages["%2F&"]);
    return jsonReply(200, R"({"items":[]})");
  });
  auto limited = g.lister.List(base::Context::Background(), "", "/");
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().Text(), "remote listing exceeded directory limit 1");

  Fixture h;
  h.lister.MaxDirs = 1;
  h.transport->Enqueue(jsonReply(200, R"({"items":[{"path":"/only.txt"}]})"));
  EXPECT_TRUE(h.lister.List(base::Context::Background(), "", "/").has_value());
}

// Runs once for the recursive listing and once for the walk; both must keep the single decoded
// form.
TEST(HTTPLister, ServicePathsAreDecodedOnce) {
  // "%25" from the service is a literal "%" in the name; it must not be decoded again later.
  for (bool recursive : {true, false}) {
    Fixture f;
    f.lister.PreferRecursive = recursive;
    f.transport->SetHandler([](const RecordedRequest& r) -> base::Result<FakeReply> {
      if (r.url.find("path=%2F&") == std::string::npos) return jsonReply(200, R"({"items":[]})");
      // "%25" becomes "%" and "%2520" becomes "%20", so the expected names are "/100%41.txt" and
      // the folder "/d%20x/".
      return jsonReply(200, R"({"items":[{"path":"/100%2541.txt"},{"path":"/d%2520x","type":"folder"}]})");
    });
    auto got = f.lister.List(base::Context::Background(), "", "/");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(sortedPaths(*got), (std::vector<std::string>{"/100%41.txt", "/d%20x/"})) << recursive;
  }
  // A stored path keeps its name in the cached listing.
  Fixture f;
  f.lister.PreferRecursive = true;
  f.lister.ManifestETagEnabled = true;
  // The stored path is returned exactly as stored after a 304, with no decoding of "%20".
  f.storeCursor("/", "t", "m");
  state::FileState s;
  s.RemotePath = "/a%20b.txt";
  s.RemoteID = "f1";
  s.Status = "clean";
  f.store().files = {s};
  f.transport->Enqueue(jsonReply(304, ""));
  auto cached = f.lister.List(base::Context::Background(), "", "/");
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  EXPECT_EQ(sortedPaths(*cached), (std::vector<std::string>{"/a%20b.txt"}));
}

// A failed save returns the store's error, and the pending cursor is still dropped: the next
// commit succeeds, and no save is ever counted.
TEST(HTTPLister, CommitFailureIsReturnedOnce) {
  Fixture f;
  f.lister.PreferRecursive = true;
  // An empty listing with a sync token still leaves a cursor pending.
  f.transport->Enqueue(jsonReply(200, R"({"items":[],"sync_token":"t-1"})"));
  ASSERT_TRUE(f.lister.List(base::Context::Background(), "", "/").has_value());
  f.store().saveManifestError = base::Error::New("disk full");
  auto st = f.lister.CommitManifestState(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "disk full");
  EXPECT_TRUE(f.lister.CommitManifestState(base::Context::Background()).has_value());
  EXPECT_EQ(f.store().manifestSaves, 0);
}

}  // namespace
}  // namespace brindlecove::sync
