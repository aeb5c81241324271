// Local move detection: keys, candidates, the single-match rule, the content check before a
// cloud move and the state rewrite after it.
#include "internal/sync/moves.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/sync/conflict.hpp"
#include "internal/sync/fingerprint.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/testworld/support.hpp"

namespace brindlecove::sync {
namespace {

using base::PathStyle;
using testworld::ScriptedFileOperator;

// One shared background context; every call gets a reference to the same object.
const base::Context& bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

// Fixed pass time; its whole seconds are what replaceMovedState stores as LastSyncUnix,
// 1760000000.
const PassTime kPass = PassTime(std::chrono::seconds(1760000000));

// Listed file entry whose RemoteID is "id-" plus the path, the same form tracked() uses, so cloud
// ids on both sides agree. The mtime is fixed; hash and ETag are blank unless given.
RemoteEntry file(std::string path, std::int64_t size, std::string hash = "", std::string etag = "") {
  RemoteEntry e;
  e.Path = std::move(path);
  e.RemoteID = "id-" + e.Path;
  e.Size = size;
  e.MTimeUnix = 1700000000;
  e.Hash = std::move(hash);
  e.MetadataETag = std::move(etag);
  return e;
}

RemoteEntry folder(std::string path) {
  RemoteEntry e;
  e.Path = std::move(path);
  e.IsDir = true;
  return e;
}

// Keys are the paths exactly as given, not canonicalized, so tests pass canonical paths. A later
// entry with the same path replaces an earlier one.
RemoteEntryMap mapOf(std::vector<RemoteEntry> entries) {
  RemoteEntryMap m;
  for (auto& e : entries) m.insert_or_assign(e.Path, e);
  return m;
}

// When no fingerprint is given, one is derived only for size >= 0 and mtime > 0. With mtime 0 and
// "" the state has no fingerprint and therefore no fingerprint key.
state::FileState tracked(std::string local, std::string remote, std::int64_t size,
                         std::int64_t mtime, std::string fp = "") {
  state::FileState st;
  st.LocalPath = std::move(local);
  st.RemotePath = std::move(remote);
  st.RemoteID = "id-" + st.RemotePath;
  st.Size = size;
  st.MTimeUnix = mtime;
  st.Fingerprint = fp.empty() && size >= 0 && mtime > 0 ? Fingerprint(size, mtime) : fp;
  st.Status = "clean";
  return st;
}

// Scanned files always carry a fingerprint derived from size and time, and no hash.
LocalFile scanned(std::string path, std::string rel, std::int64_t size, std::int64_t mtime) {
  LocalFile f;
  f.LocalPath = std::move(path);
  f.RelPath = std::move(rel);
  f.Size = size;
  f.MTimeUnix = mtime;
  f.Fingerprint = Fingerprint(size, mtime);
  return f;
}

// The last case shows that a given fingerprint is keyed even with a negative size. Only the
// derived fingerprint requires a valid size and time.
TEST(MoveKeys, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> got, want;
  };
  const Case cases[] = {
      {"hash trimmed", rules::moveContentHashKey("  abc \t", 5), "hash:5:abc"},
      {"blank hash", rules::moveContentHashKey("   ", 5), std::nullopt},
      {"negative size", rules::moveContentHashKey("abc", -1), std::nullopt},
      {"zero size hashes", rules::moveContentHashKey("e3b0", 0), "hash:0:e3b0"},
      {"fingerprint trimmed", rules::moveFingerprintKey(7, " 7:99 ", 0), "fingerprint:7:7:99"},
      {"fingerprint from time", rules::moveFingerprintKey(7, "", 99), "fingerprint:7:7:99"},
      {"no time", rules::moveFingerprintKey(7, "", 0), std::nullopt},
      {"negative size without fp", rules::moveFingerprintKey(-1, "", 99), std::nullopt},
      {"given fp with negative size", rules::moveFingerprintKey(-1, "x", 0), "fingerprint:-1:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(MoveIndex, CandidatesAreVanishedFilesStillListed) {
  const auto remote = mapOf({file("/r/gone.txt", 5, "h1"), file("/r/here.txt", 5),
                             folder("/r/dir"), file("/r/nokeys.txt", 3)});
  std::vector<state::FileState> states = {
      tracked("/l/gone.txt", "/r/gone.txt", 5, 100),
      tracked("/l/here.txt", "/r/here.txt", 5, 100),      // still scanned
      tracked("/l/unlisted.txt", "/r/unlisted.txt", 5, 100),  // cloud file gone too
      tracked("/l/dir", "/r/dir", 5, 100),                // cloud side is a folder
      tracked("", "/r/gone.txt", 5, 100),                 // no local path
      tracked("/l/nokeys.txt", "/r/nokeys.txt", 3, 0, ""),  // counted without a key
  };
  const std::vector<LocalFile> files = {scanned("/l/here.txt", "here.txt", 5, 100)};
  auto idx = buildPendingLocalMoveIndex(files, remote, states, PathStyle::kPosix);
  // nokeys.txt counts, but with mtime 0 and no fingerprint it gets no key in either map.
  EXPECT_EQ(idx.Count, 2);
  ASSERT_EQ(idx.ByHash.count("hash:5:h1"), 1u);
  EXPECT_EQ(idx.ByHash.at("hash:5:h1")[0].LocalPath, "/l/gone.txt");
  ASSERT_EQ(idx.ByFingerprint.count("fingerprint:5:5:100"), 1u);
  EXPECT_EQ(idx.ByFingerprint.at("fingerprint:5:5:100").size(), 1u);
  // gone.txt lands in both maps, once under its listed hash and once under its fingerprint, which
  // gives the total of 2.
  EXPECT_EQ(idx.ByHash.size() + idx.ByFingerprint.size(), 2u);
}

// The listing has no hash, so the index falls back to the state's RemoteHash.
TEST(MoveIndex, StateHashIsUsedWhenTheListingHasNone) {
  auto st = tracked("/l/a.txt", "/r/a.txt", 5, 100);
  st.RemoteHash = "fromstate";
  auto idx = buildPendingLocalMoveIndex({}, mapOf({file("/r/a.txt", 5)}), {st}, PathStyle::kPosix);
  EXPECT_EQ(idx.ByHash.count("hash:5:fromstate"), 1u);
}

// Windows-style local paths, so identity keys fold case.
TEST(MoveDetect, Table) {
  const std::int64_t t = 1700000000;
  struct Case {
    const char* name;
    std::vector<state::FileState> states;
    std::vector<RemoteEntry> remote;
    LocalFile local;
    std::string target;
    std::optional<std::string> want;  // local path of the state found
  };
  // Every case uses the same scanned path and the target "/r/new/b.txt"; only size and time vary.
  auto L = [&](std::int64_t size, std::int64_t mtime) {
    return scanned("C:\\root\\new\\b.txt", "new/b.txt", size, mtime);
  };
  const Case cases[] = {
      {"single match", {tracked("C:\\root\\a.txt", "/r/a.txt", 5, t)}, {file("/r/a.txt", 5)},
       L(5, t), "/r/new/b.txt", "C:\\root\\a.txt"},
      {"two equal candidates are ambiguous",
       {tracked("C:\\root\\a.txt", "/r/a.txt", 5, t), tracked("C:\\root\\c.txt", "/r/c.txt", 5, t)},
       {file("/r/a.txt", 5), file("/r/c.txt", 5)}, L(5, t), "/r/new/b.txt", std::nullopt},
      {"target already listed", {tracked("C:\\root\\a.txt", "/r/a.txt", 5, t)},
       {file("/r/a.txt", 5), file("/r/new/b.txt", 5)}, L(5, t), "/r/new/b.txt", std::nullopt},
      {"candidate cloud file gone", {tracked("C:\\root\\a.txt", "/r/a.txt", 5, t)}, {}, L(5, t),
       "/r/new/b.txt", std::nullopt},
      {"same identity key (case only)", {tracked("C:\\ROOT\\NEW\\B.TXT", "/r/a.txt", 5, t)},
       {file("/r/a.txt", 5)}, L(5, t), "/r/new/b.txt", std::nullopt},
      {"fingerprint differs", {tracked("C:\\root\\a.txt", "/r/a.txt", 5, t)},
       {file("/r/a.txt", 5)}, L(5, t + 1), "/r/new/b.txt", std::nullopt},
      {"no stored fingerprint, times agree", {tracked("C:\\root\\a.txt", "/r/a.txt", 5, t, "")},
       {file("/r/a.txt", 5)}, L(5, t), "/r/new/b.txt", "C:\\root\\a.txt"},
      {"no fingerprint and no time: no key reaches it",
       {tracked("C:\\root\\a.txt", "/r/a.txt", 5, 0, "")}, {file("/r/a.txt", 5)}, L(5, t),
       "/r/new/b.txt", std::nullopt},
  };
  // remote is built once per case and shared by the index build and Detect, as in a real pass.
  for (const auto& c : cases) {
    auto remote = mapOf(c.remote);
    auto idx = buildPendingLocalMoveIndex({}, remote, c.states, PathStyle::kWindows);
    auto got = idx.Detect(c.target, remote, c.local);
    // Compares by the local path of the state found, or nullopt when Detect declines.
    EXPECT_EQ(got ? std::optional<std::string>(got->LocalPath) : std::nullopt, c.want) << c.name;
  }
}

// With mtime 0 the candidate has no fingerprint key, so it is indexed only through the stored and
// listed hash "abc".
TEST(MoveDetect, CandidateWithoutFingerprintMatchesOnEitherTimeZero) {
  // Reached through the hash key: the candidate has no fingerprint and no time.
  auto st = tracked("/l/a.txt", "/r/a.txt", 5, 0, "");
  // This hash lets the candidate be reached even though it has no fingerprint key.
  st.RemoteHash = "abc";
  auto remote = mapOf({file("/r/a.txt", 5, "abc")});
  auto idx = buildPendingLocalMoveIndex({}, remote, {st}, PathStyle::kPosix);
  LocalFile local = scanned("/l/b.txt", "b.txt", 5, 1700000000);
  local.Hash = "abc";
  // The time check passes because the candidate's time is 0, even though the local time is
  // 1700000000.
  auto got = idx.Detect("/r/b.txt", remote, local);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->LocalPath, "/l/a.txt");

  // A known local hash that differs from the listed one rules the candidate out.
  local.Hash = "abd";
  // Both hashes are now known and differ, so skipCandidate rules the only candidate out.
  EXPECT_FALSE(idx.Detect("/r/b.txt", remote, local).has_value());
}

// These cases exercise the two early returns at the start of Detect. A matching candidate exists,
// yet nothing is found.
TEST(MoveDetect, LocalWithoutFingerprintOrPathIsNeverMatched) {
  auto remote = mapOf({file("/r/a.txt", 5)});
  auto idx = buildPendingLocalMoveIndex({}, remote, {tracked("/l/a.txt", "/r/a.txt", 5, 100)},
                                        PathStyle::kPosix);
  LocalFile noFp = scanned("/l/b.txt", "b.txt", 5, 100);
  noFp.Fingerprint.clear();
  EXPECT_FALSE(idx.Detect("/r/b.txt", remote, noFp).has_value());
  LocalFile noPath = scanned("", "b.txt", 5, 100);
  EXPECT_FALSE(idx.Detect("/r/b.txt", remote, noPath).has_value());
}

// The stored cloud path "/r//a.txt/" is canonicalized both for the listing lookup and in the
// output. x.txt (size 9) does not fit y.txt (size 3), so only one path is reported.
TEST(MoveDetect, OldPathsAreCanonicalAndRootSegmentSkipsCount) {
  auto remote = mapOf({file("/r/a.txt", 5), file("/r/x.txt", 9)});
  std::vector<state::FileState> states = {tracked("/l/a.txt", "/r//a.txt/", 5, 100),
                                          tracked("/l/x.txt", "/r/x.txt", 9, 100)};
  std::vector<LocalFile> files = {scanned("/l/b.txt", "b.txt", 5, 100),
                                  scanned("/l/y.txt", "y.txt", 3, 100)};
  auto idx = buildPendingLocalMoveIndex(files, remote, states, PathStyle::kPosix);
  // The root segment is empty and enforcement is off here, so no scanned file is skipped by the
  // root rules.
  EXPECT_EQ(detectPendingLocalMoveRemotePaths(files, "/r", "", false, remote, idx),
            std::set<std::string>{"/r/a.txt"});
}

// ---- with a store and files -------------------------------------------------------------

class MoveStore : public ::testing::Test {
 protected:
  // Both file-operation switches are on and an operator is set, so in these tests
  // cloudMovesAvailable depends only on the mode.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    std::string err;
    store = testworld::OpenStore(dir.path(), &err);
    ASSERT_TRUE(store) << err;
    engine.Store = store;
    ops = std::make_shared<ScriptedFileOperator>();
    engine.FileOperator = ops;
    cfg.FileOperations.MoveEnabled = true;
    cfg.FileOperations.RenameEnabled = true;
  }

  // Any read error, not only a missing record, is reported as nullopt.
  std::optional<state::FileState> stored(const std::string& path) {
    auto st = store->GetFileState(bg(), path);
    if (!st) return std::nullopt;
    return *st;
  }

  testworld::Scratch dir;
  std::shared_ptr<testworld::SwitchableStore> store;
  std::shared_ptr<ScriptedFileOperator> ops;
  Engine engine;
  config::Config cfg;
};

// The old and new files sit in different folders, so their identity keys differ and the old state
// must be deleted.
TEST_F(MoveStore, ReplaceAcrossFoldersMovesStateAndWritesScanEntry) {
  auto old = tracked(dir.Sub("a/x.txt"), "/r/a/x.txt", 5, 100);
  old.RemoteHash = "oldhash";
  old.RemoteETag = "e1";
  ASSERT_TRUE(store->UpsertFileState(bg(), old));
  LocalFile local = scanned(dir.Sub("b/x.txt"), "b/x.txt", 5, 100);
  RemoteEntry moved = file("/r/b/x.txt", 5, "newhash", "e2");
  // The moved entry's mtime of 200 replaces the local 100 and so drives the recomputed
  // fingerprint.
  moved.MTimeUnix = 200;

  auto st = replaceMovedState(engine, bg(), "/r/b/x.txt", "mirror_local", old, local, moved, kPass);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->RemotePath, "/r/b/x.txt");
  EXPECT_EQ(st->RemoteHash, "newhash");
  EXPECT_EQ(st->RemoteETag, "e2");
  EXPECT_EQ(st->MTimeUnix, 200);
  EXPECT_EQ(st->Fingerprint, Fingerprint(5, 200));
  EXPECT_EQ(st->Status, "clean");
  EXPECT_EQ(st->LastSyncUnix, 1760000000);
  EXPECT_FALSE(stored(old.LocalPath).has_value());
  EXPECT_EQ(stored(local.LocalPath), *st);
  auto scan = store->GetScanEntry(bg(), local.LocalPath);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->Fingerprint, st->Fingerprint);
}

// The empty entry keeps every cloud value from the old state, and the local mtime of 150 is used.
TEST_F(MoveStore, ReplaceWithEmptyEntryKeepsCloudIdentity) {
  auto old = tracked(dir.Sub("a.txt"), "/r/a.txt", 5, 100);
  old.RemoteHash = "h";
  old.RemoteETag = "e";
  ASSERT_TRUE(store->UpsertFileState(bg(), old));
  LocalFile local = scanned(dir.Sub("b.txt"), "b.txt", 5, 150);
  local.CloudPlaceholder = true;

  // cloud_only together with a placeholder yields remote_only, so no scan entry is written.
  auto st = replaceMovedState(engine, bg(), "/r/a.txt", "cloud_only", old, local, RemoteEntry{}, kPass);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->RemotePath, "/r/a.txt");
  EXPECT_EQ(st->RemoteID, old.RemoteID);
  EXPECT_EQ(st->RemoteHash, "h");
  EXPECT_EQ(st->RemoteETag, "e");
  EXPECT_EQ(st->MTimeUnix, 150);
  EXPECT_EQ(st->Status, "remote_only");
  EXPECT_FALSE(store->GetScanEntry(bg(), local.LocalPath).has_value());
}

// The first pass fails the upsert. The second lets the upsert succeed and fails the delete, which
// is reached because a.txt and b.txt have different keys.
TEST_F(MoveStore, ReplaceReturnsStoreFailures) {
  auto old = tracked(dir.Sub("a.txt"), "/r/a.txt", 5, 100);
  LocalFile local = scanned(dir.Sub("b.txt"), "b.txt", 5, 100);
  for (bool upsert : {true, false}) {
    store->failUpsertFileState = upsert;
    store->failDeleteFileState = !upsert;
    auto st = replaceMovedState(engine, bg(), "/r/a.txt", "mirror_local", old, local, {}, kPass);
    ASSERT_FALSE(st.has_value()) << "upsert failing: " << upsert;
    EXPECT_TRUE(base::Is(st.error(), testworld::SwitchableStore::Injected()));
  }
}

// "hello" and "jello" have the same size (5) and time, so only the digest can tell them apart.
TEST_F(MoveStore, ConfirmNeedsTheDigestWhereAHashIsKnown) {
  std::string same = dir.Write("same.txt", "hello", 100);
  std::string other = dir.Write("other.txt", "jello", 100);
  auto digest = hashLocalFile(same);
  ASSERT_TRUE(digest.has_value());
  auto st = tracked(dir.Sub("gone.txt"), "/r/gone.txt", 5, 100);
  struct Case {
    const char* name;
    std::string path;
    std::string listedHash, stateHash;
    bool placeholder;
    bool want;
  };
  const Case cases[] = {
      {"equal content, listed hash upper case", same, base::ToUpperASCII(*digest), "", false, true},
      {"equal content, state hash only", same, "", *digest, false, true},
      {"same size and time, other content", other, *digest, "", false, false},
      {"no hash anywhere: fingerprint stands", other, "", "", false, true},
      {"placeholder holds the cloud content", other, *digest, "", true, true},
      {"unreadable file", dir.Sub("missing.txt"), *digest, "", false, false},
  };
  for (const auto& c : cases) {
    auto s = st;
    s.RemoteHash = c.stateHash;
    auto remote = mapOf({file("/r/gone.txt", 5, c.listedHash)});
    LocalFile local = scanned(c.path, "x.txt", 5, 100);
    local.CloudPlaceholder = c.placeholder;
    auto got = confirmLocalMove(bg(), local, s, remote);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->Confirmed, c.want) << c.name;
  }
}

// The operator, config and mode are varied one at a time against the all-present baseline.
TEST_F(MoveStore, CloudMovesNeedOperatorCapabilitiesAndAChangingMode) {
  struct Case {
    const char* name;
    bool op, move, rename;
    std::string mode;
    bool want;
  };
  const Case cases[] = {
      {"all there", true, true, true, "two_way", true},
      {"upload_only", true, true, true, "upload_only", true},
      {"download_only never changes the cloud", true, true, true, "download_only", false},
      {"no operator", false, true, true, "two_way", false},
      {"moves off", true, false, true, "two_way", false},
      {"renames off", true, true, false, "two_way", false},
  };
  for (const auto& c : cases) {
    Engine e;
    if (c.op) e.FileOperator = ops;
    config::Config k;
    k.FileOperations.MoveEnabled = c.move;
    k.FileOperations.RenameEnabled = c.rename;
    EXPECT_EQ(cloudMovesAvailable(e, k, c.mode), c.want) << c.name;
  }
}

// The state saw ETag "seen" but the listing shows "listed"; the expectations below show the
// listing's ETag is sent as IfMatch.
TEST_F(MoveStore, ApplyMovesInTheCloudAndUpdatesTheListing) {
  auto old = tracked(dir.Sub("a.txt"), "/r/a.txt", 5, 100);
  old.RemoteETag = "seen";
  ASSERT_TRUE(store->UpsertFileState(bg(), old));
  auto remote = mapOf({file("/r/a.txt", 5, "h", "listed")});
  ops->moveReply = [](const MoveRequest& req) {
    RemoteEntry e = file(req.ToPath, 5, "h", "after");
    return e;
  };
  LocalFile local = scanned(dir.Sub("b.txt"), "b.txt", 5, 100);
  auto out = applyLocalMove(engine, bg(), cfg, "two_way", "mirror_local", "/r/b.txt", old, local,
                            remote, kPass);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_TRUE(out->InCloud);
  EXPECT_EQ(out->FromPath, "/r/a.txt");
  EXPECT_EQ(out->ToPath, "/r/b.txt");
  auto calls = ops->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].IfMatch, "listed");
  EXPECT_EQ(calls[0].RemoteID, old.RemoteID);
  // The operation id is recomputed from the same parts to show that it follows from the request
  // alone.
  EXPECT_EQ(calls[0].ClientOperationID,
            deterministicOperationID({"move", old.RemoteID, "/r/a.txt", "/r/b.txt", "listed"}));
  // After the move, the listing knows the file only under its new path.
  EXPECT_FALSE(remote.contains("/r/a.txt"));
  EXPECT_TRUE(remote.contains("/r/b.txt"));
  EXPECT_EQ(out->State.RemoteETag, "after");
}

// The default config allows moves, so download_only alone stops the cloud call.
TEST_F(MoveStore, ApplyOnlyRepointsWhenTheCloudMayNotChange) {
  auto old = tracked(dir.Sub("a.txt"), "/r/a.txt", 5, 100);
  ASSERT_TRUE(store->UpsertFileState(bg(), old));
  auto remote = mapOf({file("/r/a.txt", 5)});
  LocalFile local = scanned(dir.Sub("b.txt"), "b.txt", 5, 100);
  auto out = applyLocalMove(engine, bg(), cfg, "download_only", "mirror_local", "/r/b.txt", old,
                            local, remote, kPass);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->InCloud);
  EXPECT_EQ(out->ToPath, "/r/a.txt");
  EXPECT_EQ(out->State.RemotePath, "/r/a.txt");
  EXPECT_EQ(out->State.LocalPath, local.LocalPath);
  EXPECT_TRUE(ops->calls().empty());
  EXPECT_TRUE(remote.contains("/r/a.txt"));
}

// The operator is scripted to fail for "/r/a.txt", so Move returns "boom" and the error gains the
// path prefix.
TEST_F(MoveStore, ApplyReportsAFailedMoveAndKeepsTheOldState) {
  auto old = tracked(dir.Sub("a.txt"), "/r/a.txt", 5, 100);
  ASSERT_TRUE(store->UpsertFileState(bg(), old));
  ops->failures.emplace("/r/a.txt", base::Error::New("boom"));
  auto remote = mapOf({file("/r/a.txt", 5)});
  LocalFile local = scanned(dir.Sub("b.txt"), "b.txt", 5, 100);
  auto out = applyLocalMove(engine, bg(), cfg, "two_way", "mirror_local", "/r/b.txt", old, local,
                            remote, kPass);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "move remote file /r/a.txt -> /r/b.txt: boom");
  // No state was rewritten, so the old record and the listing entry both remain.
  EXPECT_TRUE(stored(old.LocalPath).has_value());
  EXPECT_TRUE(remote.contains("/r/a.txt"));
}

}  // namespace
}  // namespace brindlecove::sync
