// Recovery of interrupted transfers and the clean-up of duplicate conflict copies: the rules as
// tables, then the steps against a real store, real files and a scripted file operator.
#include "internal/sync/recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/config/config.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/conflict.hpp"
#include "internal/sync/fingerprint.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/testworld/support.hpp"

namespace brindlecove::sync {
namespace {

using base::PathStyle;
using testworld::ScriptedFileOperator;

// Returns one background context kept for the whole test run, so every call that takes a `const
// base::Context&` gets an object that outlives it.
const base::Context& bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

// A fixed pass time shared by every step test. `kStamp` is the suffix that generated conflict
// names insert before the extension, as the ConflictPaths cases show.
const PassTime kPass = PassTime(std::chrono::seconds(1760000000));
constexpr const char* kStamp = " (conflict 20240102-030405)";

// Builds a cloud file entry whose `RemoteID` is "id-" plus its path, so tests can predict it
// (SyncingStates expects "id-/r/a.txt"). Its mtime is fixed at 1700000000, which the remote_only
// check relies on.
RemoteEntry file(std::string path, std::int64_t size, std::string hash, std::string etag = "") {
  RemoteEntry e;
  e.Path = std::move(path);
  e.RemoteID = "id-" + e.Path;
  e.Size = size;
  e.MTimeUnix = 1700000000;
  e.Hash = std::move(hash);
  e.MetadataETag = std::move(etag);
  return e;
}

// Keys entries by `Path` with `insert_or_assign`, so a later entry with the same path replaces an
// earlier one.
RemoteEntryMap mapOf(std::vector<RemoteEntry> entries) {
  RemoteEntryMap m;
  for (auto& e : entries) m.insert_or_assign(e.Path, e);
  return m;
}

// ---- rules ----------------------------------------------------------------------------

TEST(RecoveryRules, UnchangedConflictIsNotUploadedAgain) {
  // The base case is a conflict state pointing at the copy's cloud path, with size 5, mtime 100
  // and the fingerprint of those two values; each table row changes one thing about it or about
  // the local file.
  state::FileState st;
  st.Status = "conflict";
  st.RemotePath = std::string("/r/a") + kStamp + ".txt";
  st.Size = 5;
  st.MTimeUnix = 100;
  st.Fingerprint = Fingerprint(5, 100);
  // Builds a scan record from size, mtime and fingerprint only; the rule under test reads no other
  // field.
  auto local = [](std::int64_t size, std::int64_t mtime, std::string fp) {
    LocalFile f;
    f.Size = size;
    f.MTimeUnix = mtime;
    f.Fingerprint = std::move(fp);
    return f;
  };
  // Copies the base state and applies one change, so a row differs from "unchanged" in exactly
  // that field.
  auto with = [&](auto fn) {
    auto s = st;
    fn(s);
    return s;
  };
  struct Case {
    const char* name;
    state::FileState st;
    LocalFile local;
    std::string target;
    bool want;
  };
  // Every row targets "/r/a.txt", which differs from the base state's copy path. The "own path"
  // row expects the double-slash spelling to count as that same path. The two rows without
  // fingerprints show the fallback: size and mtime must both match.
  const Case cases[] = {
      {"unchanged", st, local(5, 100, Fingerprint(5, 100)), "/r/a.txt", true},
      {"time changed", st, local(5, 101, Fingerprint(5, 101)), "/r/a.txt", false},
      {"size changed", st, local(6, 100, Fingerprint(6, 100)), "/r/a.txt", false},
      {"not a conflict state", with([](auto& s) { s.Status = "clean"; }),
       local(5, 100, Fingerprint(5, 100)), "/r/a.txt", false},
      {"state at the file's own path", with([](auto& s) { s.RemotePath = "/r//a.txt"; }),
       local(5, 100, Fingerprint(5, 100)), "/r/a.txt", false},
      {"no fingerprints: size and time", with([](auto& s) { s.Fingerprint.clear(); }),
       local(5, 100, ""), "/r/a.txt", true},
      {"no fingerprints, time differs", with([](auto& s) { s.Fingerprint.clear(); }),
       local(5, 99, ""), "/r/a.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::shouldSkipUnchangedLocalConflict(c.target, c.local, c.st), c.want) << c.name;
  }
}

// The rows cover both stamp spellings: " (conflict …)" before the extension and "_conflict_…"
// inside a double extension. They also show that doubled slashes collapse, that a name which is
// only the stamp yields nothing, that a copy at the top of the tree keeps its leading slash, and
// that a plain or empty path yields nothing.
TEST(RecoveryRules, ConflictPaths) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::string("/r/a") + kStamp + ".txt", "/r/a.txt"},
      {"/r/d/a.tar_conflict_20240102-030405.gz", "/r/d/a.tar.gz"},
      {std::string("/r//x/") + kStamp + ".txt", "/r/x/.txt"},  // the extension is the name
      {std::string("/r/x/") + kStamp, std::nullopt},
      {std::string("/a") + kStamp, "/a"},
      {"/r/a.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::originalRemotePathForConflict(c.in), c.want) << c.in;
  }
  // The name's last element is found across backslash separators as well as slashes.
  EXPECT_TRUE(rules::isGeneratedConflictFileName(std::string("C:\\x\\a") + kStamp + ".txt"));
  EXPECT_FALSE(rules::isGeneratedConflictFileName("/x/a.txt"));

  // Three outcomes: a state already at its own cloud path keeps that path, a copy's path maps back
  // to its source, and an unrelated cloud path with a local path outside /l gives an empty string.
  state::FileState st;
  st.LocalPath = "/l/d/b.txt";
  st.RemotePath = "/r/d/b.txt";
  EXPECT_EQ(canonicalPathForConflictState("/l", "/r", st, PathStyle::kPosix), "/r/d/b.txt");
  st.RemotePath = std::string("/r/d/c") + kStamp + ".txt";
  EXPECT_EQ(canonicalPathForConflictState("/l", "/r", st, PathStyle::kPosix), "/r/d/c.txt");
  st.RemotePath = "/elsewhere.txt";
  st.LocalPath = "/other/b.txt";
  EXPECT_EQ(canonicalPathForConflictState("/l", "/r", st, PathStyle::kPosix), "");
}

TEST(RecoveryRules, ExactDuplicates) {
  struct Case {
    const char* name;
    RemoteEntry a, b;
    bool want;
  };
  // A folder with a hash is still never a duplicate, even beside a file of equal size and hash.
  RemoteEntry dir = file("/d", 0, "h");
  dir.IsDir = true;
  // The first row shows that a leading blank and letter case in the hash are ignored.
  const Case cases[] = {
      {"same size, hash ignoring case and blanks", file("/a", 5, " ABC"), file("/b", 5, "abc"), true},
      {"size differs", file("/a", 5, "abc"), file("/b", 6, "abc"), false},
      {"hash differs", file("/a", 5, "abc"), file("/b", 5, "abd"), false},
      {"no hashes", file("/a", 5, ""), file("/b", 5, ""), false},
      {"a folder", dir, file("/b", 0, "h"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::remoteEntriesExactDuplicate(c.a, c.b), c.want) << c.name;
  }
}

TEST(RecoveryRules, FilterByDeletedLocals) {
  // Under Windows style the identity key ignores case, so the key "c:\r\a.txt" drops "C:\R\A.txt".
  // The state with an empty local path is kept, and an empty key set returns the input unchanged.
  std::vector<state::FileState> states(3);
  states[0].LocalPath = "C:\\R\\A.txt";
  states[1].LocalPath = "C:\\r\\b.txt";
  states[2].LocalPath = "";
  auto out = rules::filterFileStatesByDeletedLocals(states, {"c:\\r\\a.txt"}, PathStyle::kWindows);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].LocalPath, "C:\\r\\b.txt");
  EXPECT_EQ(rules::filterFileStatesByDeletedLocals(states, {}, PathStyle::kWindows), states);
}

// ---- steps ----------------------------------------------------------------------------

class Recovery : public ::testing::Test {
 protected:
  // Each test gets a fresh store in a scratch folder, a "root" sync folder and a scripted file
  // operator wired into the engine. Cloud deletes start enabled because several duplicate cases
  // need them; the "deletes disabled" row turns them off.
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
  }

  // Turns a slash-separated relative path into the native path under root, which is the form
  // states are stored under.
  std::string local(std::string_view rel) { return base::JoinPath(root, base::FromSlash(rel)); }

  // Writes a local file and returns its scan record (hash left empty, as the scan does).
  LocalFile write(std::string_view rel, std::string_view data, std::int64_t mtime = 1700000000) {
    // The fingerprint is built from size and mtime, the same pair the rules compare, and the hash
    // is left empty. The code under test must therefore compute the digest itself when it needs
    // one.
    std::string p = dir.Write("root/" + std::string(rel), data, mtime);
    LocalFile f;
    f.LocalPath = p;
    f.RelPath = std::string(rel);
    f.Size = static_cast<std::int64_t>(data.size());
    f.MTimeUnix = mtime;
    f.Fingerprint = Fingerprint(f.Size, mtime);
    return f;
  }

  // Writes the data to a scratch file and hashes it with the same `hashLocalFile` the code uses,
  // so expected hashes match its digests. The result is empty if hashing fails.
  std::string digest(std::string_view data) {
    std::string p = dir.Write("digest.bin", data);
    return hashLocalFile(p).value_or("");
  }

  // Stores a state with size 5, the length of "hello", so size checks against the usual content
  // line up. The upsert replaces any earlier state at the same local path.
  state::FileState stateFor(std::string_view rel, std::string remotePath, std::string status) {
    state::FileState st;
    st.LocalPath = local(rel);
    st.RemotePath = std::move(remotePath);
    st.RemoteID = "sid";
    st.Status = std::move(status);
    st.Size = 5;
    EXPECT_TRUE(store->UpsertFileState(bg(), st));
    return st;
  }

  // Reads the current stored state; nullopt means the store holds none for that path.
  std::optional<state::FileState> stored(std::string_view rel) {
    auto st = store->GetFileState(bg(), local(rel));
    if (!st) return std::nullopt;
    return *st;
  }

  testworld::Scratch dir;
  std::shared_ptr<testworld::SwitchableStore> store;
  std::shared_ptr<ScriptedFileOperator> ops;
  std::string root;
  Engine engine;
  config::Config cfg;
};

// Each row stores one state and runs recovery once. `settled` counts a syncing state that became
// clean or remote_only or was removed. Rows that leave the state "syncing", and the row whose
// state is not syncing at all, expect zero settled.
TEST_F(Recovery, SyncingStates) {
  const std::string h = digest("hello");
  struct Case {
    const char* name;
    std::string policy;
    bool localFile;           // "hello" at the local path
    std::string localContent = "hello";
    std::optional<RemoteEntry> entry;
    std::string status;       // stored status
    // expected
    std::optional<std::string> wantStatus;  // nullopt: the state is gone
    bool settled;
  };
  // A folder at the file's cloud path keeps the state syncing, even when the local content would
  // match.
  RemoteEntry folderEntry = file("/r/a.txt", 0, "");
  folderEntry.IsDir = true;
  const Case cases[] = {
      {"both present and equal", "mirror_local", true, "hello", file("/r/a.txt", 5, h), "syncing",
       "clean", true},
      {"both present, content differs", "mirror_local", true, "jello", file("/r/a.txt", 5, h),
       "syncing", "syncing", false},
      {"cloud side is a folder", "mirror_local", true, "hello", folderEntry, "syncing", "syncing",
       false},
      {"no local copy under cloud_only", "cloud_only", false, "", file("/r/a.txt", 5, h),
       "syncing", "remote_only", true},
      {"no local copy under mirror_local", "mirror_local", false, "", file("/r/a.txt", 5, h),
       "syncing", "syncing", false},
      {"local copy only", "mirror_local", true, "hello", std::nullopt, "syncing", "syncing", false},
      {"neither side", "mirror_local", false, "", std::nullopt, "syncing", std::nullopt, true},
      {"not syncing", "mirror_local", false, "", std::nullopt, "error", "error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::Remove(local("a.txt"));
    std::vector<LocalFile> scanned;
    if (c.localFile) scanned.push_back(write("a.txt", c.localContent));
    auto st = stateFor("a.txt", "/r/a.txt", c.status);
    auto remote = c.entry ? mapOf({*c.entry}) : RemoteEntryMap{};
    auto res = recoverStaleSyncingStates(engine, bg(), root, "/r", c.policy, scanned, remote, {st},
                                         kPass);
    // `Err` tests true on success; on failure its error text is printed.
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    EXPECT_EQ(res.Settled, c.settled ? 1 : 0);
    auto now = stored("a.txt");
    ASSERT_EQ(now.has_value(), c.wantStatus.has_value());
    ASSERT_EQ(res.States.size(), c.wantStatus ? 1u : 0u);
    if (!c.wantStatus) continue;
    EXPECT_EQ(now->Status, *c.wantStatus);
    // The returned state must equal what the store now holds.
    EXPECT_EQ(res.States[0], *now);
    // Under cloud_only with no local copy, the state takes the cloud entry's size, mtime, hash and
    // id.
    if (*c.wantStatus == "remote_only") {
      EXPECT_EQ(now->Size, 5);
      EXPECT_EQ(now->MTimeUnix, 1700000000);
      EXPECT_EQ(now->RemoteHash, h);
      EXPECT_EQ(now->RemoteID, "id-/r/a.txt");
    }
  }
}

// With neither side present, recovery deletes the state. The forced store failure therefore comes
// back as an error, with an empty state list.
TEST_F(Recovery, SyncingWriteFailureIsReturned) {
  auto st = stateFor("a.txt", "/r/a.txt", "syncing");
  store->failDeleteFileState = true;
  auto res = recoverStaleSyncingStates(engine, bg(), root, "/r", "mirror_local", {}, {}, {st}, kPass);
  EXPECT_FALSE(res.Err);
  EXPECT_TRUE(res.States.empty());
}

// One conflict state whose copy is /r/a (conflict ...).txt and whose canonical file is /r/a.txt.
TEST_F(Recovery, DuplicateConflictCopies) {
  // The canonical file /r/a.txt is always listed with hash h and etag "ce".
  const std::string h = digest("hello");
  const std::string copyPath = std::string("/r/a") + kStamp + ".txt";
  const std::string copyRel = std::string("a") + kStamp + ".txt";
  // Row defaults: the copy is listed, deletes are enabled, the mode is two_way and the local a.txt
  // holds "hello".
  struct Case {
    const char* name;
    bool copyListed = true;
    std::string copyHash{};
    bool deleteEnabled = true;
    std::string mode = "two_way";
    std::string canonicalLocal = "hello";  // "" : no local file at a.txt
    std::optional<base::Error> reply{};
    // expected
    bool resolved = false, deleted = false, kept = false;
    std::string error{};
  };
  // Expected outcomes: an equal copy is deleted and the state moves onto the canonical file. A
  // copy already gone still resolves when the local canonical agrees. A local canonical that
  // differs leaves everything alone. With no local canonical the copy is deleted and the state
  // dropped. A stale-delete reply leaves the state unresolved without error. Any other failure
  // surfaces with the copy's path in its text.
  const Case cases[] = {
      {.name = "exact duplicate deleted", .copyHash = h, .resolved = true, .deleted = true,
       .kept = true},
      {.name = "copy differs", .copyHash = "other"},
      {.name = "deletes disabled", .copyHash = h, .deleteEnabled = false},
      {.name = "download_only leaves the cloud alone", .copyHash = h, .mode = "download_only"},
      {.name = "copy gone, evidence agrees", .copyListed = false, .resolved = true, .kept = true},
      {.name = "local canonical differs", .copyHash = h, .canonicalLocal = "jello"},
      {.name = "no local file: state dropped", .copyHash = h, .canonicalLocal = "",
       .resolved = true, .deleted = true},
      {.name = "stale copy stays", .copyHash = h, .reply = ErrRemoteDeleteStale()},
      {.name = "delete failure", .copyHash = h, .reply = base::Error::New("down"),
       .error = "delete duplicate conflict " + copyPath + ": down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::Remove(local("a.txt"));
    std::vector<LocalFile> scanned;
    if (!c.canonicalLocal.empty()) scanned.push_back(write("a.txt", c.canonicalLocal));
    auto st = stateFor(copyRel, copyPath, "conflict");
    std::vector<RemoteEntry> listed = {file("/r/a.txt", 5, h, "ce")};
    if (c.copyListed) listed.push_back(file(copyPath, 5, c.copyHash, "copy-etag"));
    auto remote = mapOf(listed);
    // A new operator for each row, so `calls()` records only this row's deletes.
    ops = std::make_shared<ScriptedFileOperator>();
    if (c.reply) ops->failures.emplace(copyPath, *c.reply);
    engine.FileOperator = ops;
    cfg.FileOperations.DeleteEnabled = c.deleteEnabled;

    auto res = cleanupExactDuplicateConflicts(engine, bg(), root, "/r", "mirror_local", cfg, c.mode,
                                              scanned, remote, {st}, kPass);
    if (!c.error.empty()) {
      ASSERT_FALSE(res.Err);
      EXPECT_EQ(res.Err.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    EXPECT_EQ(res.Resolved, c.resolved ? 1 : 0);
    EXPECT_EQ(res.CloudDeleted, c.deleted ? 1 : 0);
    // Each resolved state is counted once, as either deleted or skipped.
    EXPECT_EQ(res.Counts.Deleted + res.Counts.Skipped, res.Resolved);
    // The cloud map is edited in place: a deleted copy leaves it.
    EXPECT_EQ(remote.contains(copyPath), c.copyListed && !c.deleted);
    EXPECT_EQ(res.Removed.contains(copyPath), c.deleted);
    if (c.deleted) {
      auto calls = ops->calls();
      ASSERT_EQ(calls.size(), 1u);
      // The delete is made conditional on the copy's etag. Its operation id is derived
      // deterministically from these four values, so a retried delete reuses the same id.
      EXPECT_EQ(calls[0].IfMatch, "copy-etag");
      EXPECT_EQ(calls[0].ClientOperationID,
                deterministicOperationID({"duplicate-conflict-delete", "id-" + copyPath, copyPath,
                                          "copy-etag"}));
    }
    // Unresolved rows return the states as passed in and leave the stored conflict state in place.
    if (!c.resolved) {
      EXPECT_EQ(res.States, std::vector<state::FileState>{st});
      EXPECT_TRUE(stored(copyRel).has_value());
      continue;
    }
    EXPECT_FALSE(stored(copyRel).has_value());
    ASSERT_EQ(res.States.size(), c.kept ? 1u : 0u);
    // A kept state is rewritten onto the canonical file: the local a.txt, /r/a.txt, the canonical
    // etag "ce" and status clean. It is stored under the new local path.
    if (c.kept) {
      EXPECT_EQ(res.States[0].LocalPath, local("a.txt"));
      EXPECT_EQ(res.States[0].RemotePath, "/r/a.txt");
      EXPECT_EQ(res.States[0].RemoteETag, "ce");
      EXPECT_EQ(res.States[0].Status, "clean");
      EXPECT_EQ(stored("a.txt"), res.States[0]);
    }
    (void)store->DeleteFileState(bg(), local("a.txt"));
  }
}

TEST_F(Recovery, LocalDuplicateConflictFiles) {
  // The copy's source is d/a.txt, and its cloud path is /r/d/a.txt.
  const std::string conflictRel = std::string("d/a") + kStamp + ".txt";
  struct Case {
    const char* name;
    std::string source;        // "" : no local source file
    std::string copy = "hello";
    std::string cloudHash{};   // the cloud file at /r/d/a.txt, when set
    bool queuedDelete = false;  // a pending delete of the source
    bool removed = false;
  };
  const std::string h = digest("hello");
  // "hello!" differs by size. Once the local source is gone, only an equal cloud file at the
  // source's cloud path counts. A queued delete of the source keeps the copy even when the cloud
  // agrees.
  const Case cases[] = {
      {.name = "source equal", .source = "hello", .removed = true},
      {.name = "source differs", .source = "jello"},
      {.name = "source size differs", .source = "hello!"},
      {.name = "source gone, cloud equal", .source = "", .cloudHash = h, .removed = true},
      {.name = "source gone, cloud differs", .source = "", .cloudHash = "abc"},
      {.name = "source gone, nothing listed", .source = ""},
      {.name = "source about to be deleted", .source = "", .cloudHash = h, .queuedDelete = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveAll(local("d"));
    if (!c.source.empty()) write("d/a.txt", c.source);
    write(conflictRel, c.copy);
    // The state's cloud path /r/d/x.txt is not the source's. The "cloud equal" row still removes
    // the copy, so the cloud file is looked up by the name-derived path.
    stateFor(conflictRel, "/r/d/x.txt", "conflict");
    auto remote = c.cloudHash.empty() ? RemoteEntryMap{} : mapOf({file("/r/d/a.txt", 5, c.cloudHash)});
    std::int64_t opID = 0;
    // The cleanup reads pending queued deletes itself, so the test only enqueues one for the
    // source's local path.
    if (c.queuedDelete) {
      state::LocalOperation op;
      op.LocalRoot = root;
      op.Path = local("d/a.txt");
      op.Operation = "delete";
      opID = store->EnqueueLocalOperation(bg(), op).value_or(state::LocalOperation{}).ID;
    }
    auto res = cleanupLocalDuplicateConflicts(engine, bg(), root, "/r", remote);
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    EXPECT_EQ(res.Removed, c.removed ? 1 : 0);
    EXPECT_EQ(platform::Stat(local(conflictRel)).has_value(), !c.removed);
    EXPECT_EQ(stored(conflictRel).has_value(), !c.removed);
    // `Keys` holds identity keys, as `localPathKey` makes them, not raw paths.
    EXPECT_EQ(res.Keys.contains(localPathKey(local(conflictRel))), c.removed);
    // Completes the queued delete so it cannot cover the next row's source, then clears the copy's
    // state so the next row starts empty.
    if (opID) (void)store->MarkLocalOperationsCompleteByID(bg(), {opID});
    (void)store->DeleteFileState(bg(), local(conflictRel));
  }
}

// The context is cancelled before the call. The cleanup must then return an error and leave the
// copy in place, even though it equals its source.
TEST_F(Recovery, LocalCleanupStopsWhenCancelled) {
  write("a.txt", "hello");
  write(std::string("a") + kStamp + ".txt", "hello");
  auto [ctx, cancel] = base::WithCancel(bg());
  cancel();
  auto res = cleanupLocalDuplicateConflicts(engine, ctx, root, "/r", {});
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.Removed, 0);
  EXPECT_TRUE(platform::Stat(local(std::string("a") + kStamp + ".txt")).has_value());
}

}  // namespace
}  // namespace brindlecove::sync
