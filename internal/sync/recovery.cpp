/*
 * Repairs file states left behind by interrupted or conflicting passes, using the scanned local
 * files, the cloud listing and the stored states. recoverStaleSyncingStates settles states stuck
 * at syncing: it writes them clean or remote-only when the local content matches the listing,
 * builds a placeholder record under the cloud-only policy, and drops them when neither side
 * exists. cleanupExactDuplicateConflicts sends each conflict state through
 * resolveExactDuplicateConflict, which deletes a cloud conflict copy whose size and hash equal its
 * canonical file and then rewrites or drops the state. cleanupLocalDuplicateConflicts deletes
 * generated local conflict files whose source has the same hash, skipping sources under a queued
 * delete. On failure the state-returning steps clear States and set Err.
 */
#include "internal/sync/recovery.hpp"

#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/conflict.hpp"
#include "internal/sync/fingerprint.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/path_rules.hpp"
#include "internal/sync/queued_deletes.hpp"

namespace brindlecove::sync {

namespace {

std::string canon(std::string_view p) { return canonicalLocalRemotePath(p); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Splits on either separator so both POSIX and Windows paths work; a path with no separator is its
// own last element.
std::string lastElement(std::string_view p) {
  auto pos = p.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

// An empty local path is a no-op, and a state that is not stored counts as success, so dropping
// the same path twice is harmless.
base::Status dropState(Engine& e, const base::Context& ctx, const std::string& localPath) {
  if (localPath.empty()) return base::Ok();
  if (auto r = deleteFileState(e, ctx, localPath);
      !r && !base::Is(r.error(), state::ErrNoFileStateStored())) {
    return r;
  }
  return base::Ok();
}

// remote-only only when the policy is cloud-only and the local record is a placeholder; every
// other case is clean.
std::string placeholderStatus(std::string_view policy, const LocalFile& local) {
  bool cloudOnly = policy == StoragePolicyCloudOnly && local.CloudPlaceholder;
  return std::string(cloudOnly ? state::StatusRemoteOnly : state::StatusClean);
}

// Looks up by localPathKey, the same key localFilesByKey builds, so lookups follow the same
// normalisation as the map.
const LocalFile* findLocal(const LocalFileMap& files, std::string_view path,
                           base::PathStyle style) {
  if (path.empty()) return nullptr;
  auto it = files.find(localPathKey(path, style));
  return it == files.end() ? nullptr : &it->second;
}

// Canonicalises before the lookup; a path that canonicalises to empty finds nothing.
const RemoteEntry* findRemote(const RemoteEntryMap& remote, std::string_view path) {
  std::string key = canon(path);
  if (key.empty()) return nullptr;
  auto it = remote.find(key);
  return it == remote.end() ? nullptr : &it->second;
}

// The local record a cloud-only file stands for under "cloud_only".
LocalFile localFromRemote(std::string_view localRoot, const std::string& localPath,
                          const RemoteEntry& entry, base::PathStyle style) {
  // Size, mtime and hash come from the listing, and the fingerprint is derived from that size and
  // mtime. RelPath stays empty when the path is outside the root or is the root itself (".").
  LocalFile f;
  f.LocalPath = localPath;
  f.Size = entry.Size;
  f.MTimeUnix = entry.MTimeUnix;
  f.Hash = entry.Hash;
  f.Fingerprint = Fingerprint(entry.Size, entry.MTimeUnix);
  if (auto rel = stateLocalRelPath(localRoot, localPath, style); rel && *rel != ".") f.RelPath = *rel;
  return f;
}

// Writes the recovered state for local against the listed entry.
StateWrite writeRecovered(Engine& e, const base::Context& ctx, const state::FileState& st,
                          const RemoteEntry& entry, const LocalFile& local,
                          std::string_view status, PassTime t) {
  // The listed ID, hash and etag win; the state's values fill in only where the listing left them
  // empty.
  return updateState(e, ctx, entry.Path, firstNonEmpty({entry.RemoteID, st.RemoteID}),
                     firstNonEmpty({entry.Hash, st.RemoteHash}), local,
                     firstNonEmpty({entry.MetadataETag, st.RemoteETag}), status, t);
}

// The cloud path of a local source file's would-be cloud counterpart.
bool coveredByPendingDelete(const std::string& path, const std::set<std::string>& keys,
                            base::PathStyle style) {
  // True when the path or any ancestor has its key in keys, walking up with DirPath until the
  // parent stops changing or is empty, for at most 4096 levels. Example: with the key for
  // "/root/d" present, "/root/d/x.txt" fails the first check, then its parent "/root/d" matches.
  if (keys.empty()) return false;
  std::string p = path;
  for (int depth = 0; depth < 4096; ++depth) {
    if (keys.contains(localPathKey(p, style))) return true;
    std::string parent = base::DirPath(p, style);
    if (parent == p || parent.empty()) break;
    p = std::move(parent);
  }
  return false;
}

// Both results must have succeeded and the first must be non-blank; the digests are then compared
// without case after trimming. A failed hash never counts as equal.
bool digestsEqual(const base::Result<std::string>& a, const base::Result<std::string>& b) {
  return a && b && !blank(*a) && base::EqualFoldASCII(base::TrimSpace(*a), base::TrimSpace(*b));
}

}  // namespace

// Records without a LocalPath are skipped; when two records share a key, the later one wins.
LocalFileMap localFilesByKey(const std::vector<LocalFile>& files, base::PathStyle style) {
  LocalFileMap out;
  for (const auto& f : files) {
    if (!f.LocalPath.empty()) out.insert_or_assign(localPathKey(f.LocalPath, style), f);
  }
  return out;
}

namespace rules {

bool shouldSkipUnchangedLocalConflict(std::string_view newRemotePath, const LocalFile& local,
                                      const state::FileState& st) {
  // Applies only to conflict states whose recorded cloud path is non-empty and differs from the
  // new one. The file counts as unchanged by fingerprint when both fingerprints are set, and
  // otherwise by equal size and mtime.
  if (st.Status != state::StatusConflict) return false;
  std::string copy = canon(st.RemotePath);
  if (copy.empty() || copy == canon(newRemotePath)) return false;
  if (!st.Fingerprint.empty() && !local.Fingerprint.empty()) {
    return st.Fingerprint == local.Fingerprint;
  }
  return st.Size == local.Size && st.MTimeUnix == local.MTimeUnix;
}

bool isGeneratedConflictFileName(std::string_view name) {
  // Only the last path element is checked, so a directory name never counts.
  return stripGeneratedConflictFileName(lastElement(name)).second;
}

std::optional<std::string> originalRemotePathForConflict(std::string_view remotePath) {
  std::string p = canon(remotePath);
  if (p.empty()) return std::nullopt;
  // Strips the conflict marking from the last element and rejoins the source name to the same
  // parent. The result is canonicalised again, and a strip that fails or yields an empty name
  // gives nullopt.
  auto [source, ok] = stripGeneratedConflictFileName(lastElement(p));
  if (!ok || source.empty()) return std::nullopt;
  std::string parent = p.substr(0, p.rfind('/'));
  return canon(parent + "/" + source);
}

bool remoteEntriesExactDuplicate(const RemoteEntry& a, const RemoteEntry& b) {
  // Only two files of equal size qualify. Both hashes must be non-blank and match without case
  // after trimming, so entries with no hash never count as duplicates.
  if (a.IsDir || b.IsDir || a.Size != b.Size) return false;
  auto ha = base::TrimSpace(a.Hash);
  auto hb = base::TrimSpace(b.Hash);
  return !ha.empty() && !hb.empty() && base::EqualFoldASCII(ha, hb);
}

std::vector<state::FileState> filterFileStatesByDeletedLocals(
    const std::vector<state::FileState>& states, const std::set<std::string>& keys,
    base::PathStyle style) {
  // Returns the input unchanged when either side is empty; otherwise it keeps the states whose
  // local key is not in keys, in order.
  if (states.empty() || keys.empty()) return states;
  std::vector<state::FileState> out;
  out.reserve(states.size());
  for (const auto& st : states) {
    if (!keys.contains(localPathKey(st.LocalPath, style))) out.push_back(st);
  }
  return out;
}

}  // namespace rules

std::string canonicalPathForConflictState(std::string_view localRoot, std::string_view remoteRoot,
                                          const state::FileState& st, base::PathStyle style) {
  // Prefers the path derived from the conflict file name. Otherwise it maps the state's local
  // path, relative to the root, under the remote root, and returns "" when that path is outside
  // the root.
  if (auto p = rules::originalRemotePathForConflict(st.RemotePath)) return *p;
  if (auto rel = stateLocalRelPath(localRoot, st.LocalPath, style)) {
    return buildRemotePath(remoteRoot, *rel);
  }
  return "";
}

base::Result<std::string> hashForLocalFile(const LocalFile& local, const base::Context& ctx) {
  // Reuses a non-blank scanned hash and only reads the file when none was recorded.
  if (auto h = base::TrimSpace(local.Hash); !h.empty()) return std::string(h);
  return hashLocalFile(local.LocalPath, ctx);
}

bool localMatchesRemoteHash(const LocalFile& local, const RemoteEntry& entry,
                            const base::Context& ctx) {
  auto want = base::TrimSpace(entry.Hash);
  // A listing without a hash never matches, and a cloud placeholder matches without being hashed.
  // A failed local hash counts as a mismatch.
  if (want.empty()) return false;
  if (local.CloudPlaceholder) return true;
  auto have = hashForLocalFile(local, ctx);
  return have && base::EqualFoldASCII(base::TrimSpace(*have), want);
}

// ---- recovery ---------------------------------------------------------------------------

RecoveryResult recoverStaleSyncingStates(Engine& e, const base::Context& ctx,
                                         std::string_view localRoot, std::string_view remoteRoot,
                                         std::string_view policy,
                                         const std::vector<LocalFile>& scanned,
                                         const RemoteEntryMap& remote,
                                         std::vector<state::FileState> states, PassTime passTime,
                                         base::PathStyle style) {
  RecoveryResult res;
  // Nothing to recover when there are no states.
  if (states.empty()) {
    res.States = std::move(states);
    return res;
  }
  LocalFileMap files = localFilesByKey(scanned, style);
  // Clears States before returning so the caller never gets a partial list together with an error.
  auto fail = [&res](base::Error err) {
    res.States.clear();
    res.Err = base::Fail(std::move(err));
    return std::move(res);
  };
  for (auto& st : states) {
    // Any status other than syncing passes through in its original order.
    if (st.Status != state::StatusSyncing) {
      res.States.push_back(std::move(st));
      continue;
    }
    const LocalFile* local = findLocal(files, st.LocalPath, style);
    const RemoteEntry* entry = findRemote(remote, st.RemotePath);
    // Folders are never settled here.
    if (entry && entry->IsDir) {
      res.States.push_back(std::move(st));
    } else if (local && entry) {
      // With both sides present, the content is compared. A comparison error aborts the whole
      // pass, while a mismatch leaves the state at syncing.
      auto match = verifyRemoteContentMatch(*local, *entry, ctx);
      if (!match) return fail(match.error());
      if (!match->Equal) {
        res.States.push_back(std::move(st));
        continue;
      }
      auto w = writeRecovered(e, ctx, st, *entry, match->Local,
                              placeholderStatus(policy, match->Local), passTime);
      // Err is a status, so !w.Err means the write failed.
      if (!w.Err) return fail(w.Err.error());
      res.States.push_back(std::move(w.State));
      ++res.Settled;
    } else if (entry && policy == StoragePolicyCloudOnly) {
      std::string path = st.LocalPath;
      if (path.empty()) path = localPathForRemote(localRoot, remoteRelPath(entry->Path, remoteRoot), style);
      if (path.empty()) {
        res.States.push_back(std::move(st));
        continue;
      }
      LocalFile placeholder = localFromRemote(localRoot, path, *entry, style);
      auto w = writeRecovered(e, ctx, st, *entry, placeholder, state::StatusRemoteOnly, passTime);
      if (!w.Err) return fail(w.Err.error());
      res.States.push_back(std::move(w.State));
      ++res.Settled;
    } else if (local || entry) {
      res.States.push_back(std::move(st));
    } else {
      // Neither side exists: the state is dropped, counted as settled and left out of States.
      if (auto r = dropState(e, ctx, st.LocalPath); !r) return fail(r.error());
      ++res.Settled;
    }
  }
  return res;
}

// ---- cloud duplicates of conflict copies ------------------------------------------------

base::Result<state::FileState> cleanConflictStateToCanonical(
    Engine& e, const base::Context& ctx, std::string_view policy, PassTime passTime,
    const state::FileState& conflict, const LocalFile& local, const RemoteEntry& canonical,
    base::PathStyle style) {
  // Writes the conflict state against the canonical entry using the chosen local file. When that
  // file sits at a different key than the conflict's own path, the conflict row is dropped so only
  // one state remains.
  auto w = writeRecovered(e, ctx, conflict, canonical, local, placeholderStatus(policy, local),
                          passTime);
  if (!w.Err) return base::Fail(w.Err.error());
  if (localPathKey(conflict.LocalPath, style) != localPathKey(local.LocalPath, style)) {
    if (auto r = dropState(e, ctx, conflict.LocalPath); !r) return base::Fail(r.error());
  }
  return w.State;
}

DuplicateResolution resolveExactDuplicateConflict(Engine& e, const base::Context& ctx,
                                                  std::string_view localRoot,
                                                  std::string_view remoteRoot,
                                                  std::string_view policy,
                                                  const config::Config& cfg, std::string_view mode,
                                                  const LocalFileMap& scannedByKey,
                                                  RemoteEntryMap& remote,
                                                  const state::FileState& conflict,
                                                  PassTime passTime, base::PathStyle style) {
  DuplicateResolution res;
  std::string copyPath = canon(conflict.RemotePath);
  std::string canonicalPath = canonicalPathForConflictState(localRoot, remoteRoot, conflict, style);
  // Nothing to resolve when either path is unknown or the state already names the canonical path.
  if (copyPath.empty() || canonicalPath.empty() || copyPath == canonicalPath) return res;
  const RemoteEntry* canonicalEntry = findRemote(remote, canonicalPath);
  if (!canonicalEntry || canonicalEntry->IsDir) return res;
  // Copied so its values stay in hand while remote is changed below.
  const RemoteEntry canonicalFile = *canonicalEntry;

  const RemoteEntry* copy = findRemote(remote, copyPath);
  if (copy) {
    // A listed copy may be deleted only outside download_only and when remote deletes are enabled.
    // A copy that is a folder or not an exact duplicate, or a delete that is not allowed, leaves
    // everything as it is.
    bool mayDelete = NormalizeSyncMode(mode) != SyncModeDownloadOnly && remoteDeleteEnabled(e, cfg);
    if (copy->IsDir || !rules::remoteEntriesExactDuplicate(*copy, canonicalFile) || !mayDelete) {
      return res;
    }
  }

  const LocalFile* own = findLocal(scannedByKey, conflict.LocalPath, style);
  std::string canonicalLocalPath =
      localPathForRemote(localRoot, remoteRelPath(canonicalFile.Path, remoteRoot), style);
  const LocalFile* atCanonical = findLocal(scannedByKey, canonicalLocalPath, style);
  // If the conflict's own local file or the file at the canonical path differs from the canonical
  // hash, nothing is done.
  if (own && !localMatchesRemoteHash(*own, canonicalFile, ctx)) return res;
  if (atCanonical && !localMatchesRemoteHash(*atCanonical, canonicalFile, ctx)) return res;

  if (copy) {
    DeleteRequest req;
    // The ID falls back to the state when the listing has none. The operation ID is keyed with its
    // own kind prefix, so it differs from an ordinary delete of the same path.
    req.RemoteID = firstNonEmpty({copy->RemoteID, conflict.RemoteID});
    req.Path = copyPath;
    req.IfMatch = remoteVersionETag(*copy, conflict);
    req.ClientOperationID = deterministicOperationID(
        {"duplicate-conflict-delete", req.RemoteID, copyPath, req.IfMatch});
    if (auto r = e.FileOperator->Delete(ctx, req); !r) {
      // Changed since it was listed: no longer known to be a duplicate, so it stays.
      if (base::Is(r.error(), ErrRemoteDeleteStale())) return res;
      res.Err = base::Fail(base::Errorf("delete duplicate conflict %s: %w", copyPath, r.error()));
      return res;
    }
    // Removed from the listing so later steps in this pass do not see the deleted copy.
    remote.erase(copyPath);
    res.CloudDeleted = true;
    res.DeletedPath = copyPath;
  }
  // Also resolved when the copy was no longer listed, with nothing sent.
  res.Resolved = true;

  const LocalFile* target = atCanonical;
  // Prefers the file at the canonical path, then the conflict's own file unless its name is a
  // generated conflict name. With neither, the state is dropped and Keep stays false.
  if (!target && own && !rules::isGeneratedConflictFileName(own->LocalPath)) target = own;
  if (target) {
    auto st = cleanConflictStateToCanonical(e, ctx, policy, passTime, conflict, *target,
                                            canonicalFile, style);
    if (!st) {
      res.Err = base::Fail(st.error());
      return res;
    }
    res.State = std::move(*st);
    res.Keep = true;
    return res;
  }
  if (auto r = dropState(e, ctx, conflict.LocalPath); !r) res.Err = r;
  return res;
}

DuplicateCleanup cleanupExactDuplicateConflicts(Engine& e, const base::Context& ctx,
                                                std::string_view localRoot,
                                                std::string_view remoteRoot,
                                                std::string_view policy,
                                                const config::Config& cfg, std::string_view mode,
                                                const std::vector<LocalFile>& scanned,
                                                RemoteEntryMap& remote,
                                                std::vector<state::FileState> states,
                                                PassTime passTime, base::PathStyle style) {
  DuplicateCleanup res;
  if (states.empty()) {
    res.States = std::move(states);
    return res;
  }
  // The scan is keyed once and shared by every resolution below.
  LocalFileMap files = localFilesByKey(scanned, style);
  for (auto& st : states) {
    if (st.Status != state::StatusConflict) {
      res.States.push_back(std::move(st));
      continue;
    }
    auto r = resolveExactDuplicateConflict(e, ctx, localRoot, remoteRoot, policy, cfg, mode, files,
                                           remote, st, passTime, style);
    // The cloud delete is counted before the error check, so a delete that succeeded is still
    // reported when the state write after it failed.
    if (r.CloudDeleted) {
      ++res.CloudDeleted;
      ++res.Counts.Deleted;
      res.Removed.insert(r.DeletedPath);
    }
    // Err is a status, so this branch handles a failure: States are cleared and the counts so far
    // are returned.
    if (!r.Err) {
      res.States.clear();
      res.Err = r.Err;
      return res;
    }
    if (!r.Resolved) {
      res.States.push_back(std::move(st));
      continue;
    }
    ++res.Resolved;
    // A resolution without a cloud delete (the copy was already gone) counts as skipped, and a
    // state that was dropped is left out of States.
    if (!r.CloudDeleted) ++res.Counts.Skipped;
    if (r.Keep) res.States.push_back(std::move(r.State));
  }
  return res;
}

// ---- local duplicate conflict files -----------------------------------------------------

bool localGeneratedConflictIsDuplicate(std::string_view localRoot, std::string_view remoteRoot,
                                       const RemoteEntryMap& remote, const LocalFile& file,
                                       const std::set<std::string>& pendingDeleteKeys,
                                       base::PathStyle style) {
  // The source sits in the same folder with the conflict marking removed. A name that does not
  // strip, or a source with the same key as the file, is no duplicate.
  auto [sourceName, ok] = stripGeneratedConflictFileName(base::BasePath(file.LocalPath, style));
  if (!ok || sourceName.empty()) return false;
  std::string source = base::JoinPath(base::DirPath(file.LocalPath, style), sourceName, style);
  if (localPathKey(source, style) == localPathKey(file.LocalPath, style)) return false;

  auto info = platform::Lstat(source);
  if (!info) {
    // A stat error other than not-exist means the source is there but unreadable, so the copy is
    // kept.
    if (rules::statErrorMeansLocalPathExists(info.error())) return false;
    // The source is gone locally: only its cloud file can vouch for the copy, and not when a
    // queued delete is about to remove that too.
    if (coveredByPendingDelete(source, pendingDeleteKeys, style)) return false;
    auto remotePath = remotePathForLocalPath(localRoot, remoteRoot, source, style);
    if (!remotePath) return false;
    const RemoteEntry* entry = findRemote(remote, *remotePath);
    // The cloud entry must be a non-folder of the same size with a non-blank hash.
    if (!entry || entry->IsDir || entry->Size != file.Size || blank(entry->Hash)) return false;
    return digestsEqual(hashForLocalFile(file), base::Result<std::string>(entry->Hash));
  }
  // A local source must be a non-folder of the same size, and both hashes must match.
  if (info->isDir || info->size != file.Size) return false;
  return digestsEqual(hashForLocalFile(file), hashLocalFile(source));
}

LocalConflictCleanup cleanupLocalDuplicateConflicts(Engine& e, const base::Context& ctx,
                                                    std::string_view localRoot,
                                                    std::string_view remoteRoot,
                                                    const RemoteEntryMap& remote,
                                                    base::PathStyle style) {
  LocalConflictCleanup res;
  const std::string root(localRoot);
  std::set<std::string> pendingDeletes;
  // Collects the paths of pending deletes, those queued, running or retrying. Each path is cleaned
  // and keyed the same way coveredByPendingDelete keys its walk, and blank paths and other
  // operations are ignored.
  auto ops = e.Store->ListLocalOperations(
      ctx, root,
      {std::string(state::LocalOperationQueued), std::string(state::LocalOperationRunning),
       std::string(state::LocalOperationRetrying)},
      0);
  if (!ops) {
    res.Err = base::Fail(ops.error());
    return res;
  }
  for (const auto& op : *ops) {
    if (rules::isLocalDeleteOperation(op.Operation) && !blank(op.Path)) {
      pendingDeletes.insert(localPathKey(base::CleanPath(op.Path, style), style));
    }
  }
  auto files = ScanLocalGeneratedConflictFiles(root);
  if (!files) {
    res.Err = base::Fail(files.error());
    return res;
  }
  for (const auto& f : *files) {
    // Cancellation is checked before each file, so a cancelled pass stops between removals.
    if (auto st = ctx.Check(); !st) {
      res.Err = st;
      return res;
    }
    if (!localGeneratedConflictIsDuplicate(localRoot, remoteRoot, remote, f, pendingDeletes,
                                           style)) {
      continue;
    }
    if (auto r = platform::Remove(f.LocalPath); !r) {
      // A file that is already gone is skipped and not counted.
      if (base::Is(r.error(), platform::ErrNotExist())) continue;
      res.Err = base::Fail(base::Errorf("delete local duplicate conflict %s: %w", f.LocalPath,
                                        r.error()));
      return res;
    }
    // The state is dropped only after the file is removed. On an error, earlier removals stay in
    // Keys, Paths and Removed.
    if (auto r = dropState(e, ctx, f.LocalPath); !r) {
      res.Err = r;
      return res;
    }
    res.Keys.insert(localPathKey(f.LocalPath, style));
    res.Paths.push_back(f.LocalPath);
    ++res.Removed;
  }
  return res;
}

}  // namespace brindlecove::sync
