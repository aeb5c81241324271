// The local side of the pass: remote folders for the local folders, then one decision per local
// file, taken by the first rule of the table below that applies.
#include <algorithm>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/sync/conflict.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/path_rules.hpp"
#include "internal/sync/pass.hpp"
#include "internal/sync/recovery.hpp"
#include "internal/sync/download.hpp"

namespace brindlecove::sync {
namespace {

bool milestone(std::size_t position, std::size_t count) {
  return position == 1 || position % 500 == 0 || position == count;
}

// Strips leading and trailing slashes and counts the slashes that remain: "/Sync/docs/sub" has
// depth 2, and "/" has depth 0.
std::int64_t pathDepth(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return static_cast<std::int64_t>(std::count(p.begin(), p.end(), '/'));
}

// "/Sync/a.txt" gives "/Sync". A path whose only slash comes first, or that has none, gives "/".
std::string parentRemotePath(const std::string& p) {
  auto pos = p.rfind('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return p.substr(0, pos);
}

// Folds only ASCII letters, so "AB12" equals "ab12" while non-ASCII bytes must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The quick match of download-only mode: equal sizes and, with both hashes, equal hashes;
// otherwise times less than 3 seconds apart (or unknown).
bool sizeAndContentMatch(const LocalFile& l, const RemoteEntry& r) {
  // Times 100 and 102 match (difference 2); times 100 and 103 do not. Hashes, when both exist,
  // decide before times are looked at.
  if (l.Size != r.Size) return false;
  if (!l.Hash.empty() && !r.Hash.empty()) return l.Hash == r.Hash;
  if (l.MTimeUnix < 1 || r.MTimeUnix < 1) return true;
  auto d = l.MTimeUnix - r.MTimeUnix;
  return d > -3 && d < 3;
}

// Whether the local file's digest equals the cloud hash. A size-and-time match is no proof: a
// file that is turned into a placeholder loses its local content.
base::Result<bool> contentProvenEqual(const base::Context& ctx, const LocalFile& l,
                                      const RemoteEntry& r) {
  // Surrounding whitespace is trimmed from both hashes. A missing cloud hash means not proven.
  std::string cloud(base::TrimSpace(r.Hash));
  if (cloud.empty()) return false;
  std::string local(base::TrimSpace(l.Hash));
  if (local.empty()) {
    auto h = hashLocalFile(l.LocalPath, ctx);
    if (!h) return false;  // unreadable: not proven, and nothing is converted
    local = *h;
  }
  return equalFoldASCII(local, cloud);
}

}  // namespace

// Gives the text name of each rule.
std::string_view FileRuleName(FileRule r) {
  switch (r) {
    case FileRule::kNone: return "none";
    case FileRule::kUnchangedConflict: return "unchanged conflict";
    case FileRule::kTrackedElsewhere: return "tracked elsewhere";
    case FileRule::kLocalMove: return "local move";
    case FileRule::kOrphanPlaceholder: return "orphaned placeholder";
    case FileRule::kCloudOnlyWithState: return "cloud-only placeholder with a state";
    case FileRule::kPlaceholderWithoutState: return "placeholder without a state";
    case FileRule::kDownloadOnly: return "download-only mode";
    case FileRule::kNewLocalFile: return "new local file";
    case FileRule::kFolderInTheWay: return "folder in the way";
    case FileRule::kBothSides: return "both sides have the file";
  }
  // Reached only for a value outside the listed rules.
  return "unknown";
}

// The order of the rules is the order of this table. Move detection comes before the orphan
// test so that a renamed or moved placeholder is followed rather than taken for an orphan.
const SyncPass::RuleEntry SyncPass::kRules[] = {
    {FileRule::kUnchangedConflict, &SyncPass::ruleUnchangedConflict},
    {FileRule::kTrackedElsewhere, &SyncPass::ruleTrackedElsewhere},
    {FileRule::kLocalMove, &SyncPass::ruleLocalMove},
    {FileRule::kOrphanPlaceholder, &SyncPass::ruleOrphanPlaceholder},
    {FileRule::kCloudOnlyWithState, &SyncPass::ruleCloudOnlyWithState},
    {FileRule::kPlaceholderWithoutState, &SyncPass::rulePlaceholderWithoutState},
    {FileRule::kDownloadOnly, &SyncPass::ruleDownloadOnly},
    {FileRule::kNewLocalFile, &SyncPass::ruleNewLocalFile},
    {FileRule::kFolderInTheWay, &SyncPass::ruleFolderInTheWay},
    {FileRule::kBothSides, &SyncPass::ruleBothSides},
};

// Folders are created before decisions, so queued uploads find their parent folders. Leftover scan
// entries and uploads are flushed before the final cancellation check.
base::Status SyncPass::localPhase() {
  if (auto st = createRemoteFolders(); !st) return st;
  if (auto st = decideFiles(); !st) return st;
  if (auto st = flushScanEntries(); !st) return st;
  if (auto st = flushUploads(processed_); !st) return st;
  return ctx_.Check();
}

// ---- remote folders ----------------------------------------------------------------------

base::Status SyncPass::createRemoteFolders() {
  if (!createFolders_ || folderIndex_.empty()) return base::Ok();
  auto* folders = dynamic_cast<FolderOperator*>(e_.FileOperator.get());
  std::vector<std::string> paths;
  paths.reserve(folderIndex_.size());
  for (const auto& [path, dir] : folderIndex_) paths.push_back(path);
  // Orders by depth, then by name, so "/Sync/docs" (depth 1) is created before "/Sync/docs/sub"
  // (depth 2).
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    auto da = pathDepth(a), db = pathDepth(b);
    return da != db ? da < db : a < b;
  });
  const std::size_t n = paths.size();
  emit(StageProcessingLocalFolders,
       base::Sprintf("0/%d local folders checked", static_cast<std::int64_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& path = paths[i];
    // The pause check runs before each folder, so a pause takes effect between folders.
    if (auto st = waitIfPaused(ctx_, opts_.PauseController.get()); !st) return st;
    ++processed_;
    if (milestone(i + 1, n)) {
      emit(StageProcessingLocalFolders,
           base::Sprintf("%d/%d local folders checked", static_cast<std::int64_t>(i + 1),
                         static_cast<std::int64_t>(n)));
    }
    const std::string& rel = folderIndex_.at(path).RelPath;
    auto it = remote_.find(path);
    // A missing folder is created with an operation ID built from the "folder-create" tag and the
    // path.
    if (it == remote_.end()) {
      CreateFolderRequest req;
      req.Path = path;
      req.ClientOperationID = deterministicOperationID({"folder-create", path});
      auto made = folders->CreateFolder(ctx_, req);
      if (!made) return base::Fail(base::Errorf("create remote folder %s: %w", path, made.error()));
      // The returned path is used when it is set, the requested one otherwise. The entry is stored
      // in remote_ so later decisions see the folder as present.
      made->Path = canonicalLocalRemotePath(firstNonEmpty({made->Path, path}));
      made->IsDir = true;
      remote_[made->Path] = *made;
      ++report_.Uploaded;
      emit(StageCreatedFolder, rel);
    } else if (!it->second.IsDir) {
      ++report_.Conflicts;
      emit(StageFolderConflict, rel);
    }
  }
  return base::Ok();
}

// ---- per-file decisions ------------------------------------------------------------------

base::Status SyncPass::decideFiles() {
  scanEntries_.reserve(std::min(localFiles_.size(), kScanEntryBatch));
  emit(StagePlanningUploadsAndDownloads,
       base::Sprintf("0/%d local files checked", static_cast<std::int64_t>(localFiles_.size())));
  for (const auto& L : localFiles_) {
    if (auto st = decideFile(L); !st) return st;
  }
  return base::Ok();
}

base::Status SyncPass::decideFile(const LocalFile& L) {
  ++report_.Scanned;
  ++processed_;
  const auto n = static_cast<std::int64_t>(localFiles_.size());
  // report_.Scanned doubles as the position, so files skipped below still advance the progress
  // count.
  if (milestone(static_cast<std::size_t>(report_.Scanned), static_cast<std::size_t>(n))) {
    emit(StageComparingLocalFiles,
         base::Sprintf("%d/%d local files checked", report_.Scanned, n));
  }
  // This skip happens before the scan entry is built, so such files leave no scan record.
  if (shouldSkipLocalRelForTolmerRoot(L.RelPath, remoteRoot_, segment_, enforce_)) {
    ++report_.Skipped;
    emit(StageSkippedStaleTolmerPath, L.RelPath);
    return base::Ok();
  }
  FileCtx f;
  f.L = &L;
  // f.P is the file's own cloud path. f.D is its parent folder, used as the upload folder.
  f.P = buildRemotePath(remoteRoot_, L.RelPath);
  f.D = parentRemotePath(f.P);
  if (auto it = statesByLocal_.find(localPathKey(L.LocalPath)); it != statesByLocal_.end()) {
    f.S = &it->second;
  }
  state::ScanEntry entry;
  entry.LocalPath = L.LocalPath;
  entry.Size = L.Size;
  entry.MTimeUnix = L.MTimeUnix;
  entry.Fingerprint = L.Fingerprint;
  // Every entry of a pass gets the same scan time, taken from passTime_.
  entry.ScannedAtUnix =
      std::chrono::duration_cast<std::chrono::seconds>(passTime_.time_since_epoch()).count();
  scanEntries_.push_back(std::move(entry));
  if (scanEntries_.size() >= kScanEntryBatch) {
    if (auto st = flushScanEntries(); !st) return st;
  }
  if (auto it = remote_.find(f.P); it != remote_.end()) f.R = &it->second;
  // The first rule that returns true wins and is recorded in decisions_. An error aborts the pass.
  // Because ruleNewLocalFile takes every file with no cloud entry, ruleBothSides only ever sees a
  // file with a cloud entry that is not a folder.
  for (const auto& rule : kRules) {
    auto decided = (this->*rule.fn)(f);
    if (!decided) return base::Fail(decided.error());
    if (*decided) {
      decisions_[L.RelPath] = rule.id;
      return base::Ok();
    }
  }
  return base::Ok();
}

// For any other state, or no state at all, the listed entry is trusted.
bool SyncPass::trustedMatch(const state::FileState* S, const RemoteEntry& R) const {
  // After a failed or interrupted upload the listed entry may stand only for what this client
  // meant to upload; without a cloud hash to compare, size and time prove nothing then.
  if (S && (S->Status == state::StatusError || S->Status == state::StatusSyncing)) {
    return !base::TrimSpace(R.Hash).empty();
  }
  return true;
}

// Writes the state with the status matchedLocalStatus chooses. Only under the cloud-only policy
// with a clean status does it go further: it may cache an image preview, and it converts the file
// to a placeholder only when the hashes prove the content equal.
base::Status SyncPass::recordMatch(const LocalFile& L, const RemoteEntry& R,
                                   const state::FileState* /*S*/, std::string_view path,
                                   std::string_view id, std::string_view hash,
                                   std::string_view etag) {
  auto status = matchedLocalStatus(e_, ctx_, policy_, L);
  if (!status) return base::Fail(status.error());
  auto w = updateState(e_, ctx_, path, id, hash, L, etag, *status, passTime_);
  if (!w.Err) return w.Err;
  if (policy_ != StoragePolicyCloudOnly || *status != state::StatusClean) return base::Ok();
  if (imagePreviewWanted(R)) {
    if (auto st = previews_->CacheLocalImagePreview(ctx_, w.State.LocalPath, R); !st) {
      return base::Fail(base::Errorf("cache image preview for %q: %w", R.Path, st.error()));
    }
  }
  auto proven = contentProvenEqual(ctx_, L, R);
  if (!proven) return base::Fail(proven.error());
  if (!*proven) return base::Ok();  // kept as a full local file
  if (auto st = ensureHydratedPlaceholder(ctx_, localRoot_, opts_, w.State); !st) {
    return base::Fail(base::Errorf("convert matched local file to cloud placeholder for %q: %w",
                                   R.Path, st.error()));
  }
  return base::Ok();
}

base::Result<bool> SyncPass::ruleUnchangedConflict(FileCtx& f) {
  if (!f.S || !rules::shouldSkipUnchangedLocalConflict(f.P, *f.L, *f.S)) return false;
  // The conflict state is refreshed from the cloud entry at the state's stored path. Fresh cloud
  // values win over stored ones wherever they are set.
  if (auto it = remote_.find(canonicalLocalRemotePath(f.S->RemotePath)); it != remote_.end()) {
    const RemoteEntry& R0 = it->second;
    previewStep(*f.L, R0);
    auto w = updateState(e_, ctx_, R0.Path, firstNonEmpty({R0.RemoteID, f.S->RemoteID}),
                         firstNonEmpty({R0.Hash, f.S->RemoteHash}), *f.L,
                         firstNonEmpty({R0.MetadataETag, f.S->RemoteETag}),
                         state::StatusConflict, passTime_);
    if (!w.Err) return base::Fail(w.Err.error());
  }
  // The cloud file at the file's own path has no state of its own while the conflict stands.
  if (f.R) allCloudRecorded_ = false;
  ++report_.Skipped;
  emit(StageSkippedConflict, f.L->RelPath);
  return true;
}

// Applies when a state ties this local file to another cloud path T and nothing is listed at its
// own path. If T's content matches, the state is written for T and the local file is left alone.
base::Result<bool> SyncPass::ruleTrackedElsewhere(FileCtx& f) {
  if (!f.S || f.R) return false;
  std::string T = canonicalLocalRemotePath(f.S->RemotePath);
  if (T.empty() || T == f.P) return false;
  auto it = remote_.find(T);
  if (it == remote_.end() || it->second.IsDir) return false;
  const RemoteEntry R1 = it->second;
  auto match = verifyRemoteContentMatch(*f.L, R1, ctx_);
  if (!match) return base::Fail(match.error());
  if (!match->Equal || !trustedMatch(f.S, R1)) return false;
  previewStep(match->Local, R1);
  if (auto st = recordMatch(match->Local, R1, f.S, R1.Path,
                            firstNonEmpty({R1.RemoteID, f.S->RemoteID}),
                            firstNonEmpty({R1.Hash, f.S->RemoteHash}),
                            firstNonEmpty({R1.MetadataETag, f.S->RemoteETag}));
      !st) {
    return base::Fail(st.error());
  }
  // The cloud file stands for this local file: it is not downloaded at its own place again.
  movedFrom_[T] = f.L->RelPath;
  ++report_.Skipped;
  emit(StageSkipped, f.L->RelPath);
  return true;
}

// Only a file with no cloud entry at its own path can be a move target. The candidate source is
// detected, confirmed against local content, and then applied.
base::Result<bool> SyncPass::ruleLocalMove(FileCtx& f) {
  if (f.R) return false;
  auto from = moveIndex_.Detect(f.P, remote_, *f.L);
  if (!from) return false;
  auto confirmed = confirmLocalMove(ctx_, *f.L, *from, remote_);
  if (!confirmed) return base::Fail(confirmed.error());
  if (!confirmed->Confirmed) return false;
  auto moved = applyLocalMove(e_, ctx_, cfg_, mode_, policy_, f.P, *from, confirmed->Local,
                              remote_, passTime_);
  if (!moved) return base::Fail(moved.error());
  // Recording the source keeps cloudFile from downloading the old name back.
  movedFrom_[moved->FromPath] = f.L->RelPath;
  if (moved->InCloud) {
    ++report_.Moved;
    emit(StageMoved, base::Sprintf("%s -> %s", moved->FromPath, moved->ToPath));
  } else {
    ++report_.Skipped;
    emit(StageLocalMovePending, base::Sprintf("%s -> %s", moved->FromPath, f.L->RelPath));
  }
  return true;
}

// Matches a placeholder under the cloud-only policy when there is no cloud entry and no state
// carrying a cloud identity. The path in the state falls back to the file's own cloud path.
base::Result<bool> SyncPass::ruleOrphanPlaceholder(FileCtx& f) {
  if (policy_ != StoragePolicyCloudOnly || !f.L->CloudPlaceholder || f.R) return false;
  if (f.S && hasRemoteStateIdentity(*f.S)) return false;
  const state::FileState none;
  const state::FileState& S = f.S ? *f.S : none;
  auto w = updateState(e_, ctx_, firstNonEmpty({S.RemotePath, f.P}), S.RemoteID, S.RemoteHash,
                       *f.L, S.RemoteETag, state::StatusError, passTime_);
  if (!w.Err) return base::Fail(w.Err.error());
  // A placeholder without a cloud file holds no content of its own: it is reported and left
  // alone so that one such file does not stop every later pass.
  ++report_.Skipped;
  emit(StageSkipped,
       base::Sprintf("local cloud placeholder has no matching cloud file: %s", f.L->RelPath));
  return true;
}

// A wanted image preview is downloaded instead, and no remote-only state is written. When
// requireLocalPath is true, the placeholder is refreshed only if the written state has a local
// path.
base::Result<bool> SyncPass::refreshCloudLink(FileCtx& f, bool requireLocalPath) {
  const RemoteEntry& R = *f.R;
  previewStep(*f.L, R);
  if (imagePreviewWanted(R)) {
    if (auto st = previewDownload(*f.L, R); !st) return base::Fail(st.error());
    return true;
  }
  auto w = updateState(e_, ctx_, f.P, R.RemoteID, R.Hash, *f.L, R.MetadataETag,
                       state::StatusRemoteOnly, passTime_);
  if (!w.Err) return base::Fail(w.Err.error());
  if (opts_.Placeholders && (!requireLocalPath || !w.State.LocalPath.empty())) {
    if (auto st = opts_.Placeholders->EnsurePlaceholder(ctx_, localRoot_, w.State); !st) {
      return base::Fail(base::Errorf("refresh cloud placeholder state for %q: %w",
                                     w.State.RemotePath, st.error()));
    }
  }
  ++report_.Skipped;
  emit(StageSkippedCloudLink, f.L->RelPath);
  return true;
}

// Applies only when cloud-only states were loaded for this pass. Without a cloud entry, the
// placeholder is refreshed from the stored state.
base::Result<bool> SyncPass::ruleCloudOnlyWithState(FileCtx& f) {
  if (policy_ != StoragePolicyCloudOnly || !cloudOnlyStates_) return false;
  // Only a real placeholder is refreshed as one: a full local file with a cloud-only state
  // (an interrupted hydration, then an edit) goes through the content rules instead.
  if (!f.L->CloudPlaceholder) return false;
  auto it = cloudOnlyStates_->find(localPathKey(f.L->LocalPath));
  if (it == cloudOnlyStates_->end()) return false;
  const state::FileState& C = it->second;
  if (f.R) return refreshCloudLink(f, false);
  if (opts_.Placeholders) {
    if (auto st = opts_.Placeholders->EnsurePlaceholder(ctx_, localRoot_, C); !st) {
      return base::Fail(base::Errorf("refresh cloud placeholder state for %q: %w", C.RemotePath,
                                     st.error()));
    }
  }
  ++report_.Skipped;
  emit(StageSkippedCloudLink, f.L->RelPath);
  return true;
}

// Catches placeholders under the cloud-only policy that have a cloud entry but no cloud-only
// state.
base::Result<bool> SyncPass::rulePlaceholderWithoutState(FileCtx& f) {
  if (policy_ != StoragePolicyCloudOnly || !f.L->CloudPlaceholder || !f.R) return false;
  return refreshCloudLink(f, true);
}

// Takes every file in download-only mode, so nothing is uploaded. A cloud entry that does not
// match keeps the old cursor, so that file is listed again next time.
base::Result<bool> SyncPass::ruleDownloadOnly(FileCtx& f) {
  if (mode_ != SyncModeDownloadOnly) return false;
  if (f.R && !f.R->IsDir && sizeAndContentMatch(*f.L, *f.R) && trustedMatch(f.S, *f.R)) {
    previewStep(*f.L, *f.R);
    if (auto st = recordMatch(*f.L, *f.R, f.S, f.P, f.R->RemoteID, f.R->Hash, f.R->MetadataETag);
        !st) {
      return base::Fail(st.error());
    }
  } else if (f.R) {
    allCloudRecorded_ = false;
  }
  ++report_.Skipped;
  emit(StageSkippingUpload, f.L->RelPath);
  return true;
}

// Reached only when no cloud entry exists and every earlier rule declined. The file is queued as a
// plain upload.
base::Result<bool> SyncPass::ruleNewLocalFile(FileCtx& f) {
  if (f.R) return false;
  if (auto st = queueUpload(f, false); !st) return base::Fail(st.error());
  return true;
}

// A cloud folder at the file's path forces a conflict upload.
base::Result<bool> SyncPass::ruleFolderInTheWay(FileCtx& f) {
  if (!f.R || !f.R->IsDir) return false;
  if (auto st = queueUpload(f, true); !st) return base::Fail(st.error());
  return true;
}

base::Result<bool> SyncPass::ruleBothSides(FileCtx& f) {
  const RemoteEntry R = *f.R;
  auto match = verifyRemoteContentMatch(*f.L, R, ctx_);
  if (!match) return base::Fail(match.error());
  if (!match->Equal || !trustedMatch(f.S, R)) {
    // Never downloaded over: both versions are kept, the local one as a conflict copy.
    allCloudRecorded_ = false;
    if (auto st = queueUpload(f, true); !st) return base::Fail(st.error());
    return true;
  }
  previewStep(match->Local, R);
  if (auto st = recordMatch(match->Local, R, f.S, f.P, R.RemoteID, R.Hash, R.MetadataETag); !st) {
    return base::Fail(st.error());
  }
  ++report_.Skipped;
  emit(StageSkipped, f.L->RelPath);
  return true;
}

// The current processed_ value is stored with the task for its progress event. The queue flushes
// when it reaches kTransferBatch.
base::Status SyncPass::queueUpload(const FileCtx& f, bool conflict) {
  if (uploads_.empty()) uploads_.reserve(kTransferBatch);
  uploads_.push_back(syncUploadTask{*f.L, f.D, conflict, processed_});
  if (uploads_.size() >= kTransferBatch) return flushUploads(processed_);
  return base::Ok();
}

// The download target carries the cloud metadata, and the scanned file is passed along as well. A
// stale entry is only skipped. A local target conflict is skipped and also keeps the old cursor.
base::Status SyncPass::previewDownload(const LocalFile& L, const RemoteEntry& R) {
  emit(StageDownloadingPreview, L.RelPath);
  LocalFile L2 = localWithRemoteMetadata(L, R);
  auto st = downloadRemote(e_, ctx_, token_, passTime_, L2, R, L);
  if (!st) {
    if (isStaleRemoteDownload(st.error())) {
      ++report_.Skipped;
      emit(StageStaleRemoteSkipped, R.Path);
      return base::Ok();
    }
    if (isLocalTargetConflict(st.error())) {
      allCloudRecorded_ = false;
      ++report_.Skipped;
      emit(StageSkipped, R.Path);
      return base::Ok();
    }
    return base::Fail(st.error());
  }
  if (auto c = previews_->CacheLocalImagePreview(ctx_, st->LocalPath, R); !c) {
    return base::Fail(base::Errorf("cache image preview for %q: %w", R.Path, c.error()));
  }
  if (auto h = ensureHydratedPlaceholder(ctx_, localRoot_, opts_, *st); !h) {
    return base::Fail(base::Errorf(
        "convert hydrated image preview to cloud placeholder for %q: %w", R.Path, h.error()));
  }
  ++report_.Downloaded;
  emit(StagePreviewReady, R.Path);
  return base::Ok();
}

}  // namespace brindlecove::sync
