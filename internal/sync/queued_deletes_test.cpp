// Queued local deletes: the rules as tables, then the steps against a real store, real local
// files and a scripted file operator.
#include "internal/sync/queued_deletes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/config/config.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/testworld/support.hpp"

namespace brindlecove::sync {
namespace {

using base::PathStyle;
using testworld::ScriptedFileOperator;

// Builds the background context once, on the first call, and hands the same instance to every test
// and helper, so all store and engine calls share one context.
const base::Context& bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

// Builds a listed cloud file whose RemoteID is "id-" plus its path and whose size is 5. The etag
// and hash stay empty unless given, so a case can leave out either version field.
RemoteEntry file(std::string path, std::string etag = "", std::string hash = "") {
  RemoteEntry e;
  e.Path = std::move(path);
  e.RemoteID = "id-" + e.Path;
  e.Size = 5;
  e.MetadataETag = std::move(etag);
  e.Hash = std::move(hash);
  return e;
}

// Reuses file for the id and etag, then marks the entry as a folder of size 0; its hash is always
// empty.
RemoteEntry folder(std::string path, std::string etag = "") {
  RemoteEntry e = file(std::move(path), std::move(etag));
  e.IsDir = true;
  e.Size = 0;
  return e;
}

// Keys each entry by its Path. When two entries share a path, insert_or_assign lets the later one
// win.
RemoteEntryMap mapOf(std::vector<RemoteEntry> entries) {
  RemoteEntryMap m;
  for (auto& e : entries) m.insert_or_assign(e.Path, e);
  return m;
}

// ---- rules ----------------------------------------------------------------------------

TEST(DeleteRules, OperationWords) {
  // Accepted words show that matching ignores surrounding whitespace and letter case, as in "
  // Removed\t" and "DELETE".
  for (const char* w : {"delete", "deleted", "removed", "  Removed\t", "DELETE"}) {
    EXPECT_TRUE(rules::isLocalDeleteOperation(w)) << w;
  }
  // Rejected words show that only whole words count: "remove" and "deletes" differ from the
  // accepted forms by one letter and still fail, and a blank operation fails.
  for (const char* w : {"", "rename", "create", "remove", "deletes"}) {
    EXPECT_FALSE(rules::isLocalDeleteOperation(w)) << w;
  }
}

TEST(DeleteRules, UnderLocalRoot) {
  struct Case {
    std::string path, root;
    PathStyle style;
    bool want;
  };
  // A trailing slash on the root still matches the root itself, ".." may not climb out, and "/rx"
  // is not under "/r" because a separator must follow the root. "..a" is a plain name. A blank
  // root accepts any path, a relative path never matches, and Windows paths compare without case
  // but need the same drive.
  const Case cases[] = {
      {"/r/a.txt", "/r", PathStyle::kPosix, true},
      {"/r", "/r/", PathStyle::kPosix, true},
      {"/r/../x", "/r", PathStyle::kPosix, false},
      {"/rx/a", "/r", PathStyle::kPosix, false},
      {"/r/..a", "/r", PathStyle::kPosix, true},
      {"/anything", "  ", PathStyle::kPosix, true},
      {"relative/a", "/r", PathStyle::kPosix, false},
      {"C:\\Root\\a.txt", "c:\\root", PathStyle::kWindows, true},
      {"D:\\root\\a.txt", "C:\\root", PathStyle::kWindows, false},
      {"C:\\root2\\a.txt", "C:\\root", PathStyle::kWindows, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::isUnderLocalRoot(c.path, c.root, c.style), c.want) << c.path << " in " << c.root;
  }
}

TEST(DeleteRules, RetireAndDeferThresholds) {
  // Builds an intent with one operation ID, where only the attempt count and the error flag vary
  // between cases.
  auto intent = [](std::int64_t attempts, bool err) {
    localDeleteIntent in;
    in.LocalPath = "/l/a";
    in.RemotePath = "/r/a";
    in.OperationIDs = {1};
    in.MaxAttempts = attempts;
    in.HasLastError = err;
    return in;
  };
  struct Case {
    const char* name;
    localDeleteIntent in;
    bool retire, defer;
  };
  // noIDs and noLocal start from a case that would be retired (30 attempts with an error), then
  // lose their operation IDs or local path. Their rows show that either gap defers the intent
  // without retiring it.
  localDeleteIntent noIDs = intent(30, true);
  noIDs.OperationIDs.clear();
  localDeleteIntent noLocal = intent(30, true);
  noLocal.LocalPath.clear();
  // The thresholds read from these rows: with an error, 9 attempts does nothing, 10 defers and 25
  // both retires and defers. Without an error, even 30 attempts neither retires nor defers.
  const Case cases[] = {
      {"error, 9 attempts", intent(9, true), false, false},
      {"error, 10 attempts", intent(10, true), false, true},
      {"error, 24 attempts", intent(24, true), false, true},
      {"error, 25 attempts", intent(25, true), true, true},
      {"no error, 30 attempts", intent(30, false), false, false},
      {"no operations", noIDs, false, true},
      {"no local path", noLocal, false, true},
  };
  // The entry is listed as a file so that only the intent's own fields decide; the check below
  // lists the same path as a folder instead.
  const RemoteEntryMap remote = mapOf({file("/r/a")});
  for (const auto& c : cases) {
    EXPECT_EQ(rules::shouldRetireStaleTrackedLocalDelete(c.in), c.retire) << c.name;
    EXPECT_EQ(rules::shouldDeferLocalDeleteIntent(c.in, remote), c.defer) << c.name;
  }
  // Folders always wait for the local files and moves.
  EXPECT_TRUE(rules::shouldDeferLocalDeleteIntent(intent(0, false), mapOf({folder("/r/a")})));
}

TEST(DeleteRules, VersionSeenAndIfMatch) {
  // A state with only the remote etag and hash set, the two values the version rules compare.
  auto st = [](std::string etag, std::string hash) {
    state::FileState s;
    s.RemoteETag = std::move(etag);
    s.RemoteHash = std::move(hash);
    return s;
  };
  struct Case {
    const char* name;
    RemoteEntry entry;
    state::FileState st;
    bool unchanged, seen;
    std::string ifMatch;
  };
  // Equal etags mean unchanged and seen. With both etags empty, hashes are compared without case.
  // Nothing comparable counts as unchanged but not seen. For If-Match the state's values win over
  // the listed ones: "etag moved on" still sends "e1". When the state is empty the listed etag or
  // hash is used instead.
  const Case cases[] = {
      {"same etag", file("/a", "e1", "h"), st("e1", "h"), true, true, "e1"},
      {"etag moved on", file("/a", "e2", "h"), st("e1", "h"), false, false, "e1"},
      {"hashes only, equal ignoring case", file("/a", "", "ABC"), st("", "abc"), true, true, "abc"},
      {"hashes only, differ", file("/a", "", "abd"), st("", "abc"), false, false, "abc"},
      {"nothing comparable", file("/a", "e1"), st("", ""), true, false, "e1"},
      {"no state: listed version", file("/a", "", "h"), state::FileState{}, true, false, "h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::remoteUnchangedSinceState(c.entry, c.st), c.unchanged) << c.name;
    EXPECT_EQ(rules::remoteVersionSeen(c.entry, c.st), c.seen) << c.name;
    EXPECT_EQ(rules::lastSeenVersionETag(c.entry, c.st), c.ifMatch) << c.name;
  }
}

TEST(DeleteRules, LocalPathExistence) {
  // A file and a directory exist, while an empty, missing or deeper missing path does not. A path
  // below a regular file also does not exist. Any stat error other than "not exist", such as
  // access denied, counts as existing, and a wrapped not-exist error is still recognised.
  testworld::Scratch dir;
  std::string f = dir.Write("f.txt", "x");
  EXPECT_TRUE(localPathExists(f));
  EXPECT_TRUE(localPathExists(dir.path()));
  EXPECT_FALSE(localPathExists(""));
  EXPECT_FALSE(localPathExists(dir.Sub("missing.txt")));
  EXPECT_FALSE(localPathExists(dir.Sub("missing/deeper.txt")));
  // Below a file: cannot exist.
  EXPECT_FALSE(localPathExists(base::JoinPath(f, "child")));
  EXPECT_TRUE(rules::statErrorMeansLocalPathExists(base::Error::New("access denied")));
  EXPECT_FALSE(rules::statErrorMeansLocalPathExists(
      base::Error::Wrap("stat x", platform::ErrNotExist())));
}

// ---- steps ----------------------------------------------------------------------------

class QueuedDeletes : public ::testing::Test {
 protected:
  // Opens a real store in a scratch directory and creates "root" as the local root. It wires the
  // store and a scripted operator into the engine, turns on file and folder deletes, and maps root
  // to "/r" in two_way mode with cfg supplying capabilities. Cases later swap the operator, the
  // cfg flags and the mode.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    std::string err;
    store = testworld::OpenStore(dir.path(), &err);
    ASSERT_TRUE(store) << err;
    root = dir.Mkdir("root");
    engine.Store = store;
    ops = std::make_shared<ScriptedFileOperator>();
    engine.FileOperator = ops;
    cfg.FileOperations.DeleteEnabled = true;
    cfg.FileOperations.FolderDeleteEnabled = true;
    scope.LocalRoot = root;
    scope.RemoteRoot = "/r";
    scope.Mode = "two_way";
    scope.Capabilities = &cfg;
  }

  // Turns a slash-separated relative path into a native path under root.
  std::string local(std::string_view rel) { return base::JoinPath(root, base::FromSlash(rel)); }

  // Stores a clean state for rel, with remote path "/r/rel", RemoteID "sid-rel", etag e1 and hash
  // h1 unless given, and appends it to states so fileStatesByRemote(states) sees it. The local
  // file is never created, so a tracked path counts as locally deleted unless a test writes it.
  state::FileState track(std::string_view rel, std::string etag = "e1", std::string hash = "h1") {
    state::FileState st;
    st.LocalPath = local(rel);
    st.RemotePath = "/r/" + std::string(rel);
    st.RemoteID = "sid-" + std::string(rel);
    st.RemoteETag = std::move(etag);
    st.RemoteHash = std::move(hash);
    st.Size = 5;
    st.Status = "clean";
    EXPECT_TRUE(store->UpsertFileState(bg(), st));
    states.push_back(st);
    return st;
  }

  // Queues an operation for root and returns its store ID. If the enqueue fails, the expectation
  // records the failure and 0 is returned.
  std::int64_t queue(std::string path, std::string op = "delete", std::int64_t attempts = 0,
                     std::string lastError = "") {
    state::LocalOperation rec;
    rec.LocalRoot = root;
    rec.Path = std::move(path);
    rec.Operation = std::move(op);
    rec.Attempts = attempts;
    rec.LastError = std::move(lastError);
    auto r = store->EnqueueLocalOperation(bg(), rec);
    EXPECT_TRUE(r.has_value());
    return r ? r->ID : 0;
  }

  // IDs of this root's operations still queued, running or retrying, sorted so they compare
  // directly with expected lists. A failed listing reads as empty.
  std::vector<std::int64_t> pendingIDs() {
    auto ops = store->ListLocalOperations(bg(), root, {"queued", "running", "retrying"}, 0);
    std::vector<std::int64_t> ids;
    for (const auto& o : ops.value_or(std::vector<state::LocalOperation>{})) ids.push_back(o.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  bool hasState(std::string_view rel) { return store->GetFileState(bg(), local(rel)).has_value(); }

  // A hand-made intent with no attempts and no error, used where a test skips reading the queue.
  localDeleteIntent intentFor(std::string_view rel, std::vector<std::int64_t> ids) {
    localDeleteIntent in;
    in.LocalPath = local(rel);
    in.RemotePath = "/r/" + std::string(rel);
    in.OperationIDs = std::move(ids);
    return in;
  }

  testworld::Scratch dir;
  // A store whose failure switches (failListOperations, failMarkComplete) let a test make a single
  // store call fail.
  std::shared_ptr<testworld::SwitchableStore> store;
  std::shared_ptr<ScriptedFileOperator> ops;
  std::string root;
  Engine engine;
  config::Config cfg;
  DeleteScope scope;
  std::vector<state::FileState> states;
};

TEST_F(QueuedDeletes, ReadingIntentsSortsOperations) {
  track("gone.txt");
  track("twice.txt");
  track("back.txt");
  // back.txt exists again locally, so its queued delete has become obsolete.
  dir.Write("root/back.txt", "again");
  auto remote = mapOf({file("/r/gone.txt"), file("/r/twice.txt"), file("/r/back.txt"),
                       folder("/r/olddir"), file("/r/untracked.txt")});
  const std::int64_t gone = queue(local("gone.txt"), "  Removed ");
  const std::int64_t twiceA = queue(local("twice.txt"), "delete", 3);
  const std::int64_t twiceB = queue(local("twice.txt"), "deleted", 7, "boom");
  const std::int64_t rename = queue(local("gone.txt"), "rename");
  const std::int64_t back = queue(local("back.txt"));
  const std::int64_t outside = queue(dir.Sub("elsewhere.txt"));
  const std::int64_t untrackedFile = queue(local("untracked.txt"));
  const std::int64_t dirOp = queue(local("olddir"));
  const std::int64_t empty = queue("  ");

  // Reads the queue, joining each operation to the tracked states and the listing, and completes
  // the obsolete ones as it goes.
  auto intents = localDeleteIntents(engine, bg(), scope, states, remote);
  ASSERT_TRUE(intents.has_value()) << intents.error().Text();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *intents) keys.push_back(k);
  // Keys are remote paths in sorted order. back.txt exists locally, elsewhere.txt lies outside
  // root, untracked.txt has no state, the blank path names nothing and the rename is no delete, so
  // none of them becomes an intent. The untracked but listed folder olddir still does.
  EXPECT_EQ(keys, (std::vector<std::string>{"/r/gone.txt", "/r/olddir", "/r/twice.txt"}));
  const auto& twice = intents->at("/r/twice.txt");
  // Two deletes of one path merge: their IDs keep queue order, MaxAttempts is the largest count (7
  // over 3), and one recorded error sets HasLastError.
  EXPECT_EQ(twice.OperationIDs, (std::vector<std::int64_t>{twiceA, twiceB}));
  EXPECT_EQ(twice.MaxAttempts, 7);
  EXPECT_TRUE(twice.HasLastError);
  EXPECT_EQ(intents->at("/r/gone.txt").OperationIDs, std::vector<std::int64_t>{gone});
  EXPECT_EQ(intents->at("/r/olddir").LocalPath, local("olddir"));
  // Obsolete ones are complete; the rename and the merged ones stay queued.
  std::vector<std::int64_t> want = {gone, twiceA, twiceB, rename, dirOp};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pendingIDs(), want);
  (void)back, (void)outside, (void)untrackedFile, (void)empty;
  // Reading the queue never sends a request to the cloud.
  EXPECT_TRUE(ops->calls().empty());
}

TEST_F(QueuedDeletes, ReadingFailsWithTheStore) {
  // A failed queue listing fails the whole read.
  store->failListOperations = true;
  EXPECT_FALSE(localDeleteIntents(engine, bg(), scope, states, {}).has_value());
  store->failListOperations = false;
  queue(local("x.txt"));
  // With an obsolete operation present (x.txt is untracked), failing to mark it complete also
  // fails the read.
  store->failMarkComplete = true;
  EXPECT_FALSE(localDeleteIntents(engine, bg(), scope, states, {}).has_value());
}

TEST_F(QueuedDeletes, SettlingAndRetiring) {
  track("gone.txt");
  track("listed.txt");
  track("old.txt");
  track("young.txt");
  localDeleteIntentMap intents;
  intents["/r/gone.txt"] = intentFor("gone.txt", {queue(local("gone.txt"))});
  intents["/r/listed.txt"] = intentFor("listed.txt", {queue(local("listed.txt"))});
  auto old = intentFor("old.txt", {queue(local("old.txt"), "delete", 25, "x")});
  old.MaxAttempts = 25;
  old.HasLastError = true;
  intents["/r/old.txt"] = old;
  auto young = intentFor("young.txt", {queue(local("young.txt"), "delete", 24, "x")});
  young.MaxAttempts = 24;
  young.HasLastError = true;
  intents["/r/young.txt"] = young;
  // gone.txt is missing from the listing, while old.txt and young.txt have 25 and 24 failed
  // attempts.
  auto remote = mapOf({file("/r/listed.txt"), file("/r/old.txt"), file("/r/young.txt")});

  // Intents whose cloud file is no longer listed are settled: the intent goes and the tracked
  // state is dropped.
  ASSERT_TRUE(completeMissingRemoteDeleteIntents(engine, bg(), intents, remote));
  EXPECT_FALSE(intents.contains("/r/gone.txt"));
  EXPECT_FALSE(hasState("gone.txt"));
  // Retires only old.txt, at 25 attempts with an error, and returns 1; young.txt at 24 stays.
  auto rows = retireStaleTrackedLocalDeleteIntents(engine, bg(), intents);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, 1);
  EXPECT_FALSE(intents.contains("/r/old.txt"));
  EXPECT_TRUE(hasState("old.txt"));  // retiring changes nothing else
  // Only listed.txt and young.txt still have pending operations; gone.txt's and old.txt's
  // operations were completed.
  EXPECT_EQ(pendingIDs(), (std::vector<std::int64_t>{intents.at("/r/listed.txt").OperationIDs[0],
                                                     intents.at("/r/young.txt").OperationIDs[0]}));
  EXPECT_TRUE(ops->calls().empty());
}

TEST_F(QueuedDeletes, FileDeleteNamesTheVersionLastSeen) {
  auto st = track("a.txt", "seen-etag");
  const std::int64_t id = queue(local("a.txt"));
  auto remote = mapOf({file("/r/a.txt", "seen-etag")});
  // The listed RemoteID differs from the tracked "sid-a.txt", and the request below still carries
  // the tracked ID.
  remote["/r/a.txt"].RemoteID = "listed-id";
  auto out = deleteRemoteIfLocalMissing(engine, bg(), scope, true, remote["/r/a.txt"], st,
                                        intentFor("a.txt", {id}), remote, fileStatesByRemote(states),
                                        {});
  ASSERT_TRUE(out.Err) << out.Err.error().Text();
  EXPECT_TRUE(out.Deleted);
  EXPECT_EQ(out.Count, 1);
  auto calls = ops->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Kind, "delete");
  EXPECT_EQ(calls[0].RemoteID, "sid-a.txt");
  EXPECT_EQ(calls[0].IfMatch, "seen-etag");
  // The client operation ID is derived from kind, ID, path and etag, so a retry of the same delete
  // sends the same ID.
  EXPECT_EQ(calls[0].ClientOperationID,
            deterministicOperationID({"delete", "sid-a.txt", "/r/a.txt", "seen-etag"}));
  // Success completes the queued operations, drops the state and removes the entry from the
  // listing map the caller passed in.
  EXPECT_TRUE(pendingIDs().empty());
  EXPECT_FALSE(hasState("a.txt"));
  EXPECT_FALSE(remote.contains("/r/a.txt"));
}

// Each case: one tracked, locally deleted file with one queued delete.
TEST_F(QueuedDeletes, FileDeleteOutcomes) {
  // Defaults describe the plain successful delete; each case sets only the fields that differ.
  struct Case {
    const char* name;
    std::string mode = "two_way";
    std::string listedETag = "e1";
    bool haveOperator = true;
    bool deleteEnabled = true;
    std::optional<base::Error> reply{};
    bool localBack = false;
    // expected
    bool deleted = false, skipped = false, error = false, requested = false, opsDone = false;
    std::string note{};
  };
  // A cloud change seen before sending, or a stale If-Match reply, is a skip that completes the
  // operations. A service error is returned and leaves them queued. download_only, a missing
  // operator and disabled deletes skip without a request and leave them queued. A local file that
  // is back does nothing at all.
  const Case cases[] = {
      {.name = "deleted", .deleted = true, .requested = true, .opsDone = true},
      {.name = "changed in the cloud since", .listedETag = "e2", .skipped = true, .opsDone = true,
       .note = "kept /r/a.txt: it changed in the cloud since the last sync"},
      {.name = "stale if-match", .reply = ErrRemoteDeleteStale(), .skipped = true,
       .requested = true, .opsDone = true,
       .note = "kept /r/a.txt: it changed in the cloud since it was listed"},
      {.name = "service failure", .reply = base::Error::New("boom"), .error = true,
       .requested = true},
      {.name = "download_only", .mode = "download_only", .skipped = true,
       .note = "kept /r/a.txt: download_only never changes the cloud"},
      {.name = "no operator", .haveOperator = false, .skipped = true,
       .note = "delete remote file /r/a.txt: backend file delete support is unavailable: file "
               "operator is not configured"},
      {.name = "deletes disabled", .deleteEnabled = false, .skipped = true,
       .note = "delete remote file /r/a.txt: backend file delete support is unavailable: "
               "/api/clients/config returned file_operations.delete_enabled=false"},
      {.name = "local file is back", .localBack = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh state list and a fresh operator, and the file is removed so it
    // is locally missing.
    states.clear();
    auto st = track("a.txt", "e1");
    (void)platform::Remove(local("a.txt"));
    if (c.localBack) dir.Write("root/a.txt", "back");
    const std::int64_t id = queue(local("a.txt"));
    ops = std::make_shared<ScriptedFileOperator>();
    if (c.reply) ops->failures.emplace("/r/a.txt", *c.reply);
    engine.FileOperator = c.haveOperator ? ops : nullptr;
    cfg.FileOperations.DeleteEnabled = c.deleteEnabled;
    scope.Mode = c.mode;
    auto remote = mapOf({file("/r/a.txt", c.listedETag)});

    auto out = deleteRemoteIfLocalMissing(engine, bg(), scope, true, remote["/r/a.txt"], st,
                                          intentFor("a.txt", {id}), remote,
                                          fileStatesByRemote(states), {});
    // Err holds a result, so !out.Err is true only when an error came back.
    EXPECT_EQ(!out.Err, c.error);
    if (c.error) {
      EXPECT_EQ(out.Err.error().Text(), "delete remote file /r/a.txt: boom");
    }
    EXPECT_EQ(out.Deleted, c.deleted);
    EXPECT_EQ(out.Skipped, c.skipped);
    EXPECT_EQ(out.Note, c.note);
    EXPECT_EQ(!ops->calls().empty(), c.requested);
    EXPECT_EQ(pendingIDs().empty(), c.opsDone);
    EXPECT_EQ(hasState("a.txt"), !c.deleted);
    EXPECT_EQ(remote.contains("/r/a.txt"), !c.deleted);
    (void)store->MarkLocalOperationsCompleteByID(bg(), {id});
    (void)platform::Remove(local("a.txt"));
  }
}

// Each row is a different reason a folder delete cannot be sent. The "disabled" row uses the
// fixture operator, captured when the table is built.
TEST_F(QueuedDeletes, FolderCapabilityReasons) {
  struct Case {
    const char* name;
    std::shared_ptr<FileOperator> op;
    bool folderDelete;
    std::string reason;
  };
  const Case cases[] = {
      {"no operator", nullptr, true, "file operator is not configured"},
      {"no folder operations", std::make_shared<testworld::FileOnlyOperator>(), true,
       "file operator does not support folder operations"},
      {"disabled by the service", ops, false,
       "/api/clients/config returned folder delete support disabled"},
  };
  // Every reason yields a successful result marked Skipped, with the reason in the note and the
  // operation left queued.
  for (const auto& c : cases) {
    engine.FileOperator = c.op;
    cfg.FileOperations.FolderDeleteEnabled = c.folderDelete;
    const std::int64_t id = queue(local("d"));
    auto remote = mapOf({folder("/r/d")});
    auto out = deleteRemoteIfLocalMissing(engine, bg(), scope, true, remote["/r/d"], {},
                                          intentFor("d", {id}), remote, {}, {});
    ASSERT_TRUE(out.Err) << c.name;
    EXPECT_TRUE(out.Skipped) << c.name;
    EXPECT_EQ(out.Note, "delete remote folder /r/d: backend folder delete support is unavailable: " +
                            c.reason)
        << c.name;
    EXPECT_EQ(pendingIDs(), std::vector<std::int64_t>{id}) << c.name;
    (void)store->MarkLocalOperationsCompleteByID(bg(), {id});
  }
  // None of the rows sends any request.
  EXPECT_TRUE(ops->calls().empty());
}

// Both a.txt and b.txt are tracked under d at e1; each case adds something to the listing below
// /r/d.
TEST_F(QueuedDeletes, FolderDeletesOnlyWhatThisClientSaw) {
  struct Case {
    const char* name;
    std::vector<RemoteEntry> extra;      // listed below /r/d besides the tracked /r/d/a.txt
    std::set<std::string> moveSources;
    std::vector<std::string> wantCalls;  // kind:path
    bool deleted, opsDone;
  };
  // The folder goes in one request only when everything listed below it is tracked and unchanged
  // or is a folder. Otherwise only the tracked, unchanged a.txt is deleted and the folder is kept.
  // A pending move out of the folder also leaves the operation queued.
  const Case cases[] = {
      {"everything seen", {folder("/r/d/sub")}, {}, {"delete-folder:/r/d"}, true, true},
      {"a file this client never had", {file("/r/d/new.txt", "n1")}, {}, {"delete:/r/d/a.txt"},
       false, true},
      {"a tracked file changed since", {file("/r/d/b.txt", "e2")}, {}, {"delete:/r/d/a.txt"},
       false, true},
      {"a file was moved out of it", {file("/r/d/b.txt", "e1")}, {"/r/d/b.txt"},
       {"delete:/r/d/a.txt"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    states.clear();
    track("d/a.txt", "e1");
    track("d/b.txt", "e1");
    ops = std::make_shared<ScriptedFileOperator>();
    engine.FileOperator = ops;
    const std::int64_t id = queue(local("d"));
    std::vector<RemoteEntry> listed = {folder("/r/d"), file("/r/d/a.txt", "e1")};
    listed.insert(listed.end(), c.extra.begin(), c.extra.end());
    auto remote = mapOf(listed);
    auto out = deleteRemoteIfLocalMissing(engine, bg(), scope, true, remote["/r/d"], {},
                                          intentFor("d", {id}), remote, fileStatesByRemote(states),
                                          c.moveSources);
    ASSERT_TRUE(out.Err) << out.Err.error().Text();
    std::vector<std::string> calls;
    for (const auto& call : ops->calls()) calls.push_back(call.Kind + ":" + call.Path);
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(out.Deleted, c.deleted);
    EXPECT_EQ(out.Skipped, !c.deleted);
    EXPECT_EQ(pendingIDs().empty(), c.opsDone);
    // In every case a.txt's state and its listing are gone, whether through the folder or on its
    // own.
    EXPECT_FALSE(hasState("d/a.txt"));
    EXPECT_FALSE(remote.contains("/r/d/a.txt"));
    EXPECT_EQ(remote.contains("/r/d"), !c.deleted);
    // After a whole-folder delete, each extra entry below it has left the map and is reported in
    // out.Removed.
    for (const auto& e : c.extra) {
      EXPECT_EQ(remote.contains(e.Path), !c.deleted) << e.Path;
      if (c.deleted) {
        EXPECT_NE(std::find(out.Removed.begin(), out.Removed.end(), e.Path), out.Removed.end());
      }
    }
    (void)store->MarkLocalOperationsCompleteByID(bg(), {id});
  }
}

TEST_F(QueuedDeletes, ApplyingIntents) {
  track("a.txt");
  track("moved.txt");
  track("unlisted.txt");
  localDeleteIntentMap intents;
  intents["/r/a.txt"] = intentFor("a.txt", {queue(local("a.txt"))});
  intents["/r/moved.txt"] = intentFor("moved.txt", {queue(local("moved.txt"))});
  intents["/r/unlisted.txt"] = intentFor("unlisted.txt", {queue(local("unlisted.txt"))});
  const std::int64_t movedID = intents["/r/moved.txt"].OperationIDs[0];
  // unlisted.txt is tracked and queued but not listed, and moved.txt is passed as a move source.
  auto remote = mapOf({file("/r/a.txt", "e1"), file("/r/moved.txt", "e1")});

  auto res = applyQueuedLocalDeleteIntents(engine, bg(), scope, intents, remote,
                                           fileStatesByRemote(states), {"/r/moved.txt"});
  // Only a.txt is sent. unlisted.txt is settled by dropping its state without a request. moved.txt
  // waits, keeping its state, its listing, its intent and its queued operation.
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Deleted, std::set<std::string>{"/r/a.txt"});
  EXPECT_EQ(res.Removed, std::set<std::string>{"/r/a.txt"});
  EXPECT_EQ(res.Count, 1);
  EXPECT_EQ(res.Counts.Deleted, 1);
  EXPECT_EQ(ops->paths("delete"), std::vector<std::string>{"/r/a.txt"});
  EXPECT_FALSE(remote.contains("/r/a.txt"));
  // The move's old path waits, queued, and stays for the later phases.
  EXPECT_TRUE(remote.contains("/r/moved.txt"));
  EXPECT_EQ(std::vector<std::string>{intents.begin()->first}, std::vector<std::string>{"/r/moved.txt"});
  EXPECT_EQ(intents.size(), 1u);
  EXPECT_EQ(pendingIDs(), std::vector<std::int64_t>{movedID});
  EXPECT_FALSE(hasState("unlisted.txt"));
  EXPECT_TRUE(hasState("moved.txt"));
}

TEST_F(QueuedDeletes, ApplyStopsAtTheFirstFailureKeepingWhatWasDone) {
  track("a.txt");
  track("b.txt");
  localDeleteIntentMap intents;
  intents["/r/a.txt"] = intentFor("a.txt", {queue(local("a.txt"))});
  intents["/r/b.txt"] = intentFor("b.txt", {queue(local("b.txt"))});
  // b.txt's delete fails at the operator; a.txt is handled before it.
  ops->failures.emplace("/r/b.txt", base::Error::New("down"));
  auto remote = mapOf({file("/r/a.txt", "e1"), file("/r/b.txt", "e1")});
  auto res = applyQueuedLocalDeleteIntents(engine, bg(), scope, intents, remote,
                                           fileStatesByRemote(states), {});
  // The returned error is a failure, yet a.txt still shows as deleted and b.txt's intent stays for
  // a later pass.
  ASSERT_FALSE(res.Err);
  EXPECT_EQ(res.Err.error().Text(), "delete remote file /r/b.txt: down");
  EXPECT_EQ(res.Deleted, std::set<std::string>{"/r/a.txt"});
  EXPECT_TRUE(intents.contains("/r/b.txt"));
}

TEST_F(QueuedDeletes, SplitDefersFoldersAndRepeatedFailures) {
  localDeleteIntentMap intents;
  intents["/r/file"] = intentFor("file", {1});
  intents["/r/dir"] = intentFor("dir", {2});
  auto failing = intentFor("failing", {3});
  failing.HasLastError = true;
  failing.MaxAttempts = 10;
  intents["/r/failing"] = failing;
  // The operation IDs are plain numbers, since splitting never touches the store.
  auto split = splitLocalDeleteIntents(intents, mapOf({file("/r/file"), folder("/r/dir"),
                                                       file("/r/failing")}));
  // Only the plain file goes first; the folder and the intent with 10 failed attempts and an error
  // are deferred.
  EXPECT_EQ(split.Priority.size(), 1u);
  EXPECT_TRUE(split.Priority.contains("/r/file"));
  EXPECT_TRUE(split.Deferred.contains("/r/dir"));
  EXPECT_TRUE(split.Deferred.contains("/r/failing"));
}

}  // namespace
}  // namespace brindlecove::sync
