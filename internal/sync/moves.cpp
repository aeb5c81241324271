/*
 * Finds the vanished tracked file that a newly scanned local file was moved from, and carries out
 * that move. buildPendingLocalMoveIndex collects tracked states whose local file was not scanned
 * but whose cloud file is still listed, and keys them by content hash and by size plus
 * fingerprint. Detect looks a scanned file up in those keys and accepts a candidate only when
 * exactly one survives skipCandidate. confirmLocalMove then checks the file's digest against any
 * known cloud hash. applyLocalMove either moves the cloud file through the FileOperator or only
 * re-points the state, writes the result with replaceMovedState, and updates the caller's remote
 * map so later steps of the pass see the new path.
 */
#include "internal/sync/moves.hpp"

#include <chrono>
#include <unordered_set>

#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/sync/conflict.hpp"
#include "internal/sync/fingerprint.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/path_rules.hpp"

namespace brindlecove::sync {

namespace {

// Stored paths are canonical already; clean them without decoding percent-escapes again.
std::string canon(std::string_view p) { return canonicalLocalRemotePath(p); }

// floor rounds toward negative infinity, so a pre-epoch time of -1.5 s gives -2, not -1.
std::int64_t unixSeconds(PassTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Returns the listed entry for the canonical form of path, or null for a path that is blank after
// cleaning, a path that is not listed, or a folder. The pointer refers into remote, so it is valid
// only until that entry is erased.
const RemoteEntry* listedFile(const RemoteEntryMap& remote, std::string_view path) {
  std::string key = canon(path);
  if (key.empty()) return nullptr;
  auto it = remote.find(key);
  if (it == remote.end() || it->second.IsDir) return nullptr;
  return &it->second;
}

// Whether candidate c is ruled out as the origin of local.
bool skipCandidate(const state::FileState& c, const LocalFile& local, const std::string& localKey,
                   const RemoteEntryMap& remote, base::PathStyle style) {
  // A candidate without a cloud path has nothing that could be moved.
  if (base::TrimSpace(c.RemotePath).empty()) return true;
  // A candidate with the same identity key is the scanned file itself, not a move. Under Windows
  // style this includes paths that differ only by case.
  if (localPathKey(c.LocalPath, style) == localKey) return true;
  const RemoteEntry* entry = listedFile(remote, c.RemotePath);
  if (!entry) return true;
  // Sizes must match exactly; a hash or fingerprint match is not enough on its own.
  if (c.Size != local.Size) return true;
  // Hashes rule a candidate out only when both are known. An unknown hash on either side leaves
  // the decision to the checks below.
  if (!local.Hash.empty() && !entry->Hash.empty() && local.Hash != entry->Hash) return true;
  // A stored fingerprint decides on its own, and the time check below is not reached.
  if (!c.Fingerprint.empty()) return c.Fingerprint != local.Fingerprint;
  // Without a fingerprint, times rule a candidate out only when both are positive and differ. A
  // candidate with time 0 and a local time of 1700000000 is still a fit.
  return c.MTimeUnix > 0 && local.MTimeUnix > 0 && c.MTimeUnix != local.MTimeUnix;
}

}  // namespace

// Sums field by field; a counter that is not listed here is not carried into the total.
void addReportCounts(SyncReport& into, const SyncReport& d) {
  into.Scanned += d.Scanned;
  into.Uploaded += d.Uploaded;
  into.Downloaded += d.Downloaded;
  into.Moved += d.Moved;
  into.Deleted += d.Deleted;
  into.LocalCleaned += d.LocalCleaned;
  into.RemoteOnly += d.RemoteOnly;
  into.Conflicts += d.Conflicts;
  into.Skipped += d.Skipped;
}

namespace rules {

// The size is part of the key, so equal hashes for files of different sizes land in different
// buckets. Size 0 is allowed: ("  abc \t", 5) gives "hash:5:abc", and ("e3b0", 0) gives
// "hash:0:e3b0".
std::optional<std::string> moveContentHashKey(std::string_view hash, std::int64_t size) {
  auto h = base::TrimSpace(hash);
  if (h.empty() || size < 0) return std::nullopt;
  return base::Sprintf("hash:%d:%s", size, std::string(h));
}

std::optional<std::string> moveFingerprintKey(std::int64_t size, std::string_view fingerprint,
                                              std::int64_t mtimeUnix) {
  // A given fingerprint is used even with a negative size or a time of 0. Only a blank one is
  // derived, and only from valid values: (7, "", 99) becomes "fingerprint:7:" followed by
  // Fingerprint(7, 99).
  std::string fp(base::TrimSpace(fingerprint));
  if (fp.empty()) {
    if (size < 0 || mtimeUnix <= 0) return std::nullopt;
    fp = Fingerprint(size, mtimeUnix);
  }
  return base::Sprintf("fingerprint:%d:%s", size, fp);
}

}  // namespace rules

// Returns a copy of one bucket. A non-empty hash bucket hides the fingerprint bucket entirely,
// even if every candidate in it is later skipped. The fingerprint bucket is used only when there
// is no hash key or the hash bucket is missing or empty.
std::vector<state::FileState> pendingLocalMoveIndex::moveCandidatesForLocal(
    const LocalFile& local) const {
  if (auto key = rules::moveContentHashKey(local.Hash, local.Size)) {
    auto it = ByHash.find(*key);
    if (it != ByHash.end() && !it->second.empty()) return it->second;
  }
  if (auto key = rules::moveFingerprintKey(local.Size, local.Fingerprint, local.MTimeUnix)) {
    auto it = ByFingerprint.find(*key);
    if (it != ByFingerprint.end()) return it->second;
  }
  return {};
}

std::optional<state::FileState> pendingLocalMoveIndex::Detect(std::string_view newRemotePath,
                                                              const RemoteEntryMap& remote,
                                                              const LocalFile& local) const {
  // A scanned file without a path or a fingerprint is never treated as moved.
  if (local.LocalPath.empty() || local.Fingerprint.empty()) return std::nullopt;
  // If something is already listed at the new cloud path, that path is taken, so the file is not
  // treated as a move.
  if (std::string target = canon(newRemotePath); !target.empty() && remote.contains(target)) {
    return std::nullopt;
  }
  // The key is computed once with the index's own style, so it folds the same way as the
  // candidates' keys in skipCandidate.
  std::string localKey = localPathKey(local.LocalPath, Style);
  std::optional<state::FileState> found;
  for (const auto& c : moveCandidatesForLocal(local)) {
    if (skipCandidate(c, local, localKey, remote, Style)) continue;
    // A second surviving candidate makes the result ambiguous, and no move is reported at all.
    if (found) return std::nullopt;  // two fit: nobody can tell which one moved
    found = c;
  }
  return found;
}

pendingLocalMoveIndex buildPendingLocalMoveIndex(const std::vector<LocalFile>& scanned,
                                                 const RemoteEntryMap& remote,
                                                 const std::vector<state::FileState>& states,
                                                 base::PathStyle style) {
  pendingLocalMoveIndex idx;
  idx.Style = style;
  // Scanned paths are stored as identity keys, so under a case-folding style a state whose path
  // differs only by case still counts as present.
  std::unordered_set<std::string> present;
  for (const auto& f : scanned) {
    if (!f.LocalPath.empty()) present.insert(localPathKey(f.LocalPath, style));
  }
  for (const auto& st : states) {
    // A state missing either path cannot be a move origin.
    if (st.RemotePath.empty() || st.LocalPath.empty()) continue;
    // The local file still exists, so it did not vanish.
    if (present.contains(localPathKey(st.LocalPath, style))) continue;
    const RemoteEntry* entry = listedFile(remote, st.RemotePath);
    // The cloud file must still be listed as a file for there to be anything to move.
    if (!entry) continue;
    // The listing's hash is preferred; the stored RemoteHash is used when the listing has none.
    std::string hash = firstNonEmpty({entry->Hash, st.RemoteHash});
    // One state can be filed under both maps. Count still rises once per state, even when neither
    // key exists and the state can never be found.
    if (auto key = rules::moveContentHashKey(hash, st.Size)) idx.ByHash[*key].push_back(st);
    if (auto key = rules::moveFingerprintKey(st.Size, st.Fingerprint, st.MTimeUnix)) {
      idx.ByFingerprint[*key].push_back(st);
    }
    ++idx.Count;
  }
  return idx;
}

std::set<std::string> detectPendingLocalMoveRemotePaths(const std::vector<LocalFile>& scanned,
                                                        std::string_view remoteRoot,
                                                        std::string_view rootSegment,
                                                        bool enforceRootSegment,
                                                        const RemoteEntryMap& remote,
                                                        const pendingLocalMoveIndex& index) {
  std::set<std::string> out;
  for (const auto& f : scanned) {
    // Files that the root-segment rules exclude are not considered at all.
    if (shouldSkipLocalRelForTolmerRoot(f.RelPath, remoteRoot, rootSegment, enforceRootSegment)) {
      continue;
    }
    // The target is the cloud path the scanned file would be uploaded to, so Detect can see
    // whether that path is already occupied.
    auto found = index.Detect(buildRemotePath(remoteRoot, f.RelPath), remote, f);
    if (!found) continue;
    // The set removes duplicates: two scanned files that point at the same old path yield one
    // entry.
    if (std::string p = canon(found->RemotePath); !p.empty()) out.insert(p);
  }
  return out;
}

base::Result<MoveConfirmation> confirmLocalMove(const base::Context& ctx, const LocalFile& local,
                                                const state::FileState& movedFrom,
                                                const RemoteEntryMap& remote) {
  MoveConfirmation out;
  out.Local = local;
  const RemoteEntry* entry = listedFile(remote, movedFrom.RemotePath);
  // The listed entry's hash is preferred over the stored one. When the old path is not listed, the
  // stored hash alone decides.
  std::string want(base::TrimSpace(firstNonEmpty({entry ? entry->Hash : "", movedFrom.RemoteHash})));
  // With no hash to compare, the size-and-fingerprint match is accepted. A cloud placeholder has
  // no local content to digest, so it is accepted as well.
  if (want.empty() || local.CloudPlaceholder) {
    out.Confirmed = true;
    return out;
  }
  std::string have(base::TrimSpace(local.Hash));
  if (have.empty()) {
    // The file is read from disk only when the scan did not supply a hash.
    auto digest = hashLocalFile(local.LocalPath, ctx);
    if (!digest) {
      // An ended context is returned as an error, while an unreadable file only yields Confirmed
      // false, so that file is then handled as new.
      if (auto st = ctx.Check(); !st) return base::Fail(st.error());
      return out;  // unreadable: not proven, so not a move
    }
    have = *digest;
    // The digest is kept in the returned copy so that later steps do not hash the file again.
    out.Local.Hash = have;
  }
  // The comparison ignores ASCII case, so an upper-case listed hex digest still equals a
  // lower-case local one.
  out.Confirmed = base::EqualFoldASCII(have, want);
  return out;
}

bool cloudMovesAvailable(const Engine& e, const config::Config& cfg, std::string_view mode) {
  // download_only is checked first, so it disables cloud moves whatever the configuration says.
  if (NormalizeSyncMode(mode) == SyncModeDownloadOnly) return false;
  return e.FileOperator && cfg.FileOperations.MoveEnabled && cfg.FileOperations.RenameEnabled;
}

base::Result<state::FileState> replaceMovedState(Engine& e, const base::Context& ctx,
                                                 std::string_view targetRemotePath,
                                                 std::string_view policy,
                                                 const state::FileState& old,
                                                 const LocalFile& local, const RemoteEntry& moved,
                                                 PassTime passTime, base::PathStyle style) {
  state::FileState st;
  st.LocalPath = local.LocalPath;
  // Preference order is the moved entry's path, then the target, then the old cloud path.
  // firstNonEmpty picks the raw string before it is canonicalized.
  st.RemotePath = canon(firstNonEmpty({moved.Path, targetRemotePath, old.RemotePath}));
  // If the chosen path cleans to empty, the state falls back to the old cloud path.
  if (st.RemotePath.empty()) st.RemotePath = canon(old.RemotePath);
  st.RemoteID = firstNonEmpty({moved.RemoteID, old.RemoteID});
  st.RemoteHash = firstNonEmpty({moved.Hash, old.RemoteHash});
  st.RemoteETag = firstNonEmpty({moved.MetadataETag, old.RemoteETag});
  // The moved entry's size and time are used only when positive. An empty RemoteEntry therefore
  // falls back to the local file's values, e.g. a local mtime of 150.
  st.Size = moved.Size > 0 ? moved.Size : local.Size;
  st.MTimeUnix = moved.MTimeUnix > 0 ? moved.MTimeUnix : local.MTimeUnix;
  // The fingerprint is always recomputed from the chosen size and time, so the old state's
  // fingerprint is never carried over.
  st.Fingerprint = Fingerprint(st.Size, st.MTimeUnix);
  st.LastSyncUnix = unixSeconds(passTime);
  // remote_only is used only when the policy is cloud-only and the file is a placeholder; every
  // other case is stored as clean.
  bool placeholder = policy == StoragePolicyCloudOnly && local.CloudPlaceholder;
  st.Status = std::string(placeholder ? state::StatusRemoteOnly : state::StatusClean);

  // The new state is written before the old one is deleted, so a failed delete leaves two records
  // rather than none.
  if (auto r = e.Store->UpsertFileState(ctx, st); !r) return base::Fail(r.error());
  // When both paths have the same identity key, the upsert has already overwritten the old record,
  // and deleting it would remove the new one.
  if (localPathKey(old.LocalPath, style) != localPathKey(st.LocalPath, style)) {
    // An old state that is already missing is not an error.
    if (auto r = e.Store->DeleteFileState(ctx, old.LocalPath);
        !r && !base::Is(r.error(), state::ErrNoFileStateStored())) {
      return base::Fail(r.error());
    }
  }
  // Only a clean state gets a scan entry, and a failure to write it is ignored.
  if (st.Status == state::StatusClean) {
    (void)e.Store->UpsertScanEntry(
        ctx, state::ScanEntry{st.LocalPath, st.Size, st.MTimeUnix, st.Fingerprint, st.LastSyncUnix});
  }
  return st;
}

base::Result<LocalMoveOutcome> applyLocalMove(Engine& e, const base::Context& ctx,
                                              const config::Config& cfg, std::string_view mode,
                                              std::string_view policy,
                                              std::string_view newRemotePath,
                                              const state::FileState& movedFrom,
                                              const LocalFile& local, RemoteEntryMap& remote,
                                              PassTime passTime, base::PathStyle style) {
  LocalMoveOutcome out;
  // FromPath is canonical, so it matches the keys of remote for the lookup and erase below.
  out.FromPath = canon(movedFrom.RemotePath);
  std::string to = canon(newRemotePath);
  // Without cloud moves, the state follows the new local path but keeps its old cloud path and
  // values. The empty entry makes replaceMovedState fall back to the old state.
  if (!cloudMovesAvailable(e, cfg, mode)) {
    auto st = replaceMovedState(e, ctx, out.FromPath, policy, movedFrom, local, RemoteEntry{},
                                passTime, style);
    if (!st) return base::Fail(st.error());
    out.State = std::move(*st);
    out.ToPath = out.FromPath;
    return out;
  }
  RemoteEntry listed;
  // listed stays empty when the old path is no longer in the map.
  if (auto it = remote.find(out.FromPath); it != remote.end()) listed = it->second;
  MoveRequest req;
  // The stored RemoteID is preferred over the listed one.
  req.RemoteID = firstNonEmpty({movedFrom.RemoteID, listed.RemoteID});
  req.FromPath = out.FromPath;
  req.ToPath = to;
  req.IfMatch = remoteVersionETag(listed, movedFrom);
  // The id is built from the same fields as the request, so the same move yields the same id.
  req.ClientOperationID =
      deterministicOperationID({"move", req.RemoteID, req.FromPath, req.ToPath, req.IfMatch});
  auto moved = e.FileOperator->Move(ctx, req);
  // On failure, no state is written and remote is left unchanged, so the old state and listing
  // stay as they were.
  if (!moved) {
    return base::Fail(base::Errorf("move remote file %s -> %s: %w", out.FromPath, to, moved.error()));
  }
  auto st = replaceMovedState(e, ctx, to, policy, movedFrom, local, *moved, passTime, style);
  if (!st) return base::Fail(st.error());
  out.State = std::move(*st);
  out.ToPath = out.State.RemotePath;
  out.InCloud = true;
  // The cloud object now lives at its new path: later steps must not find it at the old one.
  remote.erase(out.FromPath);
  // The entry is stored under its canonical path, falling back to ToPath when the operator
  // returned no path, so later lookups by canonical key find it.
  RemoteEntry now = *moved;
  if (now.Path.empty()) now.Path = out.ToPath;
  now.Path = canonicalLocalRemotePath(now.Path);
  remote.insert_or_assign(now.Path, now);
  return out;
}

}  // namespace brindlecove::sync
