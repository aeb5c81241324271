// Local move detection: the tracked files whose local copy vanished while their cloud file is
// still listed, the test that finds the one such file a new local file was moved from, the
// content check that must confirm it before the cloud file is moved, and the state rewrite after
// a move.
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
#include "internal/sync/remote_entry.hpp"
#include "internal/sync/scan.hpp"
#include "internal/sync/transfers.hpp"

namespace brindlecove::config {
struct Config;
}

namespace brindlecove::sync {

// Cloud entries by canonical path (the same type the lister uses).
using RemoteEntryMap = std::unordered_map<std::string, RemoteEntry>;

// Adds every counter of delta to into.
void addReportCounts(SyncReport& into, const SyncReport& delta);

namespace rules {

// "hash:<size>:<hash trimmed>"; none for a blank hash or a negative size.
std::optional<std::string> moveContentHashKey(std::string_view hash, std::int64_t size);
// "fingerprint:<size>:<fingerprint trimmed>"; a blank fingerprint is replaced by "size:mtime",
// and then there is no key for a negative size or a time of 0 or less.
std::optional<std::string> moveFingerprintKey(std::int64_t size, std::string_view fingerprint,
                                              std::int64_t mtimeUnix);

}  // namespace rules

// The move candidates of one pass, built once and only read afterwards.
class pendingLocalMoveIndex {
 public:
  std::unordered_map<std::string, std::vector<state::FileState>> ByHash;
  std::unordered_map<std::string, std::vector<state::FileState>> ByFingerprint;
  // Each candidate once, keyed or not ("%d possible moved file(s)").
  std::int64_t Count = 0;
  base::PathStyle Style = base::NativePathStyle();

  // The hash-key list when it is non-empty, else the fingerprint-key list, else none.
  std::vector<state::FileState> moveCandidatesForLocal(const LocalFile& local) const;
  // The single tracked state local was moved from; nullopt when there is none or more than one
  // fits, or when something is already listed at the new cloud path.
  std::optional<state::FileState> Detect(std::string_view newRemotePath,
                                         const RemoteEntryMap& remote,
                                         const LocalFile& local) const;
};

// Candidates: tracked states with both paths whose local file was not scanned and whose cloud
// path is listed as a file.
pendingLocalMoveIndex buildPendingLocalMoveIndex(const std::vector<LocalFile>& scanned,
                                                 const RemoteEntryMap& remote,
                                                 const std::vector<state::FileState>& states,
                                                 base::PathStyle style = base::NativePathStyle());

// The canonical old cloud paths of every move Detect finds among the scanned files (files the
// root-segment rules skip contribute nothing). A queued delete at one of these paths must wait.
std::set<std::string> detectPendingLocalMoveRemotePaths(const std::vector<LocalFile>& scanned,
                                                        std::string_view remoteRoot,
                                                        std::string_view rootSegment,
                                                        bool enforceRootSegment,
                                                        const RemoteEntryMap& remote,
                                                        const pendingLocalMoveIndex& index);

// The outcome of the content check of a detected move.
struct MoveConfirmation {
  bool Confirmed = false;
  LocalFile Local;  // with its digest when it was hashed
};
// Size and time alone do not prove that the new file is the vanished one: when a cloud hash is
// known (the listed entry's or the state's) and the new file is not a cloud placeholder, its
// digest must equal that hash (ignoring case). Without any hash the fingerprint evidence stands.
// An unreadable file is not confirmed (it is then handled as a new file); only an ended context
// is an error.
base::Result<MoveConfirmation> confirmLocalMove(const base::Context& ctx, const LocalFile& local,
                                                const state::FileState& movedFrom,
                                                const RemoteEntryMap& remote);

// Whether a detected move may be carried out in the cloud: a FileOperator, "move_enabled" and
// "rename_enabled" of the "file_operations" group, and a mode that changes the cloud (never under
// "download_only"). Otherwise only the state follows the file.
bool cloudMovesAvailable(const Engine& e, const config::Config& cfg, std::string_view mode);

// Writes the state of a moved file (the moved entry, else the old state's cloud values), removes
// the old state when its local path differs and records a scan entry for a "clean" state.
base::Result<state::FileState> replaceMovedState(Engine& e, const base::Context& ctx,
                                                 std::string_view targetRemotePath,
                                                 std::string_view policy,
                                                 const state::FileState& old,
                                                 const LocalFile& local, const RemoteEntry& moved,
                                                 PassTime passTime,
                                                 base::PathStyle style = base::NativePathStyle());

// One carried-out local move.
struct LocalMoveOutcome {
  state::FileState State;  // the state written
  std::string FromPath;    // canonical old cloud path
  std::string ToPath;      // canonical cloud path after the step (FromPath when only re-pointed)
  bool InCloud = false;    // Moved += 1 ("moved"); false: Skipped += 1 ("local move pending")
};
// Carries out a confirmed move: with cloudMovesAvailable, Move (if-match and operation id from
// the old state and the listed entry) and replaceMovedState with the moved entry; otherwise
// replaceMovedState with an empty entry at the old cloud path. A failed Move is
// "move remote file %s -> %s: %w". After a cloud move the old path is erased from remote.
base::Result<LocalMoveOutcome> applyLocalMove(Engine& e, const base::Context& ctx,
                                              const config::Config& cfg, std::string_view mode,
                                              std::string_view policy,
                                              std::string_view newRemotePath,
                                              const state::FileState& movedFrom,
                                              const LocalFile& local, RemoteEntryMap& remote,
                                              PassTime passTime,
                                              base::PathStyle style = base::NativePathStyle());

}  // namespace brindlecove::sync
