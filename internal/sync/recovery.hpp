// Keeping the sync history honest between passes: states left "syncing" by an interrupted pass,
// cloud conflict copies that turned out to equal their canonical file, and (optionally) local
// generated conflict files whose content equals the file they were copied from.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/path.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/engine_types.hpp"
#include "internal/sync/moves.hpp"
#include "internal/sync/remote_entry.hpp"
#include "internal/sync/scan.hpp"
#include "internal/sync/transfers.hpp"

namespace brindlecove::config {
struct Config;
}

namespace brindlecove::sync {

// Scanned files by identity key of their local path.
using LocalFileMap = std::unordered_map<std::string, LocalFile>;
LocalFileMap localFilesByKey(const std::vector<LocalFile>& files,
                             base::PathStyle style = base::NativePathStyle());

namespace rules {

// A "conflict" state that points at its conflict copy (not at the file's own cloud path) and a
// local file unchanged since: it is not uploaded as a conflict copy again.
bool shouldSkipUnchangedLocalConflict(std::string_view newRemotePath, const LocalFile& local,
                                      const state::FileState& st);
// The generated-conflict test of the name's last element.
bool isGeneratedConflictFileName(std::string_view name);
// The source cloud path of a generated conflict copy's cloud path.
std::optional<std::string> originalRemotePathForConflict(std::string_view remotePath);
// Neither a folder, equal sizes, equal non-blank hashes ignoring case.
bool remoteEntriesExactDuplicate(const RemoteEntry& a, const RemoteEntry& b);
// The states whose local path's identity key is not in keys.
std::vector<state::FileState> filterFileStatesByDeletedLocals(
    const std::vector<state::FileState>& states, const std::set<std::string>& keys,
    base::PathStyle style = base::NativePathStyle());

}  // namespace rules

// The canonical cloud path of a conflict state: the source of its copy's name, else the path its
// local file maps to; empty when neither works.
std::string canonicalPathForConflictState(std::string_view localRoot, std::string_view remoteRoot,
                                          const state::FileState& st,
                                          base::PathStyle style = base::NativePathStyle());
// The record's hash when non-blank, else the digest of the file.
base::Result<std::string> hashForLocalFile(const LocalFile& local,
                                           const base::Context& ctx = base::Context::Background());
// A cloud placeholder matches (its content is the cloud's); else its digest must equal the
// entry's non-blank hash, ignoring case. An unreadable file does not match.
bool localMatchesRemoteHash(const LocalFile& local, const RemoteEntry& entry,
                            const base::Context& ctx = base::Context::Background());

// ---- recovery of interrupted transfers -------------------------------------------------

struct RecoveryResult {
  std::vector<state::FileState> States;  // after recovery; empty on failure
  std::int64_t Settled = 0;
  base::Status Err;
};
RecoveryResult recoverStaleSyncingStates(Engine& e, const base::Context& ctx,
                                         std::string_view localRoot, std::string_view remoteRoot,
                                         std::string_view policy,
                                         const std::vector<LocalFile>& scanned,
                                         const RemoteEntryMap& remote,
                                         std::vector<state::FileState> states, PassTime passTime,
                                         base::PathStyle style = base::NativePathStyle());

// ---- cloud duplicates of conflict copies -----------------------------------------------

// Rewrites a conflict state onto the canonical cloud file for the given local file and removes
// the old state when its local path differs.
base::Result<state::FileState> cleanConflictStateToCanonical(
    Engine& e, const base::Context& ctx, std::string_view policy, PassTime passTime,
    const state::FileState& conflict, const LocalFile& local, const RemoteEntry& canonical,
    base::PathStyle style = base::NativePathStyle());

struct DuplicateResolution {
  state::FileState State;
  bool Keep = false;      // State replaces the conflict state (else it is dropped)
  bool Resolved = false;
  bool CloudDeleted = false;
  std::string DeletedPath;  // canonical path of the deleted copy
  base::Status Err;
};
// Under "download_only" a listed copy is never deleted (the state stays unresolved).
DuplicateResolution resolveExactDuplicateConflict(Engine& e, const base::Context& ctx,
                                                  std::string_view localRoot,
                                                  std::string_view remoteRoot,
                                                  std::string_view policy,
                                                  const config::Config& cfg, std::string_view mode,
                                                  const LocalFileMap& scannedByKey,
                                                  RemoteEntryMap& remote,
                                                  const state::FileState& conflict,
                                                  PassTime passTime,
                                                  base::PathStyle style = base::NativePathStyle());

struct DuplicateCleanup {
  std::vector<state::FileState> States;  // after the clean-up; empty on failure
  std::int64_t Resolved = 0;
  std::int64_t CloudDeleted = 0;
  std::set<std::string> Removed;  // canonical cloud paths deleted; the later phases skip them
  SyncReport Counts;              // Deleted = copies deleted, Skipped = the other resolved
  base::Status Err;
};
DuplicateCleanup cleanupExactDuplicateConflicts(Engine& e, const base::Context& ctx,
                                                std::string_view localRoot,
                                                std::string_view remoteRoot,
                                                std::string_view policy,
                                                const config::Config& cfg, std::string_view mode,
                                                const std::vector<LocalFile>& scanned,
                                                RemoteEntryMap& remote,
                                                std::vector<state::FileState> states,
                                                PassTime passTime,
                                                base::PathStyle style = base::NativePathStyle());

// ---- local duplicate conflict files ----------------------------------------------------

// Whether a local generated conflict file equals its source: the local source file when it
// exists, else the cloud file at the source's cloud path. A source that a pending queued delete
// covers (its identity key or a parent folder's in pendingDeleteKeys) is about to go, so nothing
// is judged a duplicate of it. Never an error.
bool localGeneratedConflictIsDuplicate(std::string_view localRoot, std::string_view remoteRoot,
                                       const RemoteEntryMap& remote, const LocalFile& file,
                                       const std::set<std::string>& pendingDeleteKeys = {},
                                       base::PathStyle style = base::NativePathStyle());

struct LocalConflictCleanup {
  std::int64_t Removed = 0;          // LocalCleaned counter
  std::set<std::string> Keys;        // identity keys of the removed files
  std::vector<std::string> Paths;    // their local paths (progress)
  base::Status Err;
};
// Removes the local generated conflict files that are duplicates, and their states. Reads the
// pending queued deletes itself, so a source the pass is about to delete never vouches for a
// copy. Pass the result's Keys to filterFileStatesByDeletedLocals.
LocalConflictCleanup cleanupLocalDuplicateConflicts(Engine& e, const base::Context& ctx,
                                                    std::string_view localRoot,
                                                    std::string_view remoteRoot,
                                                    const RemoteEntryMap& remote,
                                                    base::PathStyle style =
                                                        base::NativePathStyle());

}  // namespace brindlecove::sync
