// A whole run against the fake service: the argument checks, the session rule, and a two-way
// pass that uploads what is new locally, downloads what is new in the cloud and saves the cursor.
#include "internal/sync/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "internal/auth/manager.hpp"
#include "internal/platform/fs.hpp"
#include "internal/state/sqlite.hpp"
#include "internal/sync/engine_test_support.hpp"
#include "testing/fakeservice/harness.hpp"

namespace brindlecove::sync {
namespace {

using fakeservice::FakeServiceHarness;
using testing::ScratchDir;

// Each test gets a fresh fake service with server-side auth turned off, a scratch local folder and
// a new SQLite store.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = FakeServiceHarness::Start();
    ASSERT_TRUE(h) << h.error().Text();
    svc_ = std::move(*h);
    fresh("run");
  }

  // A new local folder and store under name, and an empty service.
  void fresh(const std::string& name) {
    // Resetting the fake service lets a second fresh call inside one test start from an empty
    // cloud alongside a new local folder and store.
    ASSERT_TRUE(svc_->Reset());
    ASSERT_TRUE(svc_->SetSettings(fakeservice::Settings().AuthRequired(false)));
    root_ = dir_.Sub(name + "/local");
    ASSERT_TRUE(platform::MkdirAll(root_));
    auto st = state::NewSQLiteStore(dir_.Sub(name + "/state/state.db"));
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::shared_ptr<state::Store>(std::move(*st));
  }

  static RunOptions mirror() {
    RunOptions o;
    o.StoragePolicy = "mirror_local";
    return o;
  }

  void storeTokens() {
    // The runner still needs tokens in the store even though the fake service does not check them;
    // without this the run fails with session expired.
    ASSERT_TRUE(store_->SaveTokens(ctx_, state::TokenState{"dev-1", "stored-token", "refresh-1", 0}));
  }

  RunResult run(const std::string& remoteRoot = "/", RunOptions opts = mirror()) {
    // With no HTTP client and an empty access token, the runner builds its own transfer client and
    // uses the stored token.
    return RunWithClientOptions(ctx_, svc_->BaseURL(), root_, remoteRoot, std::nullopt, "",
                                store_, std::move(opts));
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<FakeServiceHarness> svc_;
  ScratchDir dir_;
  std::string root_;
  std::shared_ptr<state::Store> store_;
};

TEST_F(RunnerTest, ArgumentChecksFailWithZeroReport) {
  std::string file = dir_.Write("plain.txt", "x");
  struct Case {
    const char* name;
    std::string baseURL, localRoot;
    bool withStore;
    std::string want;  // prefix of the error text
  };
  // Each case breaks one argument while the others stay valid, so the error text shows which check
  // failed; a file as local root passes the stat but fails the directory check.
  const Case cases[] = {
      {"no base URL", "", root_, true, "base URL is required"},
      {"no local root", svc_->BaseURL(), "", true, "local root is required"},
      {"missing local root", svc_->BaseURL(), dir_.Sub("absent"), true,
       "local root is not accessible: "},
      {"local root is a file", svc_->BaseURL(), file, true, "local root must be a directory"},
      {"no store", svc_->BaseURL(), root_, false, "store is required"},
  };
  for (const auto& c : cases) {
    auto res = RunWithClientOptions(ctx_, c.baseURL, c.localRoot, "/", std::nullopt, "tok",
                                    c.withStore ? store_ : nullptr, RunOptions{});
    ASSERT_FALSE(res.Err) << c.name;
    // rfind with position 0 can only match at the start, so this is a prefix test; the
    // missing-folder text continues with the stat error after the colon.
    EXPECT_EQ(res.Err.error().Text().rfind(c.want, 0), 0u)
        << c.name << ": " << res.Err.error().Text();
    // Comparing with SyncReport{} shows that the early exits leave every counter at zero.
    EXPECT_EQ(res.Report, SyncReport{}) << c.name;
  }
}

TEST_F(RunnerTest, MissingLocalRootKeepsTheCause) {
  auto res = RunWithClientOptions(ctx_, svc_->BaseURL(), dir_.Sub("absent"), "/", std::nullopt,
                                  "tok", store_, RunOptions{});
  ASSERT_FALSE(res.Err);
  EXPECT_TRUE(base::Is(res.Err.error(), platform::ErrNotExist()));
}

TEST_F(RunnerTest, NoStoredTokensIsSessionExpiredBeforeAnyRequest) {
  // Requests are cleared first, so the loop below sees only what this run sent.
  ASSERT_TRUE(svc_->ClearRequests());
  auto res = RunWithClientOptions(ctx_, svc_->BaseURL(), root_, "/", std::nullopt,
                                  "explicit-token", store_, RunOptions{});
  ASSERT_FALSE(res.Err);
  EXPECT_TRUE(base::Is(res.Err.error(), auth::ErrSessionExpired()));
  EXPECT_EQ(res.Err.error().Text(), "session expired");
  auto reqs = svc_->Requests();
  ASSERT_TRUE(reqs);
  // rfind at 0 giving npos means no request path starts with /api/: the run fails on the empty
  // store before any API call, even with an explicit token.
  for (const auto& r : *reqs) EXPECT_EQ(r.path.rfind("/api/", 0), std::string::npos) << r.path;
}

TEST_F(RunnerTest, TwoWayPassUploadsDownloadsAndCommitsCursor) {
  storeTokens();
  // Before the pass the local tree holds only notes/a.txt and the cloud only b.txt. That is why
  // one file is scanned, one is downloaded and two uploads are expected: the notes folder and the
  // file.
  dir_.Write("run/local/notes/a.txt", "local content", 1700000000);
  ASSERT_TRUE(svc_->PutFile("/b.txt", "cloud content", 1700000100));

  auto res = run("");  // an empty remote root runs on "/"
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Report.Scanned, 1);
  EXPECT_EQ(res.Report.Downloaded, 1);
  EXPECT_EQ(res.Report.Uploaded, 2);  // the folder and the file
  EXPECT_EQ(res.Report.Conflicts, 0);

  auto cloud = svc_->GetFile("/notes/a.txt");
  ASSERT_TRUE(cloud) << cloud.error().Text();
  EXPECT_EQ(*cloud, "local content");
  auto local = platform::ReadFile(dir_.Sub("run/local/b.txt"));
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(*local, "cloud content");

  // Both files end with a clean state and a remote id, and a manifest state for "/" is saved; this
  // is the committed cursor.
  auto states = store_->ListFileStates(ctx_, root_);
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  for (const auto& st : *states) {
    EXPECT_EQ(st.Status, "clean") << st.LocalPath;
    EXPECT_FALSE(st.RemoteID.empty()) << st.LocalPath;
  }
  EXPECT_TRUE(store_->LoadManifestState(ctx_, root_, "/"));

  // A second pass finds nothing to do.
  auto again = run("/");
  ASSERT_TRUE(again.Err) << again.Err.error().Text();
  EXPECT_EQ(again.Report.Uploaded, 0);
  EXPECT_EQ(again.Report.Downloaded, 0);
  EXPECT_EQ(again.Report.Conflicts, 0);
  EXPECT_EQ(*svc_->GetFile("/notes/a.txt"), "local content");
}

TEST_F(RunnerTest, LocalEditOfFileChangedInCloudBecomesConflictCopy) {
  storeTokens();
  // The first run syncs the base version; after it, both sides change, the local file first.
  dir_.Write("run/local/a.txt", "base", 1700000000);
  ASSERT_TRUE(run().Err);
  dir_.Write("run/local/a.txt", "local edit", 1700000500);
  ASSERT_TRUE(svc_->PutFile("/a.txt", "cloud edit!", 1700000600));

  auto res = run();
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Report.Conflicts, 1);
  EXPECT_EQ(*platform::ReadFile(dir_.Sub("run/local/a.txt")), "local edit");
  EXPECT_EQ(*svc_->GetFile("/a.txt"), "cloud edit!");
  auto tree = svc_->Tree();
  ASSERT_TRUE(tree);
  bool copy = std::any_of(tree->begin(), tree->end(), [](const fakeservice::TreeEntry& e) {
    // Size 10 is the length of "local edit", while "cloud edit!" has 11 bytes, so a match is a
    // conflict copy of the local edit.
    return e.path.find("(conflict ") != std::string::npos && e.size == 10;
  });
  EXPECT_TRUE(copy) << "no conflict copy of the local edit in the cloud";
}

TEST_F(RunnerTest, QueuedDeleteTurnsOffDeltaListing) {
  // The steps run once without and once with a queued delete, each in its own folder and store, so
  // the two passes share no cursor.
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "delete queued" : "nothing queued");
    fresh(queued ? "queued" : "plain");
    storeTokens();
    ASSERT_TRUE(platform::WriteFile(base::JoinPath(root_, "keep.txt"), "k"));
    ASSERT_TRUE(run().Err);  // a first pass leaves a cursor a delta could start from
    if (queued) {
      state::LocalOperation op;
      op.LocalRoot = root_;
      op.Path = base::JoinPath(root_, "gone.txt");
      // The queued case depends on "removed" being a delete kind and "queued" being one of the
      // pending statuses the runner lists.
      op.Operation = "removed";
      op.Status = "queued";
      ASSERT_TRUE(store_->EnqueueLocalOperation(ctx_, op));
    }
    ASSERT_TRUE(svc_->ClearRequests());
    auto res = run();
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    auto reqs = svc_->Requests();
    ASSERT_TRUE(reqs);
    bool shortcut = std::any_of(reqs->begin(), reqs->end(), [](const auto& r) {
      // A request to the changes endpoint means a delta listing, and an If-None-Match header means
      // the stored ETag was sent; the runner must use neither while a delete waits.
      return r.path == "/api/files/changes" || !r.Header("If-None-Match").empty();
    });
    EXPECT_EQ(shortcut, !queued);
  }
}

}  // namespace
}  // namespace brindlecove::sync
