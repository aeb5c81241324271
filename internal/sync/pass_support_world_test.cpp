// The data-loss scenarios of moves, queued deletes and conflict clean-up, played in a whole world
// (local tree, the fake service, the real store) with the support steps called in the order a
// pass calls them. Each scenario ends with the content check: nothing the user did not delete
// is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "internal/sync/moves.hpp"
#include "internal/sync/path_rules.hpp"
#include "internal/sync/queued_deletes.hpp"
#include "internal/sync/recovery.hpp"
#include "internal/sync/testworld/world.hpp"

namespace brindlecove::sync {
namespace {

using testworld::World;

// The suffix put between a base name and its extension to form a conflict-copy name, as the copy
// names built below show.
constexpr const char* kStamp = " (conflict 20240102-030405)";
// The worlds' remote root.
const std::string R = "/Sync";

// The defaults match a two-way mirror_local pass with local conflict clean-up off. Tests override
// single fields with designated initializers.
struct Steps {
  std::string mode = "two_way";
  std::string policy = "mirror_local";
  bool cleanupLocalConflicts = false;
};

struct StepsResult {
  std::vector<std::string> cloudMoves{};    // "from -> to"
  std::vector<std::string> pendingMoves{};  // old cloud paths only re-pointed
  std::int64_t localCleaned = 0;
  std::int64_t deleted = 0;
  std::set<std::string> removed{};  // cloud paths the later phases would skip
  std::vector<std::string> notes{};
  // A default-constructed status counts as success, and the tests assert on it before anything
  // else.
  base::Status err{};
};

// Preparation, the per-file move rule and the deferred deletes, as a pass runs them.
StepsResult runSteps(World& w, const Steps& s = {}) {
  // The order follows the pass's preparation, then the move rule for new local files, then the
  // remaining deletes as the cloud phases apply them. The stale root clean-up is not called, and
  // w.Now serves as the pass time.
  StepsResult out;
  Engine& e = w.engine();
  const auto& ctx = w.Ctx;
  auto remote = w.Listing();
  auto files = w.Scan();
  auto rec = recoverStaleSyncingStates(e, ctx, w.LocalRoot(), w.RemoteRoot(), s.policy, files,
                                       remote, w.States(), w.Now);
  if (!rec.Err) return {.err = rec.Err};
  auto dup = cleanupExactDuplicateConflicts(e, ctx, w.LocalRoot(), w.RemoteRoot(), s.policy,
                                            w.Capabilities, s.mode, files, remote, rec.States, w.Now);
  if (!dup.Err) return {.err = dup.Err};
  // deleted adds up the cloud deletes from the duplicate clean-up, the priority intents and the
  // leftover intents.
  out.deleted += dup.CloudDeleted;
  out.removed.insert(dup.Removed.begin(), dup.Removed.end());
  auto states = dup.States;
  if (s.cleanupLocalConflicts) {
    auto local = cleanupLocalDuplicateConflicts(e, ctx, w.LocalRoot(), w.RemoteRoot(), remote);
    if (!local.Err) return {.err = local.Err};
    out.localCleaned = local.Removed;
    // This is the same filtering the pass does, so the queued deletes below never see states of
    // removed conflict copies.
    states = rules::filterFileStatesByDeletedLocals(states, local.Keys);
  }
  const DeleteScope scope = w.Scope(s.mode);
  auto intents = localDeleteIntents(e, ctx, scope, states, remote);
  if (!intents) return {.err = base::Fail(intents.error())};
  if (auto st = completeMissingRemoteDeleteIntents(e, ctx, *intents, remote); !st) return {.err = st};
  if (auto r = retireStaleTrackedLocalDeleteIntents(e, ctx, *intents); !r) {
    return {.err = base::Fail(r.error())};
  }
  auto index = buildPendingLocalMoveIndex(files, remote, states);
  // The root segment is empty and enforcement is off, so no path is skipped for segment reasons.
  auto moveSet = detectPendingLocalMoveRemotePaths(files, w.RemoteRoot(), "", false, remote, index);
  auto split = splitLocalDeleteIntents(*intents, remote);
  auto byRemote = fileStatesByRemote(states);
  auto priority = applyQueuedLocalDeleteIntents(e, ctx, scope, split.Priority, remote, byRemote,
                                                moveSet);
  out.deleted += priority.Count;
  out.removed.insert(priority.Removed.begin(), priority.Removed.end());
  out.notes = priority.Notes;
  // notes are taken before the error check, but a failure still returns a result with err only.
  if (!priority.Err) return {.err = priority.Err};

  // The move rule for new local files.
  auto byLocal = fileStatesByLocalPath(states);
  std::set<std::string> movedFrom;
  // A file is a move candidate only when its cloud path is missing from the listing and no state
  // tracks its local path. A source the index finds must also be confirmed by confirmLocalMove
  // before it is applied.
  for (const auto& f : files) {
    std::string target = buildRemotePath(w.RemoteRoot(), f.RelPath);
    if (remote.contains(target) || byLocal.contains(localPathKey(f.LocalPath))) continue;
    auto from = index.Detect(target, remote, f);
    if (!from) continue;
    auto sure = confirmLocalMove(ctx, f, *from, remote);
    if (!sure) return {.err = base::Fail(sure.error())};
    if (!sure->Confirmed) continue;
    auto moved = applyLocalMove(e, ctx, w.Capabilities, s.mode, s.policy, target, *from,
                                sure->Local, remote, w.Now);
    if (!moved) return {.err = base::Fail(moved.error())};
    // The source counts as moved whether or not the cloud move happened, so the delete loop below
    // skips it either way. A cloud move is recorded as "from -> to", and a re-pointed one by its
    // old path alone.
    movedFrom.insert(moved->FromPath);
    (moved->InCloud ? out.cloudMoves : out.pendingMoves)
        .push_back(moved->InCloud ? moved->FromPath + " -> " + moved->ToPath : moved->FromPath);
  }

  // The cloud phases: what is left of the intents, folders included.
  localDeleteIntentMap later = split.Deferred;
  // Whatever the apply call left in split.Priority is added to the deferred intents.
  later.insert(split.Priority.begin(), split.Priority.end());
  for (const auto& [key, in] : later) {
    // Move sources and already deleted paths are skipped, and so are keys that are no longer in
    // the listing.
    if (movedFrom.contains(key) || out.removed.contains(key)) continue;
    auto it = remote.find(key);
    if (it == remote.end()) continue;
    // An untracked path gets a default FileState.
    auto tracked = byRemote.contains(key) ? byRemote.at(key) : state::FileState{};
    auto r = deleteRemoteIfLocalMissing(e, ctx, scope, true, RemoteEntry(it->second), tracked, in,
                                        remote, byRemote, movedFrom);
    if (!r.Err) return {.err = r.Err};
    out.deleted += r.Count;
    out.removed.insert(r.Removed.begin(), r.Removed.end());
    // A skipped delete is not an error; its note records why the cloud copy was kept.
    if (r.Skipped) out.notes.push_back(r.Note);
  }
  return out;
}

class WorldTest : public ::testing::Test {
 protected:
  // Each test starts from a world whose setup reported no error.
  void SetUp() override { ASSERT_EQ(w.SetupError(), ""); }
  // The steps get the root segment rules out of the way; a folder root keeps paths distinct.

  // A file on both sides, tracked as synced.
  void synced(std::string_view rel, std::string_view content, std::int64_t mtime = World::kMTime) {
    // The same bytes and time go on both sides, plus a state, so the file starts out synced.
    w.WriteLocal(rel, content, mtime);
    w.PutCloud(rel, content, mtime);
    w.Track(rel);
  }

  World w{R};
};

// The moved local tree and a queued delete for the old folder are both present. Both files must
// become cloud moves, and the emptied folder must go without leaving queued operations behind.
TEST_F(WorldTest, FolderMovedInsideTheRootIsCarriedOutAsMoves) {
  synced("A/x.txt", "xx-content");
  synced("A/y.txt", "yyy-content");
  auto before = w.Contents();
  w.MoveLocal("A", "B");
  w.QueueDelete("A");  // the watcher sees the old folder go

  auto r = runSteps(w);
  ASSERT_TRUE(r.err) << r.err.error().Text();
  EXPECT_EQ(r.cloudMoves, (std::vector<std::string>{R + "/A/x.txt -> " + R + "/B/x.txt", R + "/A/y.txt -> " + R + "/B/y.txt"}));
  EXPECT_EQ(w.ReadCloud("B/x.txt"), "xx-content");
  EXPECT_EQ(w.ReadCloud("B/y.txt"), "yyy-content");
  EXPECT_FALSE(w.CloudHasFolder("A"));  // empty after the moves, then deleted
  EXPECT_TRUE(w.PendingOperations().empty());
  EXPECT_EQ(w.LostContent(before), std::vector<std::string>{});
}

// With cloud moves disabled, the move is only recorded by its old path. The old cloud file stays
// and nothing is deleted.
TEST_F(WorldTest, FolderMoveWithoutCloudMovesKeepsTheOldFolder) {
  w.Capabilities.FileOperations.MoveEnabled = false;
  synced("A/x.txt", "xx-content");
  auto before = w.Contents();
  w.MoveLocal("A", "B");
  w.QueueDelete("A");

  auto r = runSteps(w);
  ASSERT_TRUE(r.err) << r.err.error().Text();
  EXPECT_EQ(r.pendingMoves, std::vector<std::string>{R + "/A/x.txt"});
  EXPECT_EQ(w.ReadCloud("A/x.txt"), "xx-content");
  EXPECT_EQ(r.deleted, 0);
  EXPECT_EQ(w.LostContent(before), std::vector<std::string>{});
}

// A cloud file with no state under the deleted folder was never seen on this device. Only the
// tracked files go, and the folder itself stays.
TEST_F(WorldTest, FolderDeleteKeepsCloudFilesNeverSeenHere) {
  synced("A/x.txt", "seen");
  synced("A/sub/z.txt", "seen too");
  w.PutCloud("A/new.txt", "added by another device");
  auto before = w.Contents();
  w.UserDeletes("A");

  auto r = runSteps(w);
  ASSERT_TRUE(r.err) << r.err.error().Text();
  EXPECT_EQ(w.ReadCloud("A/x.txt"), std::nullopt);
  EXPECT_EQ(w.ReadCloud("A/sub/z.txt"), std::nullopt);
  EXPECT_EQ(w.ReadCloud("A/new.txt"), "added by another device");
  EXPECT_TRUE(w.CloudHasFolder("A"));
  EXPECT_EQ(r.removed, (std::set<std::string>{R + "/A/x.txt", R + "/A/sub/z.txt"}));
  EXPECT_EQ(w.LostContent(before), std::vector<std::string>{});
}

// When every cloud entry under the folder is tracked, the folder is deleted whole and the store
// ends with no states.
TEST_F(WorldTest, FolderDeleteOfSeenContentTakesTheSubtree) {
  synced("A/x.txt", "seen");
  synced("A/sub/z.txt", "seen too");
  auto before = w.Contents();
  w.UserDeletes("A");

  auto r = runSteps(w);
  ASSERT_TRUE(r.err) << r.err.error().Text();
  EXPECT_FALSE(w.CloudHasFolder("A"));
  // The later phases skip every path below the deleted folder.
  EXPECT_EQ(r.removed, (std::set<std::string>{R + "/A", R + "/A/sub", R + "/A/sub/z.txt", R + "/A/x.txt"}));
  EXPECT_TRUE(w.States().empty());
  EXPECT_EQ(w.LostContent(before), std::vector<std::string>{});
}

// The cloud copy differs from what was last synced, so the queued delete is held back with a note
// instead of deleting the edit.
TEST_F(WorldTest, DeleteOfAFileEditedInTheCloudSinceKeepsTheEdit) {
  synced("a.txt", "version one");
  w.PutCloud("a.txt", "version two, elsewhere");
  auto before = w.Contents();
  w.UserDeletes("a.txt");

  auto r = runSteps(w);
  ASSERT_TRUE(r.err) << r.err.error().Text();
  EXPECT_EQ(w.ReadCloud("a.txt"), "version two, elsewhere");
  EXPECT_EQ(r.deleted, 0);
  EXPECT_EQ(r.notes, std::vector<std::string>{"kept " + R + "/a.txt: it changed in the cloud since the last sync"});
  EXPECT_EQ(w.LostContent(before), std::vector<std::string>{});
}

// The intents are built from a listing taken before the cloud edit, so only the check at delete
// time can notice the change. The note therefore names the listing, not the last sync.
TEST_F(WorldTest, DeleteRacingACloudEditIsSkippedNotForced) {
  synced("a.txt", "version one");
  w.UserDeletes("a.txt");
  auto remote = w.Listing();
  auto states = w.States();
  auto scope = w.Scope();
  auto intents = localDeleteIntents(w.engine(), w.Ctx, scope, states, remote);
  ASSERT_TRUE(intents.has_value());
  // Listed as "version one", then edited before the delete goes out.
  w.PutCloud("a.txt", "version two");
  auto before = w.Contents();
  auto r = applyQueuedLocalDeleteIntents(w.engine(), w.Ctx, scope, *intents, remote,
                                         fileStatesByRemote(states), {});
  ASSERT_TRUE(r.Err) << r.Err.error().Text();
  EXPECT_EQ(r.Count, 0);
  EXPECT_EQ(r.Notes, std::vector<std::string>{"kept " + R + "/a.txt: it changed in the cloud since it was listed"});
  EXPECT_EQ(w.ReadCloud("a.txt"), "version two");
  EXPECT_EQ(w.LostContent(before), std::vector<std::string>{});
}

// alpha.txt vanishing and bravo.txt appearing match in size and time but not in content, so they
// must not count as a move. The real rename of c-old.txt must still count.
TEST_F(WorldTest, SameSizeAndTimeIsNotEnoughToTakeOverACloudFile) {
  synced("alpha.txt", "alpha");         // 5 bytes
  synced("c-old.txt", "charlie!");      // 8 bytes, really moved below
  auto before = w.Contents();
  w.RemoveLocal("alpha.txt");
  w.WriteLocal("bravo.txt", "bravo");   // 5 bytes, same time, other content
  w.MoveLocal("c-old.txt", "c-new.txt");

  auto r = runSteps(w);
  ASSERT_TRUE(r.err) << r.err.error().Text();
  EXPECT_EQ(r.cloudMoves, std::vector<std::string>{R + "/c-old.txt -> " + R + "/c-new.txt"});
  EXPECT_EQ(w.ReadCloud("alpha.txt"), "alpha");
  EXPECT_EQ(w.ReadCloud("bravo.txt"), std::nullopt);  // left to the upload rule
  EXPECT_EQ(w.ReadCloud("c-new.txt"), "charlie!");
  EXPECT_EQ(w.LostContent(before), std::vector<std::string>{});
}

// Each case builds its own World, so the two runs share no files, states or queued operations.
TEST_F(WorldTest, LocalConflictCopyIsNotRemovedAgainstASourceBeingDeleted) {
  struct Case {
    const char* name;
    bool userDeletesSource;  // else the source file only vanished locally
    std::int64_t cleaned;
    bool cloudSourceStays;
  };
  // When the user deletes the source, the conflict copy is kept and the cloud source goes. When
  // the source only disappeared locally, the identical copy is cleaned and the cloud source is
  // kept.
  const Case cases[] = {
      {"source deleted by the user", true, 0, false},
      {"source merely missing locally", false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world{R};
    ASSERT_EQ(world.SetupError(), "");
    world.WriteLocal("a.txt", "same bytes");
    world.PutCloud("a.txt", "same bytes");
    world.Track("a.txt");
    world.WriteLocal(std::string("a") + kStamp + ".txt", "same bytes");
    auto before = world.Contents();
    if (c.userDeletesSource) {
      world.UserDeletes("a.txt");
    } else {
      world.RemoveLocal("a.txt");
    }
    auto r = runSteps(world, {.cleanupLocalConflicts = true});
    ASSERT_TRUE(r.err) << r.err.error().Text();
    EXPECT_EQ(r.localCleaned, c.cleaned);
    EXPECT_EQ(world.ReadCloud("a.txt").has_value(), c.cloudSourceStays);
    EXPECT_EQ(world.LostContent(before), std::vector<std::string>{});
  }
}

// The state tracks b.txt but points at the cloud conflict copy with status conflict. The copy
// holds the same bytes, so it is deleted as a duplicate and listed for later phases to skip.
TEST_F(WorldTest, DuplicateCloudCopyIsDeletedAndSkippedLater) {
  const std::string copy = std::string("b") + kStamp + ".txt";
  synced("b.txt", "dup");
  w.PutCloud(copy, "dup");
  // Track returns the stored state, which is edited and written back through the store.
  auto st = w.Track("b.txt");
  st.RemotePath = w.CloudPath(copy);
  st.Status = "conflict";
  ASSERT_TRUE(w.store().UpsertFileState(w.Ctx, st));
  auto before = w.Contents();

  auto r = runSteps(w);
  ASSERT_TRUE(r.err) << r.err.error().Text();
  EXPECT_EQ(r.removed, std::set<std::string>{R + "/" + copy});
  EXPECT_EQ(w.ReadCloud(copy), std::nullopt);
  EXPECT_EQ(w.ReadCloud("b.txt"), "dup");
  EXPECT_EQ(w.LostContent(before), std::vector<std::string>{});
}

// A move, a file delete, a folder delete and a duplicate conflict copy are all set up.
// Download-only must still send no changing request and only record the move by its old path.
TEST_F(WorldTest, DownloadOnlyNeverChangesTheCloud) {
  const std::string copy = std::string("b") + kStamp + ".txt";
  synced("moved.txt", "moving");
  synced("gone.txt", "deleted locally");
  synced("A/x.txt", "in a folder");
  synced("b.txt", "dup");
  w.PutCloud(copy, "dup");
  auto st = w.Track("b.txt");
  st.RemotePath = w.CloudPath(copy);
  st.Status = "conflict";
  ASSERT_TRUE(w.store().UpsertFileState(w.Ctx, st));
  w.MoveLocal("moved.txt", "elsewhere/moved.txt");
  w.UserDeletes("gone.txt");
  w.UserDeletes("A");
  auto before = w.Contents();
  // Requests made during setup are cleared, so the check below sees only the requests of the
  // steps.
  w.Service().ClearRequests();

  auto r = runSteps(w, {.mode = "download_only"});
  ASSERT_TRUE(r.err) << r.err.error().Text();
  EXPECT_EQ(w.ChangingRequests(), std::vector<std::string>{});
  EXPECT_EQ(r.pendingMoves, std::vector<std::string>{R + "/moved.txt"});
  EXPECT_EQ(r.deleted, 0);
  // The content locations recorded before the steps must be unchanged.
  EXPECT_EQ(w.Contents().Where, before.Where);
}

// With every delete capability off, the refusals appear as notes on two passes in a row and
// neither pass fails. Both deletes stay queued afterwards.
TEST_F(WorldTest, DeletesTheServiceRefusesDoNotFailPasses) {
  w.Capabilities.FileOperations.DeleteEnabled = false;
  w.Capabilities.FileOperations.FolderDeleteEnabled = false;
  w.Capabilities.FolderDeleteEnabled = false;
  w.Capabilities.FileOperations.FolderOperationsEnabled = false;
  w.Capabilities.FolderOperationsEnabled = false;
  synced("a.txt", "keep me");
  synced("D/b.txt", "keep me too");
  w.UserDeletes("a.txt");
  w.UserDeletes("D");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto r = runSteps(w);
    ASSERT_TRUE(r.err) << r.err.error().Text();
    EXPECT_EQ(r.deleted, 0);
    // Sorted because the two notes may arrive in either order.
    std::sort(r.notes.begin(), r.notes.end());
    EXPECT_EQ(r.notes,
              (std::vector<std::string>{
                  "delete remote file " + R + "/a.txt: backend file delete support is unavailable: "
                  "/api/clients/config returned file_operations.delete_enabled=false",
                  "delete remote folder " + R + "/D: backend folder delete support is unavailable: "
                  "/api/clients/config returned folder delete support disabled"}));
    EXPECT_EQ(w.ReadCloud("a.txt"), "keep me");
  }
  std::vector<std::string> queued;
  for (const auto& op : w.PendingOperations()) queued.push_back(op.Path);
  std::sort(queued.begin(), queued.end());
  // Queued operations are keyed by local path, and both remain for a later pass.
  EXPECT_EQ(queued, (std::vector<std::string>{w.LocalPath("D"), w.LocalPath("a.txt")}));
}

// Checks the content check itself. Removing everything by hand must report other.txt and the cloud
// edit of edited.txt as lost, and nothing about asked.txt, which the user deleted in the version
// last seen.
TEST_F(WorldTest, ContentCheckAllowsOnlyWhatTheUserDeleted) {
  synced("asked.txt", "user deleted this");
  synced("other.txt", "nobody deleted this");
  synced("edited.txt", "old version");
  w.UserDeletes("asked.txt");
  w.UserDeletes("edited.txt");
  w.PutCloud("edited.txt", "new version");  // a version the user never saw
  auto before = w.Contents();
  for (const char* rel : {"asked.txt", "other.txt", "edited.txt"}) {
    w.RemoveLocal(rel);
    w.RemoveCloud(rel);
  }
  auto lost = w.LostContent(before);
  ASSERT_EQ(lost.size(), 2u);
  std::sort(lost.begin(), lost.end());
  // Joined so that one search finds each path whatever the order.
  std::string all = lost[0] + "|" + lost[1];
  EXPECT_NE(all.find("cloud:" + R + "/other.txt"), std::string::npos) << all;
  EXPECT_NE(all.find("cloud:" + R + "/edited.txt"), std::string::npos) << all;
  EXPECT_EQ(all.find("asked"), std::string::npos) << all;
}

// A whole pass through the engine runner on a default world must upload the local-only file and
// download the cloud-only one.
TEST(WholePass, ThroughTheEngineRunner) {
  World w;
  ASSERT_EQ(w.SetupError(), "");
  w.Runner = World::EngineRunner();
  w.WriteLocal("up.txt", "local content");
  w.PutCloud("down.txt", "cloud content");
  auto before = w.Contents();
  RunOptions opts;
  opts.Mode = "two_way";
  opts.StoragePolicy = "mirror_local";
  auto r = w.RunPass(opts);
  ASSERT_TRUE(r.Err) << r.Err.error().Text();
  EXPECT_EQ(w.ReadCloud("up.txt"), "local content");
  EXPECT_EQ(w.ReadLocal("down.txt"), "cloud content");
  EXPECT_EQ(w.LostContent(before), std::vector<std::string>{});
}

// The same scenarios through whole passes: after two passes nothing the user kept is lost.
TEST(WholePass, ScenariosKeepContent) {
  // arrange changes the world after the shared seed, and check asserts after both passes.
  struct Case {
    const char* name;
    // after "A/x.txt", "A/y.txt", "C/p.txt", "C/q.txt" and "b.txt" are synced (two top-level
    // folders of one size, so no root segment is inferred)
    std::function<void(World&)> arrange;
    std::function<void(World&)> check;
  };
  const Case cases[] = {
      {"folder moved", [](World& w) {
         w.MoveLocal("A", "B");
         w.QueueDelete("A");
       },
       [](World& w) {
         EXPECT_EQ(w.ReadCloud("B/x.txt"), "x-content");
         EXPECT_EQ(w.ReadLocal("B/y.txt"), "y-content");
         EXPECT_EQ(w.ReadLocal("A/x.txt"), std::nullopt);
       }},
      {"folder deleted while the cloud gained a file", [](World& w) {
         w.PutCloud("A/new.txt", "from elsewhere");
         w.UserDeletes("A");
       },
       [](World& w) {
         EXPECT_EQ(w.ReadCloud("A/x.txt"), std::nullopt);
         EXPECT_EQ(w.ReadCloud("A/new.txt"), "from elsewhere");
       }},
      {"file deleted after a cloud edit", [](World& w) {
         w.PutCloud("b.txt", "edited elsewhere");
         w.UserDeletes("b.txt");
       },
       [](World& w) { EXPECT_EQ(w.ReadLocal("b.txt"), "edited elsewhere"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    ASSERT_EQ(world.SetupError(), "");
    world.Runner = World::EngineRunner();
    // Two top-level folders with two files each plus one root file, all synced before arrange
    // runs.
    for (auto [rel, content] : {std::pair{"A/x.txt", "x-content"}, {"A/y.txt", "y-content"},
                                {"C/p.txt", "p-content"}, {"C/q.txt", "q-content"},
                                {"b.txt", "b-content"}}) {
      world.WriteLocal(rel, content);
      world.PutCloud(rel, content);
      world.Track(rel);
    }
    auto before = world.Contents();
    c.arrange(world);
    RunOptions opts;
    opts.Mode = "two_way";
    opts.StoragePolicy = "mirror_local";
    // Two passes give work one pass defers, such as deletes held until after uploads, its chance
    // to run; each pass must succeed.
    for (int pass = 0; pass < 2; ++pass) {
      auto r = world.RunPass(opts);
      ASSERT_TRUE(r.Err) << "pass " << pass << ": " << r.Err.error().Text();
    }
    c.check(world);
    EXPECT_EQ(world.LostContent(before), std::vector<std::string>{});
  }
}

// A fixture world has no runner set, so RunPass must return an error.
TEST_F(WorldTest, RunPassWithoutARunnerFails) {
  auto r = w.RunPass(RunOptions{});
  EXPECT_FALSE(r.Err);
}

}  // namespace
}  // namespace brindlecove::sync
