// The batches of the pass (scan entries, uploads, downloads, cloud links), the cloud folders and
// cloud files without a local counterpart, and the commit of the listing cursor.
#include <algorithm>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/conflict.hpp"
#include "internal/sync/download.hpp"
#include "internal/sync/fingerprint.hpp"
#include "internal/sync/path_rules.hpp"
#include "internal/sync/pass.hpp"

namespace brindlecove::sync {
namespace {

// Returns true for the first position, every 500th and the last, so progress is reported without
// one event per entry; with a count of 1200 it fires at 1, 500, 1000 and 1200.
bool milestone(std::size_t position, std::size_t count) {
  return position == 1 || position % 500 == 0 || position == count;
}

// Takes its argument by value and turns every backslash into a forward slash, so "docs\sub\a.txt"
// becomes "docs/sub/a.txt".
std::string slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

// ---- preview hooks -----------------------------------------------------------------------

void SyncPass::previewStep(const LocalFile& L, const RemoteEntry& R) {
  // Does nothing when previews are turned off or no preview object exists. The video preview
  // result is discarded, so a failed preview never changes the file's decision.
  if (!opts_.DownloadImagePreviews || !previews_) return;
  (void)previews_->CacheVideoPreview(ctx_, L, R, true);
}

// All three must hold: the option is on, a preview object exists, and that object wants this cloud
// entry.
bool SyncPass::imagePreviewWanted(const RemoteEntry& R) const {
  return opts_.DownloadImagePreviews && previews_ && previews_->ShouldDownloadImagePreview(R);
}

// An exact hit in priorityDeleted_ counts first. Otherwise the path and each ancestor are looked
// up in removed_. For "/Sync/a/b.txt" it checks "/Sync/a/b.txt", then "/Sync/a", then "/Sync", and
// stops when the last slash is at position 0, so "/" itself is never looked up.
bool SyncPass::removedInPass(const std::string& path) const {
  if (priorityDeleted_.contains(path)) return true;
  std::string p = path;
  while (!p.empty() && p != "/") {
    if (removed_.contains(p)) return true;
    auto pos = p.rfind('/');
    if (pos == std::string::npos || pos == 0) break;
    p.resize(pos);
  }
  return false;
}

// ---- flushes -----------------------------------------------------------------------------

base::Status SyncPass::flushScanEntries() {
  // Empty buffer means no event and no store call. The buffer is cleared only after the upsert
  // succeeds, so on failure the entries stay queued.
  if (scanEntries_.empty()) return base::Ok();
  emit(StageSavingLocalScanResults,
       base::Sprintf("%d scanned file(s)", static_cast<std::int64_t>(scanEntries_.size())));
  if (auto st = upsertScanEntries(e_, ctx_, scanEntries_); !st) return st;
  scanEntries_.clear();
  return base::Ok();
}

// Swapping hands the queued tasks to a local batch and leaves uploads_ empty. It also leaves
// uploads_ with the capacity just reserved, so the next batch fills without reallocating.
base::Status SyncPass::flushUploads(std::int64_t processed) {
  if (uploads_.empty()) return base::Ok();
  std::vector<syncUploadTask> batch;
  batch.reserve(kTransferBatch);
  batch.swap(uploads_);
  emitAt(StageUploading,
         base::Sprintf("%d queued file(s)", static_cast<std::int64_t>(batch.size())), processed,
         estimate_);
  auto out = runUploadTasks(e_, ctx_, batch, UploadWorkerLimit(opts_.MaxConcurrentUploads), token_,
                            cfg_, segment_, passTime_, opts_.PauseController.get());
  // The first result with an error ends the flush with that error. Results before it are already
  // counted; results after it are not.
  for (const auto& r : out.Results) {
    const auto& rel = r.Task.Local.RelPath;
    if (r.Err) {
      return base::Fail(r.Task.Conflict ? base::Errorf("upload conflict %s: %w", rel, *r.Err)
                                        : base::Errorf("upload %s: %w", rel, *r.Err));
    }
    if (r.Task.Conflict) {
      ++report_.Conflicts;
      emitAt(StageUploadedConflict, rel, r.Task.Processed, estimate_);
    } else {
      ++report_.Uploaded;
      emitAt(StageUploaded, rel, r.Task.Processed, estimate_);
    }
  }
  // A batch cut short (a failed pause wait, a cancelled run) is not a success.
  return out.Stopped;
}

// Same swap-and-run pattern as flushUploads. Each result is counted as stale, conflicting or
// downloaded, and the first error aborts.
base::Status SyncPass::flushDownloads(std::int64_t processed) {
  if (downloads_.empty()) return base::Ok();
  std::vector<syncDownloadTask> batch;
  batch.reserve(kTransferBatch);
  batch.swap(downloads_);
  emitAt(StageDownloading,
         base::Sprintf("%d queued file(s)", static_cast<std::int64_t>(batch.size())), processed,
         estimate_);
  auto out = runDownloadTasks(e_, ctx_, batch, DownloadWorkerLimit(opts_.MaxConcurrentDownloads),
                              token_, passTime_, opts_.PauseController.get());
  for (const auto& r : out.Results) {
    const auto& path = r.Task.RemoteEntry.Path;
    if (r.Err) return base::Fail(base::Errorf("download %s: %w", path, *r.Err));
    // A stale cloud entry is skipped without touching allCloudRecorded_, unlike the conflict case
    // below, which keeps the old cursor.
    if (r.Stale) {
      ++report_.Skipped;
      emitAt(StageStaleRemoteSkipped, path, r.Task.Processed, estimate_);
    } else if (r.Conflict) {
      // The local file changed after the scan: it is kept, and the cloud file waits for the
      // next pass.
      allCloudRecorded_ = false;
      ++report_.Skipped;
      emitAt(StageSkipped, path, r.Task.Processed, estimate_);
    } else {
      ++report_.Downloaded;
      emitAt(StageDownloaded, path, r.Task.Processed, estimate_);
    }
  }
  return out.Stopped;
}

// States are written before any placeholder is made, so a placeholder failure leaves them stored.
// A manager that also implements BulkPlaceholderManager gets the whole batch in one call. Any
// other manager is called file by file and stops at the first failure.
base::Status SyncPass::flushCloudLinks(std::int64_t processed) {
  if (cloudLinks_.empty()) return base::Ok();
  std::vector<state::FileState> batch;
  batch.reserve(kCloudLinkBatch);
  batch.swap(cloudLinks_);
  if (auto st = upsertFileStates(e_, ctx_, batch); !st) return st;
  const auto n = static_cast<std::int64_t>(batch.size());
  if (opts_.Placeholders) {
    emitAt(StageCreatingCloudLink, base::Sprintf("%d Explorer links", n), processed, estimate_);
    if (auto* bulk = dynamic_cast<BulkPlaceholderManager*>(opts_.Placeholders.get())) {
      if (auto st = bulk->EnsurePlaceholders(ctx_, localRoot_, batch); !st) return st;
    } else {
      for (const auto& st : batch) {
        if (auto made = opts_.Placeholders->EnsurePlaceholder(ctx_, localRoot_, st); !made) {
          return base::Fail(base::Errorf("create cloud placeholder for %q: %w", st.RemotePath,
                                         made.error()));
        }
      }
    }
  }
  // Notifications are swapped out even when there is no preview object. They are therefore dropped
  // rather than carried into the next batch.
  std::vector<std::string> notes;
  notes.swap(notifications_);
  if (previews_) {
    for (const auto& p : notes) previews_->NotifyShellThumbnailChanged(p);
  }
  // RemoteOnly accumulates over batches, so the ready event shows a running total: batches of 3
  // and then 2 links report 3 and then 5.
  report_.RemoteOnly += n;
  emitAt(StageCloudLinkReady, base::Sprintf("%d Explorer links", report_.RemoteOnly), processed,
         estimate_);
  return base::Ok();
}

// ---- cloud folders -----------------------------------------------------------------------

base::Status SyncPass::deleteIfLocalMissing(const RemoteEntry& entry, bool* deleted) {
  *deleted = false;
  auto it = intents_.find(entry.Path);
  const bool found = it != intents_.end();
  // Default intent used when no delete intent is recorded for this path.
  const localDeleteIntent none;
  state::FileState tracked;
  // Without a state for this cloud path, a default-constructed state is passed on.
  if (auto s = statesByRemote_.find(entry.Path); s != statesByRemote_.end()) tracked = s->second;
  // The set of move sources is rebuilt from movedFrom_ keys on every call.
  std::set<std::string> moveSources;
  for (const auto& [from, rel] : movedFrom_) moveSources.insert(from);
  auto out = deleteRemoteIfLocalMissing(e_, ctx_, deleteScope(), found, entry, tracked,
                                        found ? it->second : none, remote_, statesByRemote_,
                                        moveSources);
  // On failure nothing is counted and removed_ is left unchanged.
  if (!out.Err) return out.Err;
  // Adding the removed paths lets removedInPass skip later list entries under them, for example
  // files inside a folder deleted here.
  removed_.insert(out.Removed.begin(), out.Removed.end());
  if (out.Count > 0) {
    report_.Deleted += out.Count;
    emit(StageDeleted, entry.Path);
  }
  if (out.Skipped) {
    ++report_.Skipped;
    emit(StageSkipped, out.Note.empty() ? entry.Path : entry.Path + ": " + out.Note);
  }
  *deleted = out.Deleted;
  return base::Ok();
}

// Walks remoteList_, looking only at folders. position counts folders alone, so the progress
// figures match cloudFolders_.
base::Status SyncPass::cloudFolders() {
  // With no cloud folders there is no progress event at all.
  if (cloudFolders_ == 0) return base::Ok();
  const auto n = static_cast<std::size_t>(cloudFolders_);
  emit(StageProcessingCloudFolders, base::Sprintf("0/%d cloud folders checked", cloudFolders_));
  std::size_t position = 0;
  for (const auto& entry : remoteList_) {
    if (!entry.IsDir) continue;
    ++position;
    ++processed_;
    if (milestone(position, n)) {
      emit(StageProcessingCloudFolders,
           base::Sprintf("%d/%d cloud folders checked", static_cast<std::int64_t>(position),
                         cloudFolders_));
    }
    // Gone in this pass, with everything below it: never re-created locally.
    if (removedInPass(entry.Path)) {
      emit(StageDeleted, entry.Path);
      continue;
    }
    // A folder the local scan already knows needs no work here.
    if (folderIndex_.contains(entry.Path)) continue;
    bool deleted = false;
    if (auto st = deleteIfLocalMissing(entry, &deleted); !st) return st;
    if (deleted) continue;
    // An empty relative path is passed over without counting it as skipped.
    std::string rel = remoteRelPath(entry.Path, remoteRoot_);
    if (rel.empty()) continue;
    std::string local = localPathForRemote(localRoot_, rel);
    if (local.empty()) {
      ++report_.Skipped;
      emit(StageSkippedUnsafeFolderPath, entry.Path);
      continue;
    }
    // A missing path is created. Any other stat error aborts the pass. A file sitting at the
    // folder's place is a conflict. An existing folder is left as it is.
    auto info = platform::Stat(local);
    if (!info) {
      if (!base::Is(info.error(), platform::ErrNotExist())) {
        return base::Fail(base::Errorf("inspect local folder %s: %w", entry.Path, info.error()));
      }
      if (auto st = platform::MkdirAll(local); !st) {
        return base::Fail(base::Errorf("create local folder %s: %w", entry.Path, st.error()));
      }
      // The folder time is set only when the cloud time is positive, and a failure to set it is
      // ignored.
      if (entry.MTimeUnix > 0) (void)setLocalFileMTime(local, entry.MTimeUnix);
      // A folder created from the cloud counts as a download.
      ++report_.Downloaded;
      emit(StageCreatedLocalFolder, entry.Path);
    } else if (!info->isDir) {
      ++report_.Conflicts;
      emit(StageFolderConflict, entry.Path);
    }
  }
  return base::Ok();
}

// ---- cloud files -------------------------------------------------------------------------

base::Status SyncPass::cloudFiles() {
  // Unlike cloudFolders, there is no zero check, so "0/0" is reported even for an empty list.
  // Queued downloads are flushed before cloud links.
  emit(StageProcessingCloudFiles, base::Sprintf("0/%d cloud files checked", cloudFiles_));
  std::size_t position = 0;
  for (const auto& entry : remoteList_) {
    if (entry.IsDir) continue;
    // Pre-increment makes positions start at 1, which milestone needs to fire on the first file.
    if (auto st = cloudFile(entry, ++position); !st) return st;
  }
  if (auto st = flushDownloads(processed_); !st) return st;
  return flushCloudLinks(processed_);
}

// The checks run in a fixed order: removed in this pass, move source, known locally, deleted
// because the local copy is gone, path unusable, something already on disk. Only a cloud file that
// passes all of them is queued as a download or as a cloud link.
base::Status SyncPass::cloudFile(const RemoteEntry& E, std::size_t position) {
  ++processed_;
  if (milestone(position, static_cast<std::size_t>(cloudFiles_))) {
    emit(StageProcessingCloudFiles,
         base::Sprintf("%d/%d cloud files checked", static_cast<std::int64_t>(position),
                       cloudFiles_));
  }
  if (removedInPass(E.Path)) {
    emit(StageDeleted, E.Path);
    return base::Ok();
  }
  // movedFrom_ keys are cloud paths that a local file at another path already stands for.
  // Downloading them would bring back the old name.
  if (auto it = movedFrom_.find(E.Path); it != movedFrom_.end()) {
    ++report_.Skipped;
    emit(StageLocalMovePending, base::Sprintf("%s -> %s", E.Path, it->second));
    return base::Ok();
  }
  // A file the scan saw was already decided in the local phase.
  if (localIndex_.contains(E.Path)) {
    emit(StageSkipped, E.Path);
    return base::Ok();
  }
  bool deleted = false;
  if (auto st = deleteIfLocalMissing(E, &deleted); !st) return st;
  if (deleted) return base::Ok();
  std::string rel = remoteRelPath(E.Path, remoteRoot_);
  if (rel.empty()) {
    emit(StageSkipped, E.Path);
    return base::Ok();
  }
  std::string local = localPathForRemote(localRoot_, rel);
  if (local.empty()) {
    allCloudRecorded_ = false;
    ++report_.Skipped;
    emit(StageSkippedUnsafePath, E.Path);
    return base::Ok();
  }
  // Something the scan did not take (an ignored name such as a conflict copy, a file it could
  // not read, one made since) is never replaced by a cloud file.
  if (auto info = platform::Lstat(local); info) {
    allCloudRecorded_ = false;
    if (info->isDir) {
      ++report_.Conflicts;
      emit(StageFolderConflict, E.Path);
    } else {
      ++report_.Skipped;
      emit(StageSkipped, E.Path);
    }
    return base::Ok();
  }
  // The target is described with cloud metadata; its fingerprint comes from cloud size and time
  // only.
  LocalFile T;
  T.LocalPath = local;
  T.Size = E.Size;
  T.MTimeUnix = E.MTimeUnix;
  T.Hash = E.Hash;
  T.Fingerprint = Fingerprint(E.Size, E.MTimeUnix);
  T.RelPath = slashed(rel);
  // Under this policy the file is queued for a download, and the queue flushes as soon as it holds
  // kTransferBatch tasks.
  if (policy_ == StoragePolicyMirrorLocal) {
    if (downloads_.empty()) downloads_.reserve(kTransferBatch);
    downloads_.push_back(syncDownloadTask{T, E, processed_, std::nullopt});
    if (downloads_.size() >= kTransferBatch) return flushDownloads(processed_);
    return base::Ok();
  }
  // An image preview is downloaded at once rather than queued. It is cached and then turned back
  // into a placeholder. A stale entry or a local target conflict is counted as skipped and leaves
  // allCloudRecorded_ as it was.
  if (imagePreviewWanted(E)) {
    emit(StageDownloadingPreview, E.Path);
    auto st = downloadRemote(e_, ctx_, token_, passTime_, T, E, std::nullopt);
    if (!st) {
      if (isStaleRemoteDownload(st.error()) || isLocalTargetConflict(st.error())) {
        ++report_.Skipped;
        emit(StageStaleRemoteSkipped, E.Path);
        return base::Ok();
      }
      return base::Fail(st.error());
    }
    if (auto c = previews_->CacheLocalImagePreview(ctx_, st->LocalPath, E); !c) {
      return base::Fail(base::Errorf("cache image preview for %q: %w", E.Path, c.error()));
    }
    if (auto h = ensureHydratedPlaceholder(ctx_, localRoot_, opts_, *st); !h) {
      return base::Fail(base::Errorf(
          "convert hydrated image preview to cloud placeholder for %q: %w", E.Path, h.error()));
    }
    ++report_.Downloaded;
    emit(StagePreviewReady, E.Path);
    return base::Ok();
  }
  // When a video preview is cached, the path is kept for a thumbnail-changed notice after the next
  // cloud-link flush.
  if (opts_.DownloadImagePreviews && previews_ && previews_->CacheVideoPreview(ctx_, T, E, false)) {
    notifications_.push_back(T.LocalPath);
  }
  // Every remaining cloud file gets a remote-only state. Those states are written, and their
  // placeholders made, when the batch reaches kCloudLinkBatch or at the end of cloudFiles.
  if (cloudLinks_.empty()) cloudLinks_.reserve(kCloudLinkBatch);
  cloudLinks_.push_back(fileStateFor(E.Path, E.RemoteID, E.Hash, E.MetadataETag, T,
                                     state::StatusRemoteOnly, passTime_));
  if (cloudLinks_.size() >= kCloudLinkBatch) return flushCloudLinks(processed_);
  return base::Ok();
}

// ---- finish ------------------------------------------------------------------------------

base::Status SyncPass::commitCursor() {
  // Upload-only mode never commits. committed_ is set only after the manifest state is saved
  // successfully.
  auto guard = stage(StageFinalizingSync, "Saving manifest checkpoint");
  // A pass that left a listed cloud file without a state keeps the old cursor: a later listing
  // from a newer cursor would no longer show that file.
  if (mode_ == SyncModeUploadOnly || !allCloudRecorded_) return base::Ok();
  auto st = commitManifestState(e_, ctx_);
  guard.Stop();
  if (!st) return st;
  committed_ = true;
  return base::Ok();
}

}  // namespace brindlecove::sync
