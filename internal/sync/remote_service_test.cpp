// The lister and the file operations against the fake service (in process on the host build,
// the standalone service under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/sync/http_file_ops.hpp"
#include "internal/sync/http_lister.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/remote_test_support.hpp"
#include "testing/fakeservice/harness.hpp"

namespace brindlecove::sync {
namespace {

using fakeservice::FakeServiceHarness;
using testing_support::TokenFixture;

const base::Context& bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

class RemoteService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = FakeServiceHarness::Start();
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    svc = std::move(*h);
    fakeservice::Settings s;
    s.authRequired = false;
    ASSERT_TRUE(svc->SetSettings(s).has_value());
  }

  void options(std::map<std::string, std::string> o) {
    fakeservice::Settings s;
    s.options = std::move(o);
    ASSERT_TRUE(svc->SetSettings(s).has_value());
  }

  void put(const std::string& path, const std::string& content = "x") {
    ASSERT_TRUE(svc->PutFile(path, content).has_value()) << path;
  }

  HTTPLister lister() {
    HTTPLister l;
    l.BaseURL = svc->BaseURL();
    l.TokenManager = tokens.manager;
    l.Store = tokens.store;
    l.LocalRoot = "/local";
    return l;
  }

  HTTPFileOperator fileOperator() {
    HTTPFileOperator o;
    o.BaseURL = svc->BaseURL();
    o.TokenManager = tokens.manager;
    return o;
  }

  // The service's tree under root as "path" and "path/" for folders.
  std::vector<std::string> tree(const std::string& root = "/") {
    auto t = svc->Tree();
    EXPECT_TRUE(t.has_value());
    std::vector<std::string> out;
    for (const auto& e : t.value_or(std::vector<fakeservice::TreeEntry>{})) {
      if (root != "/" && e.path.rfind(root + "/", 0) != 0) continue;
      out.push_back(e.isDir ? e.path + "/" : e.path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::map<std::string, fakeservice::TreeEntry> byPath() {
    std::map<std::string, fakeservice::TreeEntry> m;
    for (const auto& e : svc->Tree().value_or(std::vector<fakeservice::TreeEntry>{})) m[e.path] = e;
    return m;
  }

  // What the engine records after a pass: a clean state for every listed file.
  void recordFiles(const std::vector<RemoteEntry>& entries) {
    tokens.store->files.clear();
    for (const auto& e : entries) {
      if (e.IsDir) continue;
      state::FileState s;
      s.LocalPath = "/local" + e.Path;
      s.RemotePath = e.Path;
      s.RemoteID = e.RemoteID;
      s.RemoteHash = e.Hash;
      s.RemoteETag = e.MetadataETag;
      s.Size = e.Size;
      s.MTimeUnix = e.MTimeUnix;
      s.Status = "clean";
      tokens.store->files.push_back(s);
    }
    std::sort(tokens.store->files.begin(), tokens.store->files.end(),
              [](const auto& a, const auto& b) { return a.RemotePath < b.RemotePath; });
  }

  size_t requestsTo(const std::string& path) {
    auto reqs = svc->Requests();
    EXPECT_TRUE(reqs.has_value());
    return static_cast<size_t>(std::count_if(reqs->begin(), reqs->end(),
                                             [&](const auto& r) { return r.path == path; }));
  }

  std::unique_ptr<FakeServiceHarness> svc;
  TokenFixture tokens;
};

std::vector<std::string> shape(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.IsDir ? e.Path + "/" : e.Path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RemoteService, ListsEveryPagingFormAndShape) {
  for (int i = 0; i < 5; ++i) put("/docs/f" + std::to_string(i) + ".txt");
  put("/docs/sub/deep.bin", "yy");
  put("/top.txt");
  put("/other/z.txt");
  const auto want = tree();
  struct Case {
    std::string paging, shape, keys;
  };
  const Case cases[] = {
      {"cursor", "items", "snake"}, {"page", "data", "snake"},  {"offset", "split", "snake"},
      {"next", "items", "camel"},   {"has_more", "data", "camel"}, {"none", "bare", "snake"},
      {"none", "items", "camel"},
  };
  for (const auto& c : cases) {
    options({{"list.paging", c.paging}, {"list.shape", c.shape}, {"list.keys", c.keys}});
    for (bool recursive : {true, false}) {
      HTTPLister l = lister();
      l.PageLimit = 3;
      l.PreferRecursive = recursive;
      auto got = l.List(bg(), "", "/");
      std::string name = c.paging + "/" + c.shape + "/" + c.keys + (recursive ? " recursive" : " walk");
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Text();
      EXPECT_EQ(shape(*got), want) << name;
      auto f = std::find_if(got->begin(), got->end(), [](const RemoteEntry& e) { return e.Path == "/docs/sub/deep.bin"; });
      ASSERT_NE(f, got->end()) << name;
      auto t = byPath().at("/docs/sub/deep.bin");
      EXPECT_EQ(f->RemoteID, t.id) << name;
      EXPECT_EQ(f->Size, 2) << name;
      EXPECT_EQ(f->Hash, t.sha256) << name;
      EXPECT_EQ(f->MetadataETag, t.metadataEtag) << name;
      EXPECT_EQ(f->MTimeUnix, t.mtime) << name;
    }
  }
  // A subfolder as the root.
  options({});
  auto sub = lister().List(bg(), "", "docs\\");
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  EXPECT_EQ(shape(*sub), tree("/docs"));
}

TEST_F(RemoteService, FileAndFolderOperations) {
  put("/a/one.txt", "1");
  put("/a/two.txt", "2");
  HTTPFileOperator op = fileOperator();
  auto t = byPath();

  // Folder create, then a second create of the same folder is refused.
  auto made = op.CreateFolder(bg(), {.Path = "/b", .ClientOperationID = deterministicOperationID({"folder-create", "/b"})});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_TRUE(made->IsDir);
  EXPECT_EQ(made->Path, "/b");
  EXPECT_FALSE(made->RemoteID.empty());
  auto again = op.CreateFolder(bg(), {.Path = "/b"});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find("409 Conflict"), std::string::npos) << again.error().Text();

  // Move by id with the current version; a repeat with the same key is answered as before.
  const auto& one = t.at("/a/one.txt");
  MoveRequest mv{one.id, "/a/one.txt", "/b/one.txt", one.metadataEtag,
                 deterministicOperationID({"move", one.id, "/a/one.txt", "/b/one.txt", one.metadataEtag})};
  auto moved = op.Move(bg(), mv);
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  EXPECT_EQ(moved->Path, "/b/one.txt");
  EXPECT_EQ(moved->RemoteID, one.id);
  EXPECT_NE(moved->MetadataETag, one.metadataEtag);
  auto replayed = op.Move(bg(), mv);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().Text();
  EXPECT_EQ(replayed->Path, "/b/one.txt");

  // A delete whose version is stale leaves the newer cloud file in place.
  const auto& two = t.at("/a/two.txt");
  put("/a/two.txt", "edited elsewhere");
  auto stale = op.Delete(bg(), {two.id, "/a/two.txt", two.metadataEtag, "del-1"});
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::Is(stale.error(), ErrRemoteDeleteStale())) << stale.error().Text();
  EXPECT_EQ(svc->GetFile("/a/two.txt").value_or(""), "edited elsewhere");

  // With the current version it goes; deleting it again counts as already gone.
  auto current = byPath().at("/a/two.txt");
  EXPECT_TRUE(op.Delete(bg(), {current.id, "/a/two.txt", current.metadataEtag, "del-2"}).has_value());
  EXPECT_FALSE(byPath().contains("/a/two.txt"));
  EXPECT_TRUE(op.Delete(bg(), {current.id, "/a/two.txt", "", "del-3"}).has_value());

  // A placeholder id from an upload is not sent: the path names the file, so the delete really
  // happens instead of a 404 on the unknown id counting as done.
  put("/c/up.bin", "u");
  EXPECT_TRUE(op.Delete(bg(), {.RemoteID = "zip-stream", .Path = "/c/up.bin"}).has_value());
  EXPECT_FALSE(byPath().contains("/c/up.bin"));

  // Folder delete by path with a stale version, then with none.
  auto folderStale = op.DeleteFolder(bg(), {.Path = "/b", .IfMatch = "old"});
  ASSERT_FALSE(folderStale.has_value());
  EXPECT_TRUE(base::Is(folderStale.error(), ErrRemoteDeleteStale()));
  EXPECT_TRUE(op.DeleteFolder(bg(), {.Path = "/b"}).has_value());
  EXPECT_EQ(tree(), (std::vector<std::string>{"/a/", "/c/"}));
}

TEST_F(RemoteService, DeltaAndNotModifiedFollowTheChangeLog) {
  // One top-level folder, as a synced tree usually has (the listing keeps to its root segment).
  put("/top/a.txt");
  put("/top/d/b.txt");
  put("/top/d/e/c.txt");
  HTTPLister first = lister();
  first.PreferDelta = true;
  first.PreferRecursive = true;
  first.ManifestETagEnabled = true;
  auto listed = first.List(bg(), "", "/");
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(shape(*listed), tree());
  ASSERT_TRUE(first.pendingManifestState().has_value());
  ASSERT_TRUE(first.CommitManifestState(bg()).has_value());
  recordFiles(*listed);

  // Nothing changed: the delta answers from the stored states, folders included.
  ASSERT_TRUE(svc->ClearRequests().has_value());
  HTTPLister second = lister();
  second.PreferDelta = true;
  second.PreferRecursive = true;
  auto same = second.List(bg(), "", "/");
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_EQ(shape(*same), tree());
  EXPECT_EQ(requestsTo("/api/files/changes"), 1u);
  EXPECT_EQ(requestsTo("/api/files/list"), 0u);

  // Changes in the cloud reach the listing through the feed.
  put("/top/d/new.txt");
  ASSERT_TRUE(svc->DeleteFile("/top/a.txt").has_value());
  HTTPLister third = lister();
  third.PreferDelta = true;
  auto changed = third.List(bg(), "", "/");
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_EQ(shape(*changed), tree());
  ASSERT_TRUE(third.CommitManifestState(bg()).has_value());
  recordFiles(*changed);

  // The recursive listing with the stored tag is answered 304 and served from the states.
  ASSERT_TRUE(svc->ClearRequests().has_value());
  HTTPLister fourth = lister();
  fourth.PreferRecursive = true;
  fourth.ManifestETagEnabled = true;
  auto cached = fourth.List(bg(), "", "/");
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  EXPECT_EQ(shape(*cached), tree());
  EXPECT_EQ(requestsTo("/api/files/list"), 1u);
  EXPECT_FALSE(fourth.pendingManifestState().has_value());
}

TEST_F(RemoteService, FallThroughOnServiceFaults) {
  put("/x/y.txt");
  tokens.store->manifests[{"/local", "/"}] = state::ManifestState{"/local", "/", "t-bogus", "", "", 1};
  fakeservice::Fault listFault;
  listFault.status = 500;
  ASSERT_TRUE(svc->SetFault(fakeservice::route::kList, listFault).has_value());  // the recursive request
  HTTPLister l = lister();
  l.PreferDelta = true;
  l.PreferRecursive = true;
  auto got = l.List(bg(), "", "/");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(shape(*got), tree());
  EXPECT_EQ(requestsTo("/api/files/changes"), 1u);  // 410 for the unknown token
  EXPECT_EQ(requestsTo("/api/files/list"), 3u);     // failed recursive, then "/" and "/x"
  EXPECT_FALSE(l.pendingManifestState().has_value());
}

TEST_F(RemoteService, PageCapBelowTheLimitIsNotACursor) {
  for (int i = 0; i < 7; ++i) put("/f" + std::to_string(i));
  // Pages capped below the limit without paging fields: the announced total keeps the loop
  // going by offset and the whole tree arrives.
  options({{"list.paging", "none"}, {"list.page_cap", "4"}});
  HTTPLister full = lister();
  full.PreferRecursive = true;
  full.PageLimit = 10;
  auto all = full.List(bg(), "", "/");
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->size(), 7u);
  EXPECT_TRUE(full.pendingManifestState().has_value());

  // A service that also ignores the position repeats its first page; the listing ends short of
  // the total and must not become the cursor later passes build on.
  options({{"list.ignore_position", "on"}});
  HTTPLister l = lister();
  l.PreferRecursive = true;
  l.PageLimit = 10;
  auto got = l.List(bg(), "", "/");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), 4u);  // the service gave no way to ask for more
  EXPECT_FALSE(l.pendingManifestState().has_value());
}

}  // namespace
}  // namespace brindlecove::sync
