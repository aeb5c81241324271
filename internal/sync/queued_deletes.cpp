/*
 * Turns the folder watcher's pending delete operations into one intent per cloud path and settles
 * each against the cloud listing. localDeleteIntents resolves each operation's local path to a
 * cloud path, through the tracked file state or a listed folder, and completes operations that map
 * to nothing. The later steps then work on that map: completeMissingRemoteDeleteIntents and
 * retireStaleTrackedLocalDeleteIntents remove settled intents, and splitLocalDeleteIntents groups
 * the rest. applyQueuedLocalDeleteIntents hands each remaining intent to
 * deleteRemoteIfLocalMissing, which checks mode, moves, capabilities and version before deleting a
 * file or a folder. The store's operations and file states and the caller's remote map are updated
 * as cloud items go.
 */
#include "internal/sync/queued_deletes.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/path_rules.hpp"

namespace brindlecove::sync {

namespace {

std::string canon(std::string_view p) { return canonicalLocalRemotePath(p); }

// Only operations in these three states are read; finished or other states are never turned into
// intents.
const std::vector<std::string>& pendingStatuses() {
  static const std::vector<std::string> s{std::string(state::LocalOperationQueued),
                                          std::string(state::LocalOperationRunning),
                                          std::string(state::LocalOperationRetrying)};
  return s;
}

bool sameHash(std::string_view a, std::string_view b) {
  // Trims spaces and compares ASCII letters without case, so " ABC " and "abc" match.
  return base::EqualFoldASCII(base::TrimSpace(a), base::TrimSpace(b));
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Status completeOps(Engine& e, const base::Context& ctx, const std::vector<std::int64_t>& ids) {
  // An empty ID list makes no store call.
  if (ids.empty()) return base::Ok();
  if (auto r = e.Store->MarkLocalOperationsCompleteByID(ctx, ids); !r) return base::Fail(r.error());
  return base::Ok();
}

// "no file state stored" is what we want anyway.
base::Status dropState(Engine& e, const base::Context& ctx, const std::string& localPath) {
  // An intent or state without a local path has nothing stored to remove.
  if (localPath.empty()) return base::Ok();
  if (auto r = deleteFileState(e, ctx, localPath);
      !r && !base::Is(r.error(), state::ErrNoFileStateStored())) {
    return r;
  }
  return base::Ok();
}

// The cloud path a deleted local path stands for, or empty.
std::string intentRemotePath(const DeleteScope& scope, const std::string& path,
                             const FileStateMap& byLocal, const RemoteEntryMap& remote) {
  // A tracked file maps through its stored cloud path, canonicalised to match the intent map keys.
  if (auto it = byLocal.find(localPathKey(path, scope.Style)); it != byLocal.end()) {
    return canon(it->second.RemotePath);
  }
  // Files are tracked; an untracked path can only stand for a folder the listing shows.
  std::string rel;
  // A path that cannot be made relative to the cleaned root maps to nothing, and its operation is
  // completed as obsolete.
  if (!base::RelPath(base::CleanPath(scope.LocalRoot, scope.Style), path, &rel, scope.Style)) {
    return "";
  }
  rel = base::ToSlash(rel, scope.Style);
  // The root itself, and paths the root-segment rule skips, never map to a cloud path.
  if (rel == "." ||
      shouldSkipLocalDirRelForTolmerRoot(rel, scope.RemoteRoot, scope.RootSegment,
                                         scope.EnforceRootSegment)) {
    return "";
  }
  std::string p = buildRemotePath(scope.RemoteRoot, rel);
  auto it = remote.find(p);
  // Only a listed folder qualifies; an unlisted path or a listed file gives empty.
  return it != remote.end() && it->second.IsDir ? p : "";
}

void mergeOperation(localDeleteIntentMap& intents, const std::string& remotePath,
                    const std::string& localPath, const state::LocalOperation& op) {
  // operator[] creates the intent on the first operation for this cloud path. Later operations add
  // their IDs, raise MaxAttempts to the highest count seen and set HasLastError if any has a
  // non-blank error; LocalPath stays the first one's.
  auto& in = intents[remotePath];
  if (in.LocalPath.empty()) in.LocalPath = localPath;
  in.RemotePath = remotePath;
  in.OperationIDs.push_back(op.ID);
  if (op.Attempts > in.MaxAttempts) in.MaxAttempts = op.Attempts;
  if (!blank(op.LastError)) in.HasLastError = true;
}

RemoteDeleteOutcome skipped(std::string note) {
  RemoteDeleteOutcome out;
  out.Skipped = true;
  out.Note = std::move(note);
  return out;
}

RemoteDeleteOutcome failed(base::Error err) {
  RemoteDeleteOutcome out;
  out.Err = base::Fail(std::move(err));
  return out;
}

// Deletes one cloud file at the version last seen. nullopt: deleted; else the outcome to report
// (a stale version is a skip, anything else an error).
std::optional<RemoteDeleteOutcome> deleteCloudFile(Engine& e, const base::Context& ctx,
                                                   const std::string& path,
                                                   const RemoteEntry& entry,
                                                   const state::FileState& st) {
  DeleteRequest req;
  // The state's ID is preferred over the listing's; the if-match is the last seen version, so the
  // service can refuse a delete of a newer file.
  req.RemoteID = firstNonEmpty({st.RemoteID, entry.RemoteID});
  req.Path = path;
  req.IfMatch = rules::lastSeenVersionETag(entry, st);
  // The client operation ID is derived from the action, ID, path and if-match alone.
  req.ClientOperationID = deterministicOperationID({"delete", req.RemoteID, path, req.IfMatch});
  auto r = e.FileOperator->Delete(ctx, req);
  if (r) return std::nullopt;
  // A stale if-match becomes a skip with a note rather than a failure, so the pass goes on and the
  // newer file stays.
  if (base::Is(r.error(), ErrRemoteDeleteStale())) {
    return skipped(base::Sprintf("kept %s: it changed in the cloud since it was listed", path));
  }
  return failed(base::Errorf("delete remote file %s: %w", path, r.error()));
}

void eraseRemoved(RemoteEntryMap& remote, const std::vector<std::string>& removed) {
  for (const auto& p : removed) remote.erase(p);
}

// A folder: whole when every file below it was seen at its listed version and none waits to be
// moved; else the seen files one by one, keeping the folder and everything else.
RemoteDeleteOutcome deleteFolderIntent(Engine& e, const base::Context& ctx,
                                       const DeleteScope& scope, const std::string& path,
                                       const RemoteEntry& entry, const localDeleteIntent& intent,
                                       RemoteEntryMap& remote, const FileStateMap& statesByRemote,
                                       const std::set<std::string>& moveSources) {
  // "/a" becomes "/a/", so "/ab" is not taken as a child; the root "/" keeps its single slash.
  std::string prefix = path == "/" ? "/" : path + "/";
  std::vector<std::string> below;           // every listed path below the folder
  std::vector<std::pair<std::string, const state::FileState*>> seen;
  std::int64_t unseen = 0;
  bool moving = false;
  // Sorts every listed path below the folder. Subfolders are only recorded. Files at a pending
  // move's old path set moving. Files with no state, a version never seen, or a local copy still
  // present count as unseen. The rest are seen and may be deleted.
  for (const auto& [p, en] : remote) {
    if (!base::HasPrefix(p, prefix) || p == path) continue;
    below.push_back(p);
    if (en.IsDir) continue;
    if (moveSources.contains(p)) {
      moving = true;
      continue;
    }
    auto st = statesByRemote.find(p);
    if (st == statesByRemote.end() || !rules::remoteVersionSeen(en, st->second) ||
        localPathExists(st->second.LocalPath)) {
      ++unseen;
      continue;
    }
    seen.emplace_back(p, &st->second);
  }
  // Sorted by path, so the one-by-one deletes run in a fixed order.
  std::sort(seen.begin(), seen.end());

  // Whole-folder delete: nothing below is moving and nothing is unseen.
  if (!moving && unseen == 0) {
    DeleteFolderRequest req;
    req.RemoteID = entry.RemoteID;
    req.Path = path;
    req.IfMatch = remoteVersionETag(entry, state::FileState{});
    req.ClientOperationID =
        deterministicOperationID({"folder-delete", req.RemoteID, path, req.IfMatch});
    // Reached only from deleteRemoteIfLocalMissing after remoteFolderDeleteEnabled held, which
    // requires this cast to succeed.
    auto* folders = dynamic_cast<FolderOperator*>(e.FileOperator.get());
    if (auto r = folders->DeleteFolder(ctx, req); !r) {
      if (base::Is(r.error(), ErrRemoteDeleteStale())) {
        return skipped(base::Sprintf("kept folder %s: it changed in the cloud since it was listed",
                                     path));
      }
      return failed(base::Errorf("delete remote folder %s: %w", path, r.error()));
    }
    RemoteDeleteOutcome out;
    out.Deleted = true;
    out.Count = 1;
    out.Removed.push_back(path);
    // Removed covers the folder and every listed path below it, subfolders included, since they
    // all went with it.
    out.Removed.insert(out.Removed.end(), below.begin(), below.end());
    // Store cleanup follows the cloud delete: operations completed, then the seen files' states,
    // then the intent's own state.
    if (auto r = completeOps(e, ctx, intent.OperationIDs); !r) return failed(r.error());
    for (const auto& [p, st] : seen) {
      if (auto r = dropState(e, ctx, st->LocalPath); !r) return failed(r.error());
    }
    if (auto r = dropState(e, ctx, intent.LocalPath); !r) return failed(r.error());
    // Erased from the caller's listing so later steps in this pass do not act on paths that are
    // gone.
    eraseRemoved(remote, out.Removed);
    return out;
  }

  // Partial branch: the outcome is always Skipped, and Count then counts only the files deleted
  // one by one.
  RemoteDeleteOutcome out;
  out.Skipped = true;
  out.Note = moving ? base::Sprintf("kept folder %s: files below it are being moved", path)
                    : base::Sprintf("kept folder %s: %d file(s) below it were never synced here",
                                    path, unseen);
  // Without file deletes nothing is deleted and the operations stay queued.
  if (!remoteDeleteEnabled(e, *scope.Capabilities)) {
    out.Note += "; file deletes are unavailable";
    return out;
  }
  for (const auto& [p, st] : seen) {
    // at() finds the path because seen was built from this map and nothing has been erased from it
    // yet.
    auto stale = deleteCloudFile(e, ctx, p, remote.at(p), *st);
    // A failure ends the folder with that error; a stale skip keeps that one file and moves to the
    // next.
    if (stale && !stale->Err) return *stale;
    if (stale) continue;  // changed meanwhile: kept
    ++out.Count;
    out.Removed.push_back(p);
    if (auto r = dropState(e, ctx, st->LocalPath); !r) return failed(r.error());
  }
  // A pending move may still need the folder; anything else left is new content to download.
  if (!moving) {
    if (auto r = completeOps(e, ctx, intent.OperationIDs); !r) return failed(r.error());
  }
  eraseRemoved(remote, out.Removed);
  return out;
}

}  // namespace

namespace rules {

bool isLocalDeleteOperation(std::string_view operation) {
  // Trimmed and lowercased first, so "  Deleted " matches.
  std::string op = base::ToLowerASCII(base::TrimSpace(operation));
  return op == "delete" || op == "deleted" || op == "removed";
}

bool statErrorMeansLocalPathExists(const base::Error& err) {
  // Only "does not exist" and a parent that is not a folder mean gone; any other error, such as a
  // denied access, counts as present, so no cloud delete follows.
  if (base::Is(err, platform::ErrNotExist())) return false;
  // A parent that is a file: the path cannot exist either.
  if (const auto* code = base::As<platform::SystemErrorCode>(err)) {
#ifdef _WIN32
    if (code->code == 267 /* ERROR_DIRECTORY */) return false;
#else
    if (code->code == 20 /* ENOTDIR */) return false;
#endif
  }
  return true;
}

bool isUnderLocalRoot(std::string_view path, std::string_view localRoot, base::PathStyle style) {
  // A blank root holds every path.
  if (blank(localRoot)) return true;
  std::string rel;
  // Both sides are cleaned first, so root "/r" and path "/r/../x" give "../x", which is rejected
  // below.
  if (!base::RelPath(base::CleanPath(localRoot, style), base::CleanPath(path, style), &rel,
                     style)) {
    return false;
  }
  if (rel == ".") return true;
  if (rel == ".." || base::IsAbsPath(rel, style)) return false;
  // Rejects "../x" but allows "..x", since the third character must be a separator for the path to
  // leave the root.
  return !(rel.size() > 2 && rel[0] == '.' && rel[1] == '.' && base::IsSeparator(rel[2], style));
}

bool shouldRetireStaleTrackedLocalDelete(const localDeleteIntent& in) {
  // The 25-attempt retire threshold is above the 10-attempt defer threshold, so an intent is
  // deferred for several passes before it is retired.
  return !in.OperationIDs.empty() && !in.LocalPath.empty() && !in.RemotePath.empty() &&
         in.HasLastError && in.MaxAttempts >= 25;
}

bool shouldDeferLocalDeleteIntent(const localDeleteIntent& in, const RemoteEntryMap& remote) {
  // A failing intent with 10 or more attempts is deferred even when it is a file.
  if (in.HasLastError && in.MaxAttempts >= 10) return true;
  auto it = remote.find(in.RemotePath);
  return it != remote.end() && it->second.IsDir;
}

bool isQueuedLocalDeleteCandidate(const localDeleteIntent& in, const RemoteEntry& entry) {
  if (in.LocalPath.empty() || in.RemotePath.empty()) return false;
  // Both paths are canonicalised before comparing, and the local path is checked on disk at the
  // time of the call.
  return canon(in.RemotePath) == canon(entry.Path) && !localPathExists(in.LocalPath);
}

bool remoteVersionSeen(const RemoteEntry& entry, const state::FileState& st) {
  // When both ETags are known they alone decide, even if the hashes agree; otherwise both hashes
  // must be present and equal, and a missing one means not seen.
  bool etags = !blank(entry.MetadataETag) && !blank(st.RemoteETag);
  if (etags) return base::TrimSpace(entry.MetadataETag) == base::TrimSpace(st.RemoteETag);
  return !blank(entry.Hash) && !blank(st.RemoteHash) && sameHash(entry.Hash, st.RemoteHash);
}

// Unlike remoteVersionSeen, missing version data here counts as unchanged, so an untracked entry
// with an empty state passes.
bool remoteUnchangedSinceState(const RemoteEntry& entry, const state::FileState& st) {
  if (!blank(entry.MetadataETag) && !blank(st.RemoteETag)) {
    return base::TrimSpace(entry.MetadataETag) == base::TrimSpace(st.RemoteETag);
  }
  if (!blank(entry.Hash) && !blank(st.RemoteHash)) return sameHash(entry.Hash, st.RemoteHash);
  return true;
}

std::string lastSeenVersionETag(const RemoteEntry& entry, const state::FileState& st) {
  // State ETag, state hash, listed ETag, listed hash, in that order of preference, trimmed.
  return std::string(base::TrimSpace(
      firstNonEmpty({st.RemoteETag, st.RemoteHash, entry.MetadataETag, entry.Hash})));
}

}  // namespace rules

bool localPathExists(const std::string& path) {
  // A blank path never exists, so an intent without one is never treated as gone.
  if (path.empty()) return false;
  auto st = platform::Lstat(path);
  return st ? true : rules::statErrorMeansLocalPathExists(st.error());
}

bool remoteDeleteEnabled(const Engine& e, const config::Config& cfg) {
  // Both a configured operator and the service flag are needed.
  return e.FileOperator && cfg.FileOperations.DeleteEnabled;
}

std::string remoteDeleteUnavailableReason(const Engine& e, const config::Config& cfg) {
  // Checks in the same order as remoteDeleteEnabled; "unknown reason" is returned only when both
  // conditions hold.
  if (!e.FileOperator) return "file operator is not configured";
  if (!cfg.FileOperations.DeleteEnabled) {
    return "/api/clients/config returned file_operations.delete_enabled=false";
  }
  return "unknown reason";
}

bool remoteFolderDeleteEnabled(const Engine& e, const config::Config& cfg) {
  // Folder deletes also need an operator that implements FolderOperator.
  return e.FileOperator && cfg.FolderDeleteSupported() &&
         dynamic_cast<FolderOperator*>(e.FileOperator.get()) != nullptr;
}

std::string remoteFolderDeleteUnavailableReason(const Engine& e, const config::Config& cfg) {
  if (!e.FileOperator) return "file operator is not configured";
  if (!dynamic_cast<FolderOperator*>(e.FileOperator.get())) {
    return "file operator does not support folder operations";
  }
  if (!cfg.FolderDeleteSupported()) {
    return "/api/clients/config returned folder delete support disabled";
  }
  return "unknown reason";
}

base::Result<localDeleteIntentMap> localDeleteIntents(Engine& e, const base::Context& ctx,
                                                      const DeleteScope& scope,
                                                      const std::vector<state::FileState>& states,
                                                      const RemoteEntryMap& remote) {
  // A store failure ends the whole read with that error.
  auto ops = e.Store->ListLocalOperations(ctx, scope.LocalRoot, pendingStatuses(), 0);
  if (!ops) return base::Fail(ops.error());
  localDeleteIntentMap intents;
  // No operations: an empty map, and the per-local-path state index is never built.
  if (ops->empty()) return intents;
  FileStateMap byLocal = fileStatesByLocalPath(states, scope.Style);
  std::vector<std::int64_t> obsolete;
  for (const auto& op : *ops) {
    // Operations of other kinds are left as they are, neither merged nor completed.
    if (!rules::isLocalDeleteOperation(op.Operation)) continue;
    std::string path = blank(op.Path) ? "" : base::CleanPath(op.Path, scope.Style);
    std::string remotePath;
    // A blank path, a path outside the root, a path still present on disk, or one with no cloud
    // counterpart marks the operation obsolete.
    if (!path.empty() && rules::isUnderLocalRoot(path, scope.LocalRoot, scope.Style) &&
        !localPathExists(path)) {
      remotePath = intentRemotePath(scope, path, byLocal, remote);
    }
    if (remotePath.empty()) {
      obsolete.push_back(op.ID);
      continue;
    }
    mergeOperation(intents, remotePath, path, op);
  }
  // All obsolete operations are completed in one store call after the loop; if it fails no intents
  // are returned.
  if (auto r = completeOps(e, ctx, obsolete); !r) return base::Fail(r.error());
  return intents;
}

base::Status completeMissingRemoteDeleteIntents(Engine& e, const base::Context& ctx,
                                                localDeleteIntentMap& intents,
                                                const RemoteEntryMap& remote) {
  for (auto it = intents.begin(); it != intents.end();) {
    const auto& key = it->first;
    // A listed key is still outstanding and stays in the map.
    if (!key.empty() && remote.contains(key)) {
      ++it;
      continue;
    }
    // An empty key is dropped without any store call; an unlisted key has its operations completed
    // and state removed first.
    if (!key.empty()) {
      // On a store failure the current intent stays in the map and the rest are not visited.
      if (auto r = completeOps(e, ctx, it->second.OperationIDs); !r) return r;
      if (auto r = dropState(e, ctx, it->second.LocalPath); !r) return r;
    }
    it = intents.erase(it);
  }
  return base::Ok();
}

base::Result<std::int64_t> retireStaleTrackedLocalDeleteIntents(Engine& e,
                                                                const base::Context& ctx,
                                                                localDeleteIntentMap& intents) {
  std::vector<std::int64_t> ids;
  for (auto it = intents.begin(); it != intents.end();) {
    if (!rules::shouldRetireStaleTrackedLocalDelete(it->second)) {
      ++it;
      continue;
    }
    // Intents are removed from the map before the store call, so on failure they are already gone
    // from it.
    ids.insert(ids.end(), it->second.OperationIDs.begin(), it->second.OperationIDs.end());
    it = intents.erase(it);
  }
  // Nothing to retire: 0 without a store call.
  if (ids.empty()) return std::int64_t{0};
  auto rows = e.Store->MarkLocalOperationsCompleteByID(ctx, ids);
  if (!rows) return base::Fail(rows.error());
  return *rows;
}

SplitDeleteIntents splitLocalDeleteIntents(const localDeleteIntentMap& intents,
                                           const RemoteEntryMap& remote) {
  SplitDeleteIntents out;
  for (const auto& [key, in] : intents) {
    (rules::shouldDeferLocalDeleteIntent(in, remote) ? out.Deferred : out.Priority).emplace(key, in);
  }
  return out;
}

RemoteDeleteOutcome deleteRemoteIfLocalMissing(Engine& e, const base::Context& ctx,
                                               const DeleteScope& scope, bool intentFound,
                                               const RemoteEntry& entry,
                                               const state::FileState& tracked,
                                               const localDeleteIntent& intent,
                                               RemoteEntryMap& remote,
                                               const FileStateMap& statesByRemote,
                                               const std::set<std::string>& moveSources) {
  // A default outcome: nothing deleted, not skipped, no error, so the caller only drops the
  // intent.
  if (!intentFound || !rules::isQueuedLocalDeleteCandidate(intent, entry)) return {};
  std::string path = canon(entry.Path);
  // Download-only is checked before capabilities, so it skips even when deletes are available.
  if (NormalizeSyncMode(scope.Mode) == SyncModeDownloadOnly) {
    return skipped(base::Sprintf("kept %s: download_only never changes the cloud", path));
  }
  if (moveSources.contains(path)) {
    return skipped(base::Sprintf("kept %s: a local file was moved from it", path));
  }
  // A default-constructed config is used when the scope has none, so the capability checks below
  // still read an object.
  static const config::Config none;
  const config::Config& cfg = scope.Capabilities ? *scope.Capabilities : none;
  if (entry.IsDir) {
    if (!remoteFolderDeleteEnabled(e, cfg)) {
      return skipped(base::Sprintf(
          "delete remote folder %s: backend folder delete support is unavailable: %s", entry.Path,
          remoteFolderDeleteUnavailableReason(e, cfg)));
    }
    // The copy points Capabilities at cfg, so deleteFolderIntent can dereference it even when the
    // scope carried none.
    DeleteScope withCfg = scope;
    withCfg.Capabilities = &cfg;
    return deleteFolderIntent(e, ctx, withCfg, path, entry, intent, remote, statesByRemote,
                              moveSources);
  }
  if (!remoteDeleteEnabled(e, cfg)) {
    return skipped(base::Sprintf(
        "delete remote file %s: backend file delete support is unavailable: %s", entry.Path,
        remoteDeleteUnavailableReason(e, cfg)));
  }
  // The queued delete was for an older version: its operations are completed, but the file state
  // is kept.
  if (!rules::remoteUnchangedSinceState(entry, tracked)) {
    // The local delete was of an older version: keep the newer one, it downloads again.
    if (auto r = completeOps(e, ctx, intent.OperationIDs); !r) return failed(r.error());
    return skipped(base::Sprintf("kept %s: it changed in the cloud since the last sync", path));
  }
  // A failure returns with the operations left queued; a stale skip completes them, since the
  // newer cloud file will be downloaded.
  if (auto kept = deleteCloudFile(e, ctx, path, entry, tracked)) {
    if (!kept->Err) return *kept;
    if (auto r = completeOps(e, ctx, intent.OperationIDs); !r) return failed(r.error());
    return *kept;
  }
  if (auto r = completeOps(e, ctx, intent.OperationIDs); !r) return failed(r.error());
  // The tracked state's local path is preferred over the intent's for removing the state.
  if (auto r = dropState(e, ctx, firstNonEmpty({tracked.LocalPath, intent.LocalPath})); !r) {
    return failed(r.error());
  }
  RemoteDeleteOutcome out;
  out.Deleted = true;
  out.Count = 1;
  out.Removed.push_back(path);
  eraseRemoved(remote, out.Removed);
  return out;
}

QueuedDeleteResult applyQueuedLocalDeleteIntents(Engine& e, const base::Context& ctx,
                                                 const DeleteScope& scope,
                                                 localDeleteIntentMap& intents,
                                                 RemoteEntryMap& remote,
                                                 const FileStateMap& statesByRemote,
                                                 const std::set<std::string>& moveSources) {
  QueuedDeleteResult res;
  for (auto it = intents.begin(); it != intents.end();) {
    const std::string key = it->first;
    const localDeleteIntent& in = it->second;
    // Empty keys and keys at a pending move's old path are left in the map with their operations
    // queued.
    if (key.empty() || moveSources.contains(key)) {
      ++it;
      continue;
    }
    auto listed = remote.find(key);
    // Already gone from the cloud: operations completed, state removed and intent dropped without
    // a service call.
    if (listed == remote.end()) {
      if (auto r = completeOps(e, ctx, in.OperationIDs); !r) {
        res.Err = r;
        return res;
      }
      if (auto r = dropState(e, ctx, in.LocalPath); !r) {
        res.Err = r;
        return res;
      }
      it = intents.erase(it);
      continue;
    }
    // Copied because deleteRemoteIfLocalMissing may erase this element from remote while still
    // using the entry.
    RemoteEntry entry = listed->second;
    auto st = statesByRemote.find(key);
    // An untracked path gets an empty state, so the version check passes and the if-match falls
    // back to the listing.
    const state::FileState tracked = st == statesByRemote.end() ? state::FileState{} : st->second;
    auto out = deleteRemoteIfLocalMissing(e, ctx, scope, true, entry, tracked, in, remote,
                                          statesByRemote, moveSources);
    // Counts and removed paths are added before the error check; on error the current intent stays
    // in the map and later ones are not visited.
    res.Count += out.Count;
    res.Counts.Deleted += out.Count;
    res.Removed.insert(out.Removed.begin(), out.Removed.end());
    if (!out.Err) {
      res.Err = out.Err;
      return res;
    }
    // Only an intent whose own entry went counts as Deleted; a partly deleted folder still adds
    // its Count and a skip with its note.
    if (out.Deleted) res.Deleted.insert(key);
    if (out.Skipped) {
      ++res.Counts.Skipped;
      res.Notes.push_back(out.Note);
    }
    it = intents.erase(it);
  }
  return res;
}

}  // namespace brindlecove::sync
