// Queued local deletes: the delete operations the folder watcher recorded, grouped into one
// intent per cloud path, settled when the cloud item is already gone, retired after too many
// failed attempts, and carried out in the cloud only for items that are really gone locally.
//
// Safety rules kept here:
// - a delete names the version this client last saw (the stored ETag); when the listed version
//   differs, the cloud file changed since and is kept (it downloads again), never forced;
// - a folder is deleted as a whole only when every file listed below it is one this client
//   tracked at its listed version and none is the old path of a pending move; otherwise only
//   those seen files are deleted one by one and the folder with the rest stays;
// - "download_only" never changes the cloud;
// - a service without delete support is reported per intent and leaves the operations queued;
//   it does not fail the pass.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/path.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/engine_types.hpp"
#include "internal/sync/moves.hpp"
#include "internal/sync/remote_entry.hpp"
#include "internal/sync/transfers.hpp"

namespace brindlecove::config {
struct Config;
}

namespace brindlecove::sync {

// One cloud path to delete.
struct localDeleteIntent {
  std::string LocalPath;  // cleaned local path of the first operation merged in
  std::string RemotePath;  // canonical cloud path (the map key)
  std::vector<std::int64_t> OperationIDs;
  std::int64_t MaxAttempts = 0;
  bool HasLastError = false;

  bool operator==(const localDeleteIntent&) const = default;
};
// By canonical cloud path, walked in byte order.
using localDeleteIntentMap = std::map<std::string, localDeleteIntent>;

// What the delete steps need to know about the pass.
struct DeleteScope {
  std::string LocalRoot;
  std::string RemoteRoot;
  std::string RootSegment;
  bool EnforceRootSegment = false;
  SyncMode Mode;                               // "download_only": no cloud change at all
  const config::Config* Capabilities = nullptr;  // required by the steps that delete
  base::PathStyle Style = base::NativePathStyle();
};

namespace rules {

// "delete", "deleted" or "removed", trimmed, any letter case.
bool isLocalDeleteOperation(std::string_view operation);
// True unless the error says the path does not exist (an unreadable path is not deleted).
bool statErrorMeansLocalPathExists(const base::Error& err);
// A blank root holds everything; else the cleaned path relative to the cleaned root must not
// leave it.
bool isUnderLocalRoot(std::string_view path, std::string_view localRoot,
                      base::PathStyle style = base::NativePathStyle());
// An error, at least one operation, both paths and 25 or more attempts.
bool shouldRetireStaleTrackedLocalDelete(const localDeleteIntent& intent);
// The pass carries out intents with an error and 10 or more attempts, and every folder intent,
// only after the local uploads and moves.
bool shouldDeferLocalDeleteIntent(const localDeleteIntent& intent, const RemoteEntryMap& remote);
// Both paths set, the same canonical cloud path as the entry, and the local path gone.
bool isQueuedLocalDeleteCandidate(const localDeleteIntent& intent, const RemoteEntry& entry);
// Whether the state positively recorded the listed version: equal ETags, or equal hashes with
// no conflicting ETags. Needed for every file a folder delete would take along.
bool remoteVersionSeen(const RemoteEntry& entry, const state::FileState& st);
// Whether the listed entry is still the version the state recorded: differing ETags (both
// known) or, without them, differing hashes (both known, ignoring case) mean it changed.
bool remoteUnchangedSinceState(const RemoteEntry& entry, const state::FileState& st);
// The if-match of a delete: the version last seen (state ETag, state hash), then the listed one.
std::string lastSeenVersionETag(const RemoteEntry& entry, const state::FileState& st);

}  // namespace rules

// False for a blank path; true when it can be examined; else statErrorMeansLocalPathExists.
bool localPathExists(const std::string& path);

bool remoteDeleteEnabled(const Engine& e, const config::Config& cfg);
std::string remoteDeleteUnavailableReason(const Engine& e, const config::Config& cfg);
bool remoteFolderDeleteEnabled(const Engine& e, const config::Config& cfg);
std::string remoteFolderDeleteUnavailableReason(const Engine& e, const config::Config& cfg);

// Reads the root's pending operations into intents; operations that mean nothing any more are
// marked complete in one call.
base::Result<localDeleteIntentMap> localDeleteIntents(Engine& e, const base::Context& ctx,
                                                      const DeleteScope& scope,
                                                      const std::vector<state::FileState>& states,
                                                      const RemoteEntryMap& remote);
// Intents whose cloud path is no longer listed are done: operations completed, state removed,
// intent dropped.
base::Status completeMissingRemoteDeleteIntents(Engine& e, const base::Context& ctx,
                                                localDeleteIntentMap& intents,
                                                const RemoteEntryMap& remote);
// Completes and drops the intents shouldRetireStaleTrackedLocalDelete holds for; returns the
// rows the store changed.
base::Result<std::int64_t> retireStaleTrackedLocalDeleteIntents(Engine& e,
                                                                const base::Context& ctx,
                                                                localDeleteIntentMap& intents);

// The two groups of the pass: carried out before the local files, and after them.
struct SplitDeleteIntents {
  localDeleteIntentMap Priority;
  localDeleteIntentMap Deferred;
};
SplitDeleteIntents splitLocalDeleteIntents(const localDeleteIntentMap& intents,
                                           const RemoteEntryMap& remote);

// The outcome of one intent against one listed entry.
struct RemoteDeleteOutcome {
  bool Deleted = false;              // the entry itself is gone from the cloud
  std::int64_t Count = 0;            // cloud objects deleted (Deleted counter; report "deleted")
  std::vector<std::string> Removed;  // canonical paths now gone: the entry, its descendants or
                                     // the seen files deleted one by one; erased from remote
  bool Skipped = false;              // left alone on purpose (Skipped counter)
  std::string Note;                  // why it was left alone, for the log and progress
  base::Status Err;                  // a store or service failure; the pass ends
};
// Carries out the intent for the listed entry (no intent, or the local path exists: nothing).
// Missing capabilities, "download_only", the old path of a move (moveSources: in the cloud
// phases pass the moved-from map's old paths), a cloud version newer than the one seen and a
// stale if-match give Skipped with a Note instead of an error; the file then downloads again.
RemoteDeleteOutcome deleteRemoteIfLocalMissing(Engine& e, const base::Context& ctx,
                                               const DeleteScope& scope, bool intentFound,
                                               const RemoteEntry& entry,
                                               const state::FileState& tracked,
                                               const localDeleteIntent& intent,
                                               RemoteEntryMap& remote,
                                               const FileStateMap& statesByRemote,
                                               const std::set<std::string>& moveSources);

struct QueuedDeleteResult {
  std::set<std::string> Deleted;  // canonical paths of the intents carried out
  std::set<std::string> Removed;  // every canonical cloud path now gone (descendants too):
                                  // the later phases skip these
  std::int64_t Count = 0;         // cloud objects deleted
  SyncReport Counts;              // Deleted and Skipped to add to the pass report
  std::vector<std::string> Notes;  // intents left alone and why
  base::Status Err;
};
// Carries out the intents in byte order of their paths and drops each one it dealt with from
// intents, so the later phases do not meet it again. Intents at the old path of a detected move
// (moveSources) stay in the map with their operations queued; unlisted ones are completed.
QueuedDeleteResult applyQueuedLocalDeleteIntents(Engine& e, const base::Context& ctx,
                                                 const DeleteScope& scope,
                                                 localDeleteIntentMap& intents,
                                                 RemoteEntryMap& remote,
                                                 const FileStateMap& statesByRemote,
                                                 const std::set<std::string>& moveSources);

}  // namespace brindlecove::sync
