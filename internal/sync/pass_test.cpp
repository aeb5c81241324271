// Whole passes in a world of a local folder, the fake service and the real store: which rule
// decides each local file, the cloud-only links, pause and cancel, and the situations in which a
// careless pass would lose content.
#include "internal/sync/pass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/path.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/engine_test_support.hpp"
#include "internal/sync/fingerprint.hpp"
#include "internal/sync/testworld/world.hpp"

namespace brindlecove::sync {
namespace {

using testworld::World;

// Passed as the token to every pass that pass() builds; no test checks its text.
constexpr const char* kToken = "tok-1";

// The native file system, with chosen files reported as cloud placeholders.
class PlaceholderFS : public ScanFileSystem {
 public:
  // Matched exactly against the native paths that LocalPath returns. Only Attributes consults this
  // set, so ReadDir and Lstat still show a listed path as an ordinary file with its real size.
  std::set<std::string> placeholders;  // native paths

  base::Result<std::vector<Entry>> ReadDir(const std::string& dir) override {
    // Forwards unchanged; a placeholder here differs from a normal file only in its attributes.
    return native_->ReadDir(dir);
  }
  base::Result<Info> Lstat(const std::string& path) override { return native_->Lstat(path); }
  std::optional<std::uint32_t> Attributes(const std::string& path) override {
    // For a listed path this returns a fixed attribute value in place of the native one, and the
    // tests rely on the pass reading that value as a cloud placeholder. Any other path falls
    // through to the native attributes.
    if (placeholders.contains(path)) return 0x400000u;
    return native_->Attributes(path);
  }

 private:
  // Each fixture instance builds its own, and every loop case also replaces fs, so a placeholder
  // set never carries over between cases.
  std::shared_ptr<ScanFileSystem> native_ = NativeScanFileSystem();
};

// Stands in for both the single and the hydrated placeholder managers. It records each local path
// it is asked about and always returns Ok, so a test can see which files the pass turned into
// placeholders without any call failing.
class RecordingPlaceholders : public PlaceholderManager, public HydratedPlaceholderManager {
 public:
  base::Status EnsurePlaceholder(const base::Context&, const std::string&,
                                 const state::FileState& st) override {
    // Each recording call takes mu before it appends, so calls from more than one thread cannot
    // interleave inside the vectors.
    std::lock_guard lock(mu);
    ensured.push_back(st.LocalPath);
    return base::Ok();
  }
  base::Status EnsureHydratedPlaceholder(const base::Context&, const std::string&,
                                         const state::FileState& st) override {
    std::lock_guard lock(mu);
    hydrated.push_back(st.LocalPath);
    return base::Ok();
  }
  // A linear search of ensured; tests call it only after pass() has returned.
  bool wasEnsured(const std::string& p) const {
    return std::find(ensured.begin(), ensured.end(), p) != ensured.end();
  }
  std::mutex mu;
  std::vector<std::string> ensured;
  std::vector<std::string> hydrated;
};

// Adds the bulk interface on top of the recorder. It stores only the size of each batch and no
// paths, so when the pass takes the bulk route, ensured stays empty; the bulk case in
// CloudOnlyRecordsStatesAndMakesPlaceholders checks exactly that.
class BulkPlaceholders : public RecordingPlaceholders, public BulkPlaceholderManager {
 public:
  base::Status EnsurePlaceholders(const base::Context&, const std::string&,
                                  const std::vector<state::FileState>& states) override {
    // Takes the same mu as the base class.
    std::lock_guard lock(mu);
    batches.push_back(states.size());
    return base::Ok();
  }
  std::vector<std::size_t> batches;
};

// A lister that forwards to another but drops every content hash, as a listing rebuilt from
// stored states may.
class HashlessLister : public Lister {
 public:
  explicit HashlessLister(std::shared_ptr<Lister> inner) : inner_(std::move(inner)) {}
  base::Result<std::vector<RemoteEntry>> List(const base::Context& ctx, const std::string& token,
                                              const std::string& root) override {
    // An error from the inner lister passes through untouched; only a successful listing has its
    // hashes cleared.
    auto out = inner_->List(ctx, token, root);
    if (out) {
      for (auto& e : *out) e.Hash.clear();
    }
    return out;
  }

 private:
  std::shared_ptr<Lister> inner_;
};

// Each test starts from a fresh World and a PlaceholderFS with no placeholders. Tests that loop
// over cases replace both, and pass() always reads the current w and fs.
class PassTest : public ::testing::Test {
 public:
  // This checks only the fixture's own world; a test that builds another World checks SetupError
  // again itself.
  void SetUp() override { ASSERT_EQ(w->SetupError(), ""); }

  // Builds a new SyncPass on every call from the engine, roots and capabilities of the current
  // world, using w->Ctx unless a context is given. After run(), it keeps the pass's per-file
  // decisions and whether the cursor was committed, because later checks read these fields rather
  // than the pass.
  RunResult pass(RunOptions opts, const base::Context* ctx = nullptr) {
    SyncPass p(w->engine(), ctx ? *ctx : w->Ctx, w->LocalRoot(), w->RemoteRoot(), kToken,
               w->Capabilities, std::move(opts));
    // This must happen before run(); otherwise the scan would use the native file system and see
    // no placeholders.
    p.SetScanFileSystem(fs);
    auto r = p.run();
    decisions = p.decisions();
    committed = p.committedCursor();
    return r;
  }
  // With no ph, the pass has no placeholder manager at all, which is the "no manager" case of the
  // cloud-only test.
  static RunOptions options(std::string mode, std::string policy = "mirror_local",
                            std::shared_ptr<PlaceholderManager> ph = nullptr) {
    RunOptions o;
    o.Mode = std::move(mode);
    o.StoragePolicy = std::move(policy);
    o.Placeholders = std::move(ph);
    return o;
  }
  // A placeholder at rel; a real one reports the cloud file's size, which filler stands for.
  void placeholder(const std::string& rel, std::string_view filler = "") {
    // Writes filler as the file's body so that its size can match the cloud file's size, as a real
    // placeholder would report it. The default empty filler gives a zero-byte file.
    w->WriteLocal(rel, filler);
    fs->placeholders.insert(w->LocalPath(rel));
  }
  // A stored state of the local file at rel for the cloud file at cloudRel.
  state::FileState storeState(const std::string& rel, const std::string& cloudRel,
                              std::string_view status) {
    // Track records the local side. The remote path is then replaced, so the state can point at a
    // different cloud file than the one at rel. The tracked-elsewhere and conflict-copy cases
    // depend on this.
    state::FileState st = w->Track(rel);
    st.RemotePath = w->CloudPath(cloudRel);
    w->Service().WithState([&](fakeservice::Model& m) {
      // The cloud identity, hash and etag are copied only when the fake service holds an entry at
      // that path; otherwise they stay as Track left them.
      if (const auto* e = m.FindByPath(st.RemotePath)) {
        st.RemoteID = e->id;
        st.RemoteHash = e->sha256;
        st.RemoteETag = e->metadataEtag;
      }
    });
    st.Status = std::string(status);
    // EXPECT rather than ASSERT lets this helper return the state even when the upsert fails, so
    // the test goes on and reports the later failures too.
    EXPECT_TRUE(w->store().UpsertFileState(w->Ctx, st));
    return st;
  }
  std::optional<state::FileState> stateOf(const std::string& rel) {
    auto st = w->store().GetFileState(w->Ctx, w->LocalPath(rel));
    // No stored state gives nullopt, which tests use to assert that nothing was recorded.
    if (!st) return std::nullopt;
    return *st;
  }
  bool cloudHasCopyOf(std::string_view content) {
    return w->Service().WithState([&](fakeservice::Model& m) {
      for (const auto& [p, e] : m.entries) {
        // A match needs a non-folder entry whose content is exactly equal and whose path contains
        // "(conflict ". Content found only at the original path does not count, so a true result
        // shows that a conflict copy of that content was made.
        if (!e.isDir && e.content == content && p.find("(conflict ") != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }

  std::unique_ptr<World> w = std::make_unique<World>();
  std::shared_ptr<PlaceholderFS> fs = std::make_shared<PlaceholderFS>();
  // Indexed with operator[] by the tests, so a file that got no decision reads back as a
  // default-constructed rule rather than failing the lookup.
  std::map<std::string, FileRule> decisions;
  // Copied from the pass after run(); false when the cursor was not committed.
  bool committed = false;
};

// ---- which rule decides --------------------------------------------------------------------

TEST_F(PassTest, EachRuleDecidesItsCase) {
  // arrange builds the world before the pass, want is the rule expected for f.txt, and check runs
  // after the pass with its result and the recording manager.
  struct Case {
    const char* name;
    std::string mode;
    std::string policy;
    std::function<void(PassTest&)> arrange;
    FileRule want;
    std::function<void(PassTest&, const RunResult&, RecordingPlaceholders&)> check;
  };
  const std::vector<Case> cases = {
      {"unchanged conflict copy is not uploaded again", "two_way", "mirror_local",
       [](PassTest& t) {
         // The local "mine" equals the conflict copy's content, and the stored state links f.txt
         // to that copy with conflict status. The local file is therefore unchanged since the copy
         // was made, so it must not be copied again.
         t.w->WriteLocal("f.txt", "mine");
         t.w->PutCloud("f.txt", "theirs");
         t.w->PutCloud("f (conflict 20240101-000000).txt", "mine");
         t.storeState("f.txt", "f (conflict 20240101-000000).txt", state::StatusConflict);
       },
       FileRule::kUnchangedConflict,
       [](PassTest& t, const RunResult& r, RecordingPlaceholders&) {
         // No new conflict is counted, and the status stays conflict.
         EXPECT_EQ(r.Report.Conflicts, 0);
         EXPECT_EQ(t.stateOf("f.txt")->Status, "conflict");
       }},
      {"tracked at another cloud path with equal content", "two_way", "mirror_local",
       [](PassTest& t) {
         t.w->WriteLocal("f.txt", "same");
         // The equal content lives only at old.txt, and the state links f.txt to it.
         t.w->PutCloud("old.txt", "same");
         t.storeState("f.txt", "old.txt", state::StatusClean);
       },
       FileRule::kTrackedElsewhere,
       [](PassTest& t, const RunResult&, RecordingPlaceholders&) {
         // The cloud file stands for f.txt: it is not downloaded to its own place as well.
         EXPECT_FALSE(t.w->ReadLocal("old.txt"));
         // Nor is f.txt uploaded as a second cloud file.
         EXPECT_FALSE(t.w->ReadCloud("f.txt"));
       }},
      {"local rename becomes a cloud move", "two_way", "mirror_local",
       [](PassTest& t) {
         t.w->WriteLocal("a.txt", "moved content");
         t.w->PutCloud("a.txt", "moved content");
         // Tracked at a.txt before the local move, so the stored state still names the old path
         // and the pass can match the moved file to it.
         t.w->Track("a.txt");
         t.w->MoveLocal("a.txt", "f.txt");
       },
       FileRule::kLocalMove,
       [](PassTest& t, const RunResult& r, RecordingPlaceholders&) {
         EXPECT_EQ(r.Report.Moved, 1);
         EXPECT_EQ(t.w->ReadCloud("f.txt"), "moved content");
         EXPECT_FALSE(t.w->ReadCloud("a.txt"));
         EXPECT_FALSE(t.w->ReadLocal("a.txt"));
       }},
      {"placeholder without cloud file or identity", "two_way", "cloud_only",
       [](PassTest& t) { t.placeholder("f.txt"); },
       FileRule::kOrphanPlaceholder,
       [](PassTest& t, const RunResult& r, RecordingPlaceholders&) {
         // Err converts to true on success. Even though one file cannot be resolved, the pass as a
         // whole must succeed.
         ASSERT_TRUE(r.Err) << "one orphaned placeholder must not stop the pass: "
                            << r.Err.error().Text();
         ASSERT_TRUE(t.stateOf("f.txt"));
         // The orphan is still recorded, with error status.
         EXPECT_EQ(t.stateOf("f.txt")->Status, "error");
       }},
      {"placeholder with a cloud-only state", "two_way", "cloud_only",
       [](PassTest& t) {
         t.w->PutCloud("f.txt", "cloud");
         // A placeholder that already has a remote_only state: the pass ensures the placeholder
         // again and leaves the status as it is.
         t.placeholder("f.txt");
         t.storeState("f.txt", "f.txt", state::StatusRemoteOnly);
       },
       FileRule::kCloudOnlyWithState,
       [](PassTest& t, const RunResult&, RecordingPlaceholders& ph) {
         EXPECT_TRUE(ph.wasEnsured(t.w->LocalPath("f.txt")));
         EXPECT_EQ(t.stateOf("f.txt")->Status, "remote_only");
       }},
      {"placeholder without a state", "two_way", "cloud_only",
       [](PassTest& t) {
         t.w->PutCloud("f.txt", "cloud");
         // With no state stored, the pass is expected to create a remote_only state for the
         // placeholder.
         t.placeholder("f.txt");
       },
       FileRule::kPlaceholderWithoutState,
       [](PassTest& t, const RunResult&, RecordingPlaceholders& ph) {
         EXPECT_TRUE(ph.wasEnsured(t.w->LocalPath("f.txt")));
         EXPECT_EQ(t.stateOf("f.txt")->Status, "remote_only");
       }},
      {"download-only never uploads a differing file", "download_only", "mirror_local",
       [](PassTest& t) {
         t.w->WriteLocal("f.txt", "mine");
         // The sizes differ as well as the content (4 bytes against 7). In download-only mode,
         // nothing goes up and no conflict copy is made, and the local file is not replaced
         // either.
         t.w->PutCloud("f.txt", "theirs!");
       },
       FileRule::kDownloadOnly,
       [](PassTest& t, const RunResult& r, RecordingPlaceholders&) {
         EXPECT_EQ(r.Report.Uploaded + r.Report.Conflicts, 0);
         EXPECT_EQ(t.w->ReadCloud("f.txt"), "theirs!");
         EXPECT_EQ(t.w->ReadLocal("f.txt"), "mine");
         EXPECT_FALSE(t.stateOf("f.txt"));
         // Requests were cleared just before the pass, so any changing request would come from the
         // pass itself.
         EXPECT_TRUE(t.w->ChangingRequests().empty());
       }},
      {"new local file is uploaded", "two_way", "mirror_local",
       [](PassTest& t) { t.w->WriteLocal("f.txt", "fresh"); },
       FileRule::kNewLocalFile,
       [](PassTest& t, const RunResult& r, RecordingPlaceholders&) {
         EXPECT_EQ(r.Report.Uploaded, 1);
         EXPECT_EQ(t.w->ReadCloud("f.txt"), "fresh");
         EXPECT_EQ(t.stateOf("f.txt")->Status, "clean");
       }},
      {"cloud folder at the file's path", "two_way", "mirror_local",
       [](PassTest& t) {
         t.w->WriteLocal("f.txt", "beside the folder");
         // The cloud holds a folder where the local side has a file. The local content must
         // survive as a conflict copy in the cloud.
         t.w->PutCloudFolder("f.txt");
       },
       FileRule::kFolderInTheWay,
       [](PassTest& t, const RunResult& r, RecordingPlaceholders&) {
         EXPECT_GE(r.Report.Conflicts, 1);
         EXPECT_TRUE(t.cloudHasCopyOf("beside the folder"));
       }},
      {"equal content on both sides is recorded", "two_way", "mirror_local",
       [](PassTest& t) {
         t.w->WriteLocal("f.txt", "same");
         t.w->PutCloud("f.txt", "same");
       },
       FileRule::kBothSides,
       [](PassTest& t, const RunResult& r, RecordingPlaceholders&) {
         // Equal content needs no transfer, only a clean state.
         EXPECT_EQ(r.Report.Uploaded + r.Report.Conflicts, 0);
         EXPECT_EQ(t.stateOf("f.txt")->Status, "clean");
       }},
      {"differing content becomes a conflict copy", "two_way", "mirror_local",
       [](PassTest& t) {
         t.w->WriteLocal("f.txt", "local edit");
         t.w->PutCloud("f.txt", "cloud edit");
       },
       FileRule::kBothSides,
       [](PassTest& t, const RunResult& r, RecordingPlaceholders&) {
         EXPECT_EQ(r.Report.Conflicts, 1);
         // Both sides keep their own version, and the local one also reaches the cloud as a
         // conflict copy.
         EXPECT_EQ(t.w->ReadLocal("f.txt"), "local edit");
         EXPECT_EQ(t.w->ReadCloud("f.txt"), "cloud edit");
         EXPECT_TRUE(t.cloudHasCopyOf("local edit"));
       }},
      {"differing content in upload-only mode", "upload_only", "mirror_local",
       [](PassTest& t) {
         t.w->WriteLocal("f.txt", "local edit");
         t.w->PutCloud("f.txt", "cloud edit");
       },
       FileRule::kBothSides,
       [](PassTest& t, const RunResult& r, RecordingPlaceholders&) {
         EXPECT_EQ(r.Report.Conflicts, 1);
         // Even in upload-only mode, the cloud version is not overwritten; the local edit goes up
         // as a conflict copy instead.
         EXPECT_EQ(t.w->ReadCloud("f.txt"), "cloud edit");
         EXPECT_TRUE(t.cloudHasCopyOf("local edit"));
       }},
      {"full local file with a cloud-only state is compared, not dehydrated", "two_way",
       "cloud_only",
       [](PassTest& t) {
         t.w->PutCloud("f.txt", "original");
         t.w->WriteLocal("f.txt", "original");
         // The state is recorded while the contents are equal and the file is whole. The later
         // write, 60 seconds past kMTime, makes the local file differ from what the state saw.
         t.storeState("f.txt", "f.txt", state::StatusRemoteOnly);
         t.w->WriteLocal("f.txt", "edited locally", World::kMTime + 60);
       },
       FileRule::kBothSides,
       [](PassTest& t, const RunResult&, RecordingPlaceholders& ph) {
         // A whole local file is never turned back into a placeholder, whether hydrated or not,
         // even under a cloud_only policy with a remote_only state.
         EXPECT_FALSE(ph.wasEnsured(t.w->LocalPath("f.txt")));
         EXPECT_TRUE(ph.hydrated.empty());
         EXPECT_EQ(t.w->ReadLocal("f.txt"), "edited locally");
         EXPECT_TRUE(t.cloudHasCopyOf("edited locally"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh world and placeholder set, because arrange writes into them.
    w = std::make_unique<World>();
    fs = std::make_shared<PlaceholderFS>();
    ASSERT_EQ(w->SetupError(), "");
    c.arrange(*this);
    // Snapshot taken after arrange, so LostContent judges only what the pass did.
    auto before = w->Contents();
    w->Service().ClearRequests();
    auto ph = std::make_shared<RecordingPlaceholders>();
    auto res = pass(options(c.mode, c.policy, ph));
    // The orphan case's own check asserts success with a more specific message.
    if (c.want != FileRule::kOrphanPlaceholder) {
      ASSERT_TRUE(res.Err) << res.Err.error().Text();
    }
    // Rule names are compared rather than enum values so that a failure prints readable text.
    EXPECT_EQ(FileRuleName(decisions["f.txt"]), FileRuleName(c.want));
    c.check(*this, res, *ph);
    EXPECT_EQ(w->LostContent(before), std::vector<std::string>{});
  }
}

TEST_F(PassTest, LocalFoldersAreCreatedShallowestFirst) {
  // Created deliberately out of order, deepest first, so the test can show that the pass sorts
  // them.
  for (const char* d : {"a/b/c", "x", "a/b", "a"}) {
    (void)platform::MkdirAll(w->LocalPath(d));
  }
  auto res = pass(options("two_way"));
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  // Each created cloud folder counts as an upload: four in all.
  EXPECT_EQ(res.Report.Uploaded, 4);
  std::vector<std::string> created;
  for (const auto& r : w->ChangingRequests()) created.push_back(r);
  // Exactly four changing requests: one per folder and nothing else.
  ASSERT_EQ(created.size(), 4u);
  for (const char* d : {"a/b/c", "x", "a/b", "a"}) EXPECT_TRUE(w->CloudHasFolder(d)) << d;
  // Creation order is visible in the service's request bodies.
  std::vector<std::string> order;
  for (const auto& r : w->Service().Requests()) {
    if (r.method != "GET") {
      // Each non-GET request is attributed to the first path whose quoted form appears in its
      // body. The quotes stop "/a" from matching inside "/a/b".
      for (const char* d : {"/a/b/c", "/a/b", "/x", "/a"}) {
        if (r.body.find(std::string("\"") + d + "\"") != std::string::npos) {
          order.push_back(d);
          break;
        }
      }
    }
  }
  // Shallowest first, and by name within a depth: /a and /x at depth one, then /a/b, then /a/b/c.
  // A parent is always created before its children.
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/x", "/a/b", "/a/b/c"}));
}

TEST_F(PassTest, WorkEstimateCountsWhatTheModeWillDo) {
  struct Case {
    const char* mode;
    std::int64_t want;  // local folders (when created) + local files (+ cloud files and folders)
  };
  // two_way: 3 local folders + 2 local files + 1 cloud file + 2 cloud folders = 8. upload_only
  // counts only the local side, 3 + 2 = 5. download_only creates no cloud folders, so the local
  // folders drop out: 2 + 1 + 2 = 5.
  for (const Case& c : {Case{"two_way", 3 + 2 + 1 + 2}, Case{"upload_only", 3 + 2},
                        Case{"download_only", 2 + 1 + 2}}) {
    SCOPED_TRACE(c.mode);
    w = std::make_unique<World>("/Sync");
    ASSERT_EQ(w->SetupError(), "");
    for (const char* d : {"l1", "l2", "l3"}) (void)platform::MkdirAll(w->LocalPath(d));
    w->WriteLocal("a.txt", "A");
    w->WriteLocal("b.txt", "B");
    w->PutCloud("c.txt", "C");
    w->PutCloudFolder("c1");
    w->PutCloudFolder("c2");
    // Starts at -1 so that a pass which never reports this stage fails the check.
    std::int64_t total = -1;
    auto opts = options(c.mode);
    opts.OnProgress = [&](const ProgressEvent& ev) {
      // Keeps the total from the last event of the planning stage.
      if (ev.Stage == StagePlanningUploadsAndDownloads) total = ev.Total;
    };
    auto res = pass(opts);
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    EXPECT_EQ(total, c.want);
  }
}

TEST_F(PassTest, LocalFolderOverCloudFileIsAConflict) {
  (void)platform::MkdirAll(w->LocalPath("x"));
  w->PutCloud("x", "a file named x");
  w->PutCloud("other.txt", "O");
  auto before = w->Contents();
  auto res = pass(options("two_way"));
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_GE(res.Report.Conflicts, 1);
  // The cloud file named x is kept as a file, not replaced by a folder.
  EXPECT_FALSE(w->CloudHasFolder("x"));
  EXPECT_EQ(w->ReadCloud("x"), "a file named x");
  EXPECT_EQ(w->LostContent(before), std::vector<std::string>{});
}

TEST_F(PassTest, ModeAndPolicyAreComparedByteForByte) {
  struct Case {
    const char* mode;
    const char* policy;
    bool downloaded;  // the cloud file came down as a full copy
    std::int64_t remoteOnly;
  };
  // An unknown mode runs two-way and downloads the cloud file. Any policy that is not exactly
  // "mirror_local", including a case variant or an empty string, leaves the file cloud-only.
  const Case cases[] = {
      {"Upload_only", "mirror_local", true, 0},  // an unknown mode is two-way
      {"", "mirror_local", true, 0},
      {"two_way", "Mirror_local", false, 1},     // anything but "mirror_local" is cloud-only
      {"two_way", "", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.policy);
    w = std::make_unique<World>();
    ASSERT_EQ(w->SetupError(), "");
    w->PutCloud("c.txt", "C");
    auto res = pass(options(c.mode, c.policy));
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    EXPECT_EQ(w->ReadLocal("c.txt").has_value(), c.downloaded);
    EXPECT_EQ(res.Report.RemoteOnly, c.remoteOnly);
  }
}

// ---- cloud-only links ---------------------------------------------------------------------

TEST_F(PassTest, CloudOnlyRecordsStatesAndMakesPlaceholders) {
  struct Case {
    const char* name;
    int kind;  // 0: no manager, 1: single, 2: bulk
  };
  for (const Case& c : {Case{"no manager", 0}, Case{"single", 1}, Case{"bulk", 2}}) {
    SCOPED_TRACE(c.name);
    w = std::make_unique<World>();
    ASSERT_EQ(w->SetupError(), "");
    w->PutCloud("a.txt", "A");
    w->PutCloud("b.txt", "BB");
    w->PutCloud("c.txt", "CCC");
    std::shared_ptr<RecordingPlaceholders> single;
    std::shared_ptr<BulkPlaceholders> bulk;
    std::shared_ptr<PlaceholderManager> ph;
    // ph is the base pointer handed to the pass, and single and bulk keep the concrete type for
    // the checks below.
    if (c.kind == 1) ph = single = std::make_shared<RecordingPlaceholders>();
    if (c.kind == 2) ph = bulk = std::make_shared<BulkPlaceholders>();
    auto res = pass(options("two_way", "cloud_only", ph));
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    EXPECT_EQ(res.Report.RemoteOnly, 3);
    EXPECT_EQ(res.Report.Downloaded, 0);
    for (const char* rel : {"a.txt", "b.txt", "c.txt"}) {
      EXPECT_FALSE(w->ReadLocal(rel)) << rel << " must not be downloaded";
      auto st = stateOf(rel);
      ASSERT_TRUE(st) << rel;
      EXPECT_EQ(st->Status, "remote_only");
      // The cloud identity must be filled in from the listing even though nothing was downloaded.
      EXPECT_FALSE(st->RemoteID.empty());
    }
    if (single) {
      // Without a bulk interface, the pass makes one single call per file.
      EXPECT_EQ(single->ensured.size(), 3u);
    }
    if (bulk) {
      // With a bulk interface, all three files go in one batch and no single calls are made.
      EXPECT_EQ(bulk->batches, std::vector<std::size_t>{3});
      EXPECT_TRUE(bulk->ensured.empty());
    }
  }
}

TEST_F(PassTest, CloudLinksAreStoredAndMadeInBatchesOf500) {
  w->Service().WithState([](fakeservice::Model& m) {
    // Added straight into the fake model; zero-padding to four digits gives 1200 distinct, ordered
    // paths.
    for (int i = 0; i < 1200; ++i) (void)m.AddFile(base::Sprintf("/f%04d.txt", i), "x");
  });
  auto ph = std::make_shared<BulkPlaceholders>();
  std::vector<std::string> ready;
  auto opts = options("two_way", "cloud_only", ph);
  opts.OnProgress = [&](const ProgressEvent& ev) {
    if (ev.Stage == StageCloudLinkReady) ready.push_back(ev.Current);
  };
  auto res = pass(opts);
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Report.RemoteOnly, 1200);
  // 1200 links are split into full batches of 500 and a remainder: 500 + 500 + 200.
  EXPECT_EQ(ph->batches, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(w->States().size(), 1200u);
  // Stages that are not always shown may be thinned; those delivered count up in order.
  for (const auto& text : ready) {
    EXPECT_TRUE(text == "500 Explorer links" || text == "1000 Explorer links" ||
                text == "1200 Explorer links")
        << text;
  }
}

TEST_F(PassTest, CloudOnlyMakesAPlaceholderOnlyOfProvenContent) {
  struct Case {
    const char* name;
    std::string local;
    bool wantHydrated;
  };
  // Same size and time on both sides; only the digest can tell them apart.
  for (const Case& c : {Case{"equal content", "abcdef", true},
                        Case{"same size, other content", "uvwxyz", false}}) {
    SCOPED_TRACE(c.name);
    w = std::make_unique<World>();
    ASSERT_EQ(w->SetupError(), "");
    w->PutCloud("f.txt", "abcdef");
    w->WriteLocal("f.txt", c.local);
    auto before = w->Contents();
    auto ph = std::make_shared<RecordingPlaceholders>();
    auto res = pass(options("two_way", "cloud_only", ph));
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    // A hydrated placeholder is made only when the digests match.
    EXPECT_EQ(!ph->hydrated.empty(), c.wantHydrated);
    // The local bytes stay as written in both cases.
    EXPECT_EQ(w->ReadLocal("f.txt"), c.local);
    EXPECT_EQ(w->LostContent(before), std::vector<std::string>{});
  }
}

// ---- pause and cancel ---------------------------------------------------------------------

TEST_F(PassTest, PausedPassWaitsAndThenCompletes) {
  w->WriteLocal("a.txt", "A");
  // Constructed paused, so the pass blocks at its first pause point.
  auto pause = std::make_shared<testing::TestPauseController>(true);
  auto opts = options("two_way");
  opts.PauseController = pause;
  opts.OnProgress = [](const ProgressEvent&) {};
  RunResult res;
  {
    // The jthread joins when this block ends, so res is read only after the pass has finished.
    std::jthread t([&] { res = pass(opts); });
    // Waits until the pass is blocked at the pause point before checking.
    ASSERT_TRUE(pause->WaitForWaiters(1));
    EXPECT_TRUE(w->ChangingRequests().empty()) << "nothing may happen while paused";
    // Unpausing lets the pass run to completion, so the join at the end of the block returns.
    pause->SetPaused(false);
  }
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Report.Uploaded, 1);
  EXPECT_EQ(w->ReadCloud("a.txt"), "A");
}

TEST_F(PassTest, CancelWhilePausedEndsThePassWithoutChanges) {
  w->WriteLocal("a.txt", "A");
  auto pause = std::make_shared<testing::TestPauseController>(true);
  auto opts = options("two_way");
  opts.PauseController = pause;
  opts.OnProgress = [](const ProgressEvent&) {};
  auto [ctx, cancel] = base::WithCancel(w->Ctx);
  RunResult res;
  {
    // The thread captures its own copy of the cancellable context and hands it to pass().
    std::jthread t([&, c = ctx] { res = pass(opts, &c); });
    ASSERT_TRUE(pause->WaitForWaiters(1));
    // The pass is cancelled while still paused, never unpaused; the join at the end of the block
    // returns only once the pass stops waiting.
    cancel();
  }
  ASSERT_FALSE(res.Err);
  EXPECT_TRUE(base::Is(res.Err.error(), base::ErrCanceled())) << res.Err.error().Text();
  // A pass cancelled at that point reports all zero counters, uploads nothing and leaves the
  // cursor uncommitted.
  EXPECT_EQ(res.Report, SyncReport{});
  EXPECT_FALSE(w->ReadCloud("a.txt"));
  EXPECT_FALSE(committed);
}

// ---- failures and progress ----------------------------------------------------------------

TEST_F(PassTest, FailureKeepsPartialCountsOnlyFromTheLocalFoldersOn) {
  struct Case {
    const char* name;
    const char* route;
    int status;
    const char* wantPrefix;
    bool wantPartial;  // the report holds the counters reached
    std::int64_t wantUploaded;
  };
  // A failed listing leaves the report empty. A failed upload still counts the folder created
  // before it (1), and a failed download comes after both the folder and a.txt were uploaded (2).
  const Case cases[] = {
      {"listing fails", fakeservice::route::kList, 500, "list failed", false, 0},
      {"an upload fails", fakeservice::route::kTusCreate, 400, "upload a.txt: ", true, 1},
      {"a download fails", fakeservice::route::kDownload, 400, "download /cloud.txt: ", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w = std::make_unique<World>();
    ASSERT_EQ(w->SetupError(), "");
    (void)platform::MkdirAll(w->LocalPath("folder"));
    w->WriteLocal("a.txt", "A");
    w->PutCloud("cloud.txt", "C");
    // Forever makes every retry fail as well, so the pass cannot recover.
    w->Service().SetFault(c.route, fakeservice::Fault::Status(c.status).Forever());
    auto before = w->Contents();
    auto res = pass(options("two_way"));
    ASSERT_FALSE(res.Err);
    // An rfind starting at position 0 returns 0 only when the message begins with the expected
    // prefix.
    EXPECT_EQ(res.Err.error().Text().rfind(c.wantPrefix, 0), 0u) << res.Err.error().Text();
    if (c.wantPartial) {
      EXPECT_EQ(res.Report.Scanned, 1);
      EXPECT_EQ(res.Report.Uploaded, c.wantUploaded) << "the folder, then the file";
    } else {
      EXPECT_EQ(res.Report, SyncReport{});
    }
    EXPECT_FALSE(committed);
    EXPECT_EQ(w->LostContent(before), std::vector<std::string>{});
  }
}

TEST_F(PassTest, StagesFollowTheModes) {
  struct Case {
    const char* mode;
    bool cloudPhases;
  };
  for (const Case& c : {Case{"upload_only", false}, Case{"two_way", true}}) {
    SCOPED_TRACE(c.mode);
    w = std::make_unique<World>();
    ASSERT_EQ(w->SetupError(), "");
    w->WriteLocal("a.txt", "A");
    std::vector<std::string> stages;
    auto opts = options(c.mode);
    opts.OnProgress = [&](const ProgressEvent& ev) {
      // Only stages that are always shown are recorded, and repeated events of the same stage
      // collapse into one entry.
      if (alwaysShowProgressStage(ev.Stage) && (stages.empty() || stages.back() != ev.Stage)) {
        stages.push_back(ev.Stage);
      }
    };
    auto res = pass(opts);
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    // The preparation stages are the same for both modes; only the cloud phase depends on the
    // mode.
    const std::vector<std::string> prepare = {
        "listing", "listing complete", "scanning",
        "scanning local folder complete", "building local file index", "loading sync history",
        "checking stale sync state", "recovering stale sync state",
        "resolving duplicate conflicts", "preparing sync state",
        "checking pending Explorer changes", "reconciling queued deletes", "checking local moves",
        "processing queued Explorer changes", "planning uploads and downloads",
        "comparing local files to cloud tolmer", "saving local scan results"};
    std::vector<std::string> want = prepare;
    // Only a mode that downloads has a cloud-file phase.
    if (c.cloudPhases) want.push_back("processing cloud files");
    want.push_back("finalizing sync");
    want.push_back("complete");
    EXPECT_EQ(stages, want);
  }
}

// ---- situations that must not lose content -------------------------------------------------

TEST_F(PassTest, FailedUploadIsNotRecordedCleanFromItsOwnState) {
  // The earlier upload failed; the listing shows an entry that only repeats what this client
  // meant to upload (no content hash).
  w->WriteLocal("f.txt", "never reached the cloud");
  w->PutCloud("f.txt", "different bytes, same size!");
  w->Service().WithState([](fakeservice::Model& m) {
    auto* e = m.FindByPath("/f.txt");
    // The cloud content is 27 bytes, but the listed size is set to 23, the length of the local
    // text. The sizes therefore agree while the bytes differ.
    e->size = 23;
  });
  // The error status stands for the earlier upload that failed.
  auto st = storeState("f.txt", "f.txt", state::StatusError);
  // Wraps the engine's own lister, so the pass sees the cloud file with matching size and no hash
  // to compare.
  w->engine().Lister = std::make_shared<HashlessLister>(w->engine().Lister);
  auto before = w->Contents();
  auto res = pass(options("two_way"));
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  // Matching size alone must not mark the file clean; the local content is kept as a conflict copy
  // instead.
  EXPECT_NE(stateOf("f.txt")->Status, "clean");
  EXPECT_TRUE(cloudHasCopyOf("never reached the cloud"));
  EXPECT_EQ(w->LostContent(before), std::vector<std::string>{});
}

TEST_F(PassTest, CursorIsCommittedOnlyWhenEveryCloudFileWasRecorded) {
  w->WriteLocal("a.txt", "A");
  w->PutCloud("b.txt", "B");
  // upload_only sends a.txt up but never records b.txt, so the cursor stays uncommitted.
  auto up = pass(options("upload_only"));
  ASSERT_TRUE(up.Err) << up.Err.error().Text();
  EXPECT_FALSE(committed) << "upload_only left b.txt without a state";
  EXPECT_FALSE(w->ReadLocal("b.txt"));
  EXPECT_EQ(w->ReadCloud("a.txt"), "A");

  w->WriteLocal("c.txt", "mine");
  // The contents differ on the two sides, so download_only neither downloads c.txt nor records it.
  w->PutCloud("c.txt", "theirs");
  auto down = pass(options("download_only"));
  ASSERT_TRUE(down.Err) << down.Err.error().Text();
  EXPECT_FALSE(committed) << "download_only left c.txt without a state";
  EXPECT_EQ(w->ReadLocal("b.txt"), "B");

  // With the local c.txt gone, the two-way pass can download it, every cloud file ends with a
  // state, and the cursor is committed.
  w->RemoveLocal("c.txt");
  auto two = pass(options("two_way"));
  ASSERT_TRUE(two.Err) << two.Err.error().Text();
  EXPECT_TRUE(committed);
  EXPECT_EQ(w->ReadLocal("c.txt"), "theirs");
}

TEST_F(PassTest, IgnoredLocalNamesAreNeverDownloadedOver) {
  // Both a conflict-copy name and desktop.ini are ignored locally. Their cloud versions must never
  // be written over the local files.
  const std::string copy = "notes (conflict 20240101-000000).txt";
  w->PutCloud(copy, "cloud copy");
  w->WriteLocal(copy, "local edits to the copy");
  w->PutCloud("desktop.ini", "cloud ini");
  w->WriteLocal("desktop.ini", "local ini");
  auto before = w->Contents();
  auto res = pass(options("two_way"));
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(w->ReadLocal(copy), "local edits to the copy");
  EXPECT_EQ(w->ReadLocal("desktop.ini"), "local ini");
  EXPECT_EQ(w->LostContent(before), std::vector<std::string>{});
}

TEST_F(PassTest, CaseOnlyClashLosesNothing) {
  w->WriteLocal("Readme.txt", "local readme");
  w->PutCloud("README.txt", "cloud readme");
  auto before = w->Contents();
  auto res = pass(options("two_way"));
  // Where names fold case the clash is reported and nothing changes; elsewhere both files stay.
  if (!res.Err) {
    EXPECT_TRUE(w->ChangingRequests().empty());
  }
  EXPECT_EQ(w->ReadLocal("Readme.txt"), "local readme");
  EXPECT_EQ(w->ReadCloud("README.txt"), "cloud readme");
  EXPECT_EQ(w->LostContent(before), std::vector<std::string>{});
}

TEST_F(PassTest, DeletedFolderIsNotRecreated) {
  // The world is built with "/Sync" rather than the fixture's default.
  w = std::make_unique<World>("/Sync");
  ASSERT_EQ(w->SetupError(), "");
  w->PutCloud("dir/a.txt", "A");
  w->PutCloud("dir/sub/b.txt", "B");
  w->PutCloud("top.txt", "T");
  // The first pass downloads everything and records states for dir and its contents.
  ASSERT_TRUE(pass(options("two_way")).Err);
  ASSERT_EQ(w->ReadLocal("dir/sub/b.txt"), "B");
  auto before = w->Contents();
  // The stored states still list dir, so the second pass must read the missing folder as a local
  // delete rather than download it again.
  w->UserDeletes("dir");
  auto res = pass(options("two_way"));
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_FALSE(platform::Stat(w->LocalPath("dir"))) << "the deleted folder came back";
  EXPECT_FALSE(w->ReadLocal("dir/a.txt"));
  EXPECT_EQ(w->ReadLocal("top.txt"), "T");
  EXPECT_EQ(w->LostContent(before), std::vector<std::string>{});
}

TEST_F(PassTest, RenamedPlaceholderDoesNotStopLaterPasses) {
  w->PutCloud("a.txt", "cloud A");
  // The seven-byte filler matches the length of "cloud A".
  placeholder("a.txt", "0123456");
  storeState("a.txt", "a.txt", state::StatusRemoteOnly);
  w->MoveLocal("a.txt", "b.txt");
  // Reassigned rather than extended, so only the new path reports as a placeholder.
  fs->placeholders = {w->LocalPath("b.txt")};
  auto before = w->Contents();
  auto ph = std::make_shared<RecordingPlaceholders>();
  // Both passes share one manager, and the second runs on the states the first left behind;
  // neither may fail.
  for (int i = 0; i < 2; ++i) {
    auto res = pass(options("two_way", "cloud_only", ph));
    ASSERT_TRUE(res.Err) << "pass " << i << ": " << res.Err.error().Text();
  }
  // The rename was followed, not taken for an orphan.
  EXPECT_EQ(w->ReadCloud("b.txt"), "cloud A");
  EXPECT_FALSE(w->ReadCloud("a.txt"));
  ASSERT_TRUE(stateOf("b.txt"));
  EXPECT_EQ(stateOf("b.txt")->Status, "remote_only");
  EXPECT_EQ(w->LostContent(before), std::vector<std::string>{});
}

TEST_F(PassTest, DownloadOnlyNeverChangesTheCloud) {
  // Sets up a local move, a local delete, a new file and a new folder, each of which a two-way
  // pass would send to the cloud.
  w->WriteLocal("moved.txt", "M");
  w->PutCloud("moved.txt", "M");
  w->Track("moved.txt");
  w->WriteLocal("gone.txt", "G");
  w->PutCloud("gone.txt", "G");
  w->Track("gone.txt");
  w->MoveLocal("moved.txt", "renamed.txt");
  w->UserDeletes("gone.txt");
  w->WriteLocal("new.txt", "N");
  (void)platform::MkdirAll(w->LocalPath("newdir"));
  w->PutCloud("cloud.txt", "C");
  // Cleared after the setup, so only the pass's own requests are checked.
  w->Service().ClearRequests();
  auto res = pass(options("download_only"));
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  // None of the local changes reach the cloud, while the new cloud file still comes down.
  EXPECT_EQ(w->ChangingRequests(), std::vector<std::string>{});
  EXPECT_EQ(w->ReadCloud("moved.txt"), "M");
  EXPECT_EQ(w->ReadCloud("gone.txt"), "G");
  EXPECT_EQ(w->ReadLocal("cloud.txt"), "C");
}

}  // namespace
}  // namespace brindlecove::sync
