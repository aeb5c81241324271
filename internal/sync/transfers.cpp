/*
 * Shared pass helpers that turn a LocalFile plus remote identity into state::FileState rows and
 * store them. updateState and deleteFileState hold Engine::storeMu, and bulk writers use the
 * store's bulk interface when it offers one. Uploads go through uploadAs: it marks the row
 * syncing, uploads, then records the service's reply as clean (or, for conflict copies, as the
 * status taken from the result), and marks an error when the upload fails. The other helpers sort
 * states for cloud-only placeholders and index them by canonical remote path or local path key.
 */
#include "internal/sync/transfers.hpp"

#include <mutex>

#include "internal/base/clock.hpp"
#include "internal/base/text.hpp"
#include "internal/pathidentity/path.hpp"
#include "internal/sync/conflict.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/path_rules.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::sync {

namespace {

std::int64_t unixSeconds(PassTime t) {
  // floor rounds toward negative infinity, so a time 1.9 s before the epoch gives -2, not -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string lastElement(std::string_view rel) {
  // "a/b/c.txt" gives "c.txt", and a name without "/" is returned whole.
  auto pos = rel.rfind('/');
  return std::string(pos == std::string_view::npos ? rel : rel.substr(pos + 1));
}

const std::shared_ptr<base::Clock>& clockOf(const Engine& e) {
  // Prefers the engine's own clock and falls back to the system clock.
  return e.Clock ? e.Clock : base::SystemClock();
}

// The shared body of both uploads; name is the remote file name.
base::Status uploadAs(Engine& e, const base::Context& ctx, const std::string& accessToken,
                      const std::string& remoteDir, const std::string& rootSegment,
                      const config::Config& cfg, const LocalFile& local, PassTime t,
                      const std::string& name, bool conflict) {
  // Plain join, so remoteDir "/docs" with name "a.txt" gives "/docs/a.txt".
  std::string remotePath = remoteDir + "/" + name;
  // The row is marked syncing with no remote ID or ETag before any upload, and the upload is
  // skipped if that write fails.
  if (auto w = updateState(e, ctx, remotePath, "", local.Hash, local, "", state::StatusSyncing, t);
      !w.Err) {
    return w.Err;
  }
  upload::Request req;
  req.Path = local.LocalPath;
  req.Size = local.Size;
  req.AccessToken = accessToken;
  req.FileName = name;
  req.CurrentDir = remoteAPICurrentDir(remoteDir, {rootSegment});
  auto res = e.Uploader->Upload(ctx, cfg, req, 1, local.Size);
  if (!res) {
    // A failed upload marks the row as an error, keeping the local hash, and returns the upload's
    // error, not any store error.
    markFileError(e, ctx, remotePath, "", local.Hash, local, "");
    return base::Fail(res.error());
  }
  // The service's path is in its own (escaped) form; the computed one is built from local names.
  std::string replyPath = canonicalRemotePath(res->RemotePath);
  // A conflict copy takes its status from the upload result, while a normal upload is clean.
  std::string status = conflict ? uploadResultStatus(*res) : std::string(state::StatusClean);
  // Reply values win when they are non-blank, else the computed ones do, so a reply with an empty
  // ContentHash keeps local.Hash. The remote ID and ETag come only from the reply.
  auto done = updateState(e, ctx, firstNonEmpty({replyPath, remotePath}), res->RemoteID,
                          firstNonEmpty({res->ContentHash, local.Hash}), local, res->MetadataETag,
                          status, t);
  return done.Err;
}

}  // namespace

// Blank means empty or all whitespace, so {" ", "", "x"} gives "x". The chosen value is returned
// untrimmed, and "" when every value is blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!base::TrimSpace(v).empty()) return std::string(v);
  }
  return "";
}

std::string localPathKey(std::string_view path, base::PathStyle style) {
  // Two spellings that give the same key under style map to one entry.
  return pathidentity::Key(path, style);
}

bool isCloudOnlyPlaceholderState(const state::FileState& st) {
  // Both remote-only and hydrating count as cloud-only placeholder states.
  return st.Status == state::StatusRemoteOnly || st.Status == state::StatusHydrating;
}

bool hasRemoteStateIdentity(const state::FileState& st) {
  // Any one non-blank remote ID, hash or ETag is enough.
  return !firstNonEmpty({st.RemoteID, st.RemoteHash, st.RemoteETag}).empty();
}

bool isInvalidCachedRemoteOnlyState(const state::FileState& st) {
  // A placeholder state with none of the three identity fields set.
  return isCloudOnlyPlaceholderState(st) && !hasRemoteStateIdentity(st);
}

state::FileState fileStateFor(std::string_view remotePath, std::string_view remoteID,
                              std::string_view remoteHash, std::string_view remoteETag,
                              const LocalFile& local, std::string_view status, PassTime t) {
  state::FileState st;
  st.LocalPath = local.LocalPath;
  // Listed paths are canonical already and computed ones come from local names: clean without
  // decoding percent-escapes again.
  st.RemotePath = canonicalLocalRemotePath(remotePath);
  st.RemoteID = std::string(remoteID);
  st.RemoteHash = std::string(remoteHash);
  st.RemoteETag = std::string(remoteETag);
  st.Size = local.Size;
  st.MTimeUnix = local.MTimeUnix;
  st.Fingerprint = local.Fingerprint;
  st.LastSyncUnix = unixSeconds(t);
  st.Status = std::string(status);
  return st;
}

StateWrite updateState(Engine& e, const base::Context& ctx, std::string_view remotePath,
                       std::string_view remoteID, std::string_view remoteHash,
                       const LocalFile& local, std::string_view remoteETag,
                       std::string_view status, PassTime t) {
  StateWrite w;
  // Builds the row and writes it under storeMu. The row is returned even when the write fails,
  // with the failure in Err.
  w.State = fileStateFor(remotePath, remoteID, remoteHash, remoteETag, local, status, t);
  std::lock_guard lock(e.storeMu);
  w.Err = e.Store->UpsertFileState(ctx, w.State);
  return w;
}

// Stamps the clock's current time rather than a pass time, and drops any write error.
void markFileError(Engine& e, const base::Context& ctx, std::string_view remotePath,
                   std::string_view remoteID, std::string_view remoteHash, const LocalFile& local,
                   std::string_view remoteETag) {
  (void)updateState(e, ctx, remotePath, remoteID, remoteHash, local, remoteETag,
                    state::StatusError, clockOf(e)->Now());
}

base::Status deleteFileState(Engine& e, const base::Context& ctx, const std::string& localPath) {
  // Holds storeMu for the delete, like updateState.
  std::lock_guard lock(e.storeMu);
  return e.Store->DeleteFileState(ctx, localPath);
}

// Empty input does nothing. A bulk-capable store gets all rows in one call; otherwise rows go one
// by one and the first failure stops the loop, leaving earlier rows written.
base::Status upsertFileStates(Engine& e, const base::Context& ctx,
                              const std::vector<state::FileState>& states) {
  if (states.empty()) return base::Ok();
  if (auto* bulk = dynamic_cast<state::BulkFileStateStore*>(e.Store.get())) {
    return bulk->UpsertFileStates(ctx, states);
  }
  for (const auto& st : states) {
    if (auto r = e.Store->UpsertFileState(ctx, st); !r) return r;
  }
  return base::Ok();
}

base::Status upsertScanEntries(Engine& e, const base::Context& ctx,
                               const std::vector<state::ScanEntry>& entries) {
  // Same pattern as upsertFileStates, for scan entries.
  if (entries.empty()) return base::Ok();
  if (auto* bulk = dynamic_cast<state::BulkScanEntryStore*>(e.Store.get())) {
    return bulk->UpsertScanEntries(ctx, entries);
  }
  for (const auto& en : entries) {
    if (auto r = e.Store->UpsertScanEntry(ctx, en); !r) return r;
  }
  return base::Ok();
}

base::Status uploadNormal(Engine& e, const base::Context& ctx, const std::string& accessToken,
                          const std::string& remoteDir, const std::string& rootSegment,
                          const config::Config& cfg, const LocalFile& local, PassTime t) {
  // Uploads under the file's own name, so RelPath "a/b.txt" becomes "b.txt" in remoteDir.
  return uploadAs(e, ctx, accessToken, remoteDir, rootSegment, cfg, local, t,
                  lastElement(local.RelPath), false);
}

base::Status uploadConflict(Engine& e, const base::Context& ctx, const std::string& accessToken,
                            const std::string& remoteDir, const std::string& rootSegment,
                            const config::Config& cfg, const LocalFile& local, PassTime t) {
  // Uploads under a name ConflictName derives from the file name and the pass time t.
  return uploadAs(e, ctx, accessToken, remoteDir, rootSegment, cfg, local, t,
                  ConflictName(lastElement(local.RelPath), t), true);
}

base::Status ensureHydratedPlaceholder(const base::Context& ctx, const std::string& localRoot,
                                       const RunOptions& opts, const state::FileState& st) {
  // Only a HydratedPlaceholderManager acts. Any other manager, or a null one (dynamic_cast of null
  // is null), succeeds without doing anything.
  auto* hydrated = dynamic_cast<HydratedPlaceholderManager*>(opts.Placeholders.get());
  if (!hydrated) return base::Ok();
  return hydrated->EnsureHydratedPlaceholder(ctx, localRoot, st);
}

FileStateMap fileStatesByRemote(const std::vector<state::FileState>& states) {
  FileStateMap out;
  for (const auto& st : states) {
    std::string key = canonicalLocalRemotePath(st.RemotePath);
    // A state whose path canonicalizes to empty is skipped, and for duplicate keys the later state
    // wins.
    if (key.empty()) continue;
    out.insert_or_assign(std::move(key), st);
  }
  return out;
}

FileStateMap fileStatesByLocalPath(const std::vector<state::FileState>& states,
                                   base::PathStyle style) {
  FileStateMap out;
  for (const auto& st : states) {
    // A state with an empty LocalPath is skipped, and for duplicate keys the later state wins.
    if (st.LocalPath.empty()) continue;
    out.insert_or_assign(localPathKey(st.LocalPath, style), st);
  }
  return out;
}

std::optional<FileStateMap> fileStatesByLocalFromStates(const std::vector<state::FileState>& states,
                                                        std::string_view policy,
                                                        base::PathStyle style) {
  // nullopt unless the policy is cloud-only. Then only placeholder states with a remote identity
  // are kept, so an empty map still differs from nullopt.
  if (policy != StoragePolicyCloudOnly) return std::nullopt;
  FileStateMap out;
  for (const auto& st : states) {
    if (!isCloudOnlyPlaceholderState(st) || !hasRemoteStateIdentity(st)) continue;
    out.insert_or_assign(localPathKey(st.LocalPath, style), st);
  }
  return out;
}

bool shouldTreatAsCloudOnlyLocalPlaceholder(bool cloudOnly, bool remoteListed,
                                            const LocalFile& local, const state::FileState& st) {
  // In cloud-only mode a placeholder state counts when listed or identified, so a hydrating state
  // with a RemoteID counts even unlisted. Otherwise only a local file flagged as a placeholder
  // that is also listed counts.
  if (cloudOnly && isCloudOnlyPlaceholderState(st)) {
    return remoteListed || hasRemoteStateIdentity(st);
  }
  return local.CloudPlaceholder && remoteListed;
}

std::string remoteVersionETag(const RemoteEntry& entry, const state::FileState& st) {
  // Takes the first non-blank of the entry's metadata ETag, the stored ETag, the entry's hash and
  // the stored hash.
  return firstNonEmpty({entry.MetadataETag, st.RemoteETag, entry.Hash, st.RemoteHash});
}

base::Result<std::string> matchedLocalStatus(Engine& e, const base::Context& ctx,
                                             std::string_view policy, const LocalFile& local) {
  // Other policies are clean. Under cloud-only, a missing state (ErrNoFileStateStored) is clean,
  // other errors propagate, and a placeholder keeps its status, so hydrating stays hydrating.
  if (policy != StoragePolicyCloudOnly) return std::string(state::StatusClean);
  auto st = e.Store->GetFileState(ctx, local.LocalPath);
  if (!st) {
    if (base::Is(st.error(), state::ErrNoFileStateStored())) return std::string(state::StatusClean);
    return base::Fail(st.error());
  }
  if (isCloudOnlyPlaceholderState(*st)) return st->Status;
  return std::string(state::StatusClean);
}

}  // namespace brindlecove::sync
