// The pass as a whole, and its preparation: the entry checks, the listing, the local scan, the
// indexes, the stored history and its clean-up, the queued deletes and the local moves.
#include <algorithm>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/path_rules.hpp"
#include "internal/sync/pass.hpp"
#include "internal/sync/recovery.hpp"

namespace brindlecove::sync {

// The mode falls back to two-way when the options leave it empty, and the storage policy goes
// through NormalizeStoragePolicy. The clock falls back to the system clock when the engine has
// none, and the scan file system is set to the native one.
SyncPass::SyncPass(Engine& e, const base::Context& ctx, std::string localRoot,
                   std::string remoteRoot, std::string accessToken, const config::Config& cfg,
                   RunOptions opts)
    : e_(e),
      ctx_(ctx),
      localRoot_(std::move(localRoot)),
      remoteRoot_(std::move(remoteRoot)),
      token_(std::move(accessToken)),
      cfg_(cfg),
      opts_(std::move(opts)),
      mode_(opts_.Mode.empty() ? SyncMode(SyncModeTwoWay) : opts_.Mode),
      policy_(NormalizeStoragePolicy(opts_.StoragePolicy)),
      clock_(e.Clock ? e.Clock : base::SystemClock()),
      scanFS_(NativeScanFileSystem()) {}

// The phases run in order and the first one that fails ends the pass. Upload-only mode skips both
// cloud phases. The cursor commit and the completion event come only after every earlier phase
// succeeded.
RunResult SyncPass::run() {
  // Up to and including the queued deletes a failure discards every counter.
  if (auto st = prepare(); !st) return {SyncReport{}, st};
  // From the local folders on, a failure returns the counters reached so far.
  auto partial = [this](base::Status st) { return RunResult{report_, std::move(st)}; };
  if (auto st = localPhase(); !st) return partial(st);
  if (mode_ != SyncModeUploadOnly) {
    if (auto st = cloudFolders(); !st) return partial(st);
    if (auto st = cloudFiles(); !st) return partial(st);
  }
  if (auto st = commitCursor(); !st) return partial(st);
  emit(StageComplete, "");
  return {report_, base::Ok()};
}

// FileOperator is not among the required members. Without it the pass still runs, and indexLocal
// turns folder creation off.
base::Status SyncPass::checkEngine() const {
  if (!e_.Store) return base::Fail("store is required");
  if (!e_.Lister) return base::Fail("lister is required");
  if (!e_.Uploader) return base::Fail("uploader is required");
  if (!e_.Downloader) return base::Fail("downloader is required");
  return base::Ok();
}

// Order matters here. The emitter must exist before any emit, because emitAt dereferences it. The
// listing comes before the scan because scanLocal checks local paths against remoteList_.
// indexLocal needs the root segment the listing inferred, and the history steps need both scans.
// The priority deletes need the intents, the by-remote index and the pending moves built before
// them.
base::Status SyncPass::prepare() {
  if (auto st = checkEngine(); !st) return st;
  emitter_ = std::make_unique<ProgressEmitter>(ctx_, opts_.OnProgress, opts_.PauseController,
                                               clock_);
  if (auto st = listRemote(); !st) return st;
  if (auto st = scanLocal(); !st) return st;
  indexLocal();
  if (auto st = loadHistory(); !st) return st;
  if (auto st = settleHistory(); !st) return st;
  if (auto st = readDeleteIntents(); !st) return st;
  detectMoves();
  if (auto st = applyPriorityDeletes(); !st) return st;
  // Even when every step succeeded, preparation takes its final status from the context's own
  // check.
  return ctx_.Check();
}

// ---- progress ----------------------------------------------------------------------------

void SyncPass::emit(std::string_view stage, std::string_view current) {
  // Reports with the pass's running processed count and overall estimate, where emitAt callers
  // pass numbers of their own.
  emitAt(stage, current, processed_, estimate_);
}

void SyncPass::emitAt(std::string_view stage, std::string_view current, std::int64_t processed,
                      std::int64_t total) {
  // Every event carries report_ as it stands at that moment, so listeners see the current
  // counters.
  emitter_->EmitStage(stage, current, processed, total, report_);
}

StageGuard SyncPass::stage(std::string_view stage, std::string_view current) {
  // Callers stop the returned guard right after the guarded call and before they check its result,
  // so the stage ends on failure too.
  return emitter_->BeginStage(stage, current, processed_, estimate_, report_);
}

// Built fresh on each call from the listing's root segment decisions, so it is only meaningful
// after listRemote. Capabilities points at cfg_ rather than holding a copy.
DeleteScope SyncPass::deleteScope() const {
  DeleteScope s;
  s.LocalRoot = localRoot_;
  s.RemoteRoot = remoteRoot_;
  s.RootSegment = segment_;
  s.EnforceRootSegment = enforce_;
  s.Mode = mode_;
  s.Capabilities = &cfg_;
  return s;
}

// ---- listing and scan --------------------------------------------------------------------

base::Status SyncPass::listRemote() {
  // The total is unknown before the listing returns, so both numbers are zero.
  emitAt(StageListing, remoteRoot_, 0, 0);
  auto listed = e_.Lister->List(ctx_, token_, remoteRoot_);
  if (!listed) return base::Fail(listed.error());
  std::vector<RemoteEntry> entries;
  entries.reserve(listed->size());
  // The lister already decoded the service's paths; decoding again would turn "%25" into "%".
  for (auto& en : *listed) {
    // An entry whose canonical path comes out empty is dropped rather than keyed under an empty
    // path.
    en.Path = canonicalLocalRemotePath(en.Path);
    if (!en.Path.empty()) entries.push_back(std::move(en));
  }
  // The segment and its enforcement are decided once from the whole listing. The local index, the
  // history clean-up, the move detection and deleteScope all reuse them.
  segment_ = inferRemoteUploadRootSegment(entries, remoteRoot_);
  enforce_ = shouldEnforceRemoteUploadRootSegment(entries, remoteRoot_, segment_);
  remoteList_ = filterTolmerRootRemoteEntries(entries, remoteRoot_, segment_, enforce_);
  if (auto st = validateRemoteLocalPathCollisions(localRoot_, remoteRoot_, remoteList_); !st) {
    return st;
  }
  // remote_ is keyed by canonical path, so a later entry with the same path replaces an earlier
  // one, while both are still counted below.
  for (const auto& en : remoteList_) {
    remote_[en.Path] = en;
    if (en.IsDir) {
      ++cloudFolders_;
    } else {
      ++cloudFiles_;
    }
  }
  // With 7 files and 2 folders this reads "7 cloud files and 2 folders found". With no folders the
  // folder part is left out.
  std::string found = cloudFolders_ > 0 ? base::Sprintf("%d cloud files and %d folders found",
                                                        cloudFiles_, cloudFolders_)
                                        : base::Sprintf("%d cloud files found", cloudFiles_);
  // Only files are measured here: processed and total both equal cloudFiles_.
  emitAt(StageListingComplete, found, cloudFiles_, cloudFiles_);
  return base::Ok();
}

base::Status SyncPass::scanLocal() {
  emitAt(StageScanning, localRoot_, 0, 0);
  // The callback reports the running count with a total of zero, because the final count is not
  // known until the scan ends.
  auto files = ScanLocalWithProgress(*scanFS_, localRoot_, [this](std::int64_t found,
                                                                   const std::string&) {
    emitAt(StageScanningLocalFolder, base::Sprintf("%d local files found", found), found, 0);
  });
  if (!files) return base::Fail(files.error());
  localFiles_ = std::move(*files);
  auto n = static_cast<std::int64_t>(localFiles_.size());
  emitAt(StageScanningLocalFolderComplete, base::Sprintf("%d local files found", n), n, n);
  auto dirs = ScanLocalDirs(*scanFS_, localRoot_);
  if (!dirs) return base::Fail(dirs.error());
  localDirs_ = std::move(*dirs);
  // Collisions among local entries are checked before collisions against the cloud. Either kind
  // fails preparation before any history is read.
  if (auto st = validateLocalPathCollisions(localFiles_, localDirs_); !st) return st;
  // A local and a cloud path that differ only by letter case would land on one file here.
  if (auto st = validateLocalCloudPathCollisions(localRoot_, remoteRoot_, localFiles_,
                                                 localDirs_, remoteList_);
      !st) {
    return st;
  }
  // The folder event is left out when the local root holds no folders.
  if (!localDirs_.empty()) {
    auto d = static_cast<std::int64_t>(localDirs_.size());
    emitAt(StageScanningLocalFoldersComplete, base::Sprintf("%d local folders found", d), d, d);
  }
  return base::Ok();
}

void SyncPass::indexLocal() {
  auto n = static_cast<std::int64_t>(localFiles_.size());
  emitAt(StageBuildingLocalFileIndex, base::Sprintf("%d local files found", n), 0, n);
  // Keys are remote paths built from the relative path, so local and cloud entries share one key.
  // Entries skipped for the root segment stay in localFiles_ but stay out of the index.
  for (const auto& f : localFiles_) {
    if (shouldSkipLocalRelForTolmerRoot(f.RelPath, remoteRoot_, segment_, enforce_)) continue;
    localIndex_[buildRemotePath(remoteRoot_, f.RelPath)] = f;
  }
  for (const auto& d : localDirs_) {
    if (shouldSkipLocalDirRelForTolmerRoot(d.RelPath, remoteRoot_, segment_, enforce_)) continue;
    folderIndex_[buildRemotePath(remoteRoot_, d.RelPath)] = d;
  }
  // Folders are created only when the mode can write to the cloud, a file operator exists, the
  // config allows folder creation and that operator also implements FolderOperator.
  createFolders_ = mode_ != SyncModeDownloadOnly && e_.FileOperator &&
                   cfg_.FolderCreateSupported() &&
                   dynamic_cast<FolderOperator*>(e_.FileOperator.get()) != nullptr;
  // For example, 10 local files and 4 indexed folders give 14 with folder creation on, or 10
  // without it. Any mode but upload-only then adds the cloud counts; say 5 files and 2 folders
  // take 14 to 21.
  estimate_ = (createFolders_ ? static_cast<std::int64_t>(folderIndex_.size()) : 0) + n;
  if (mode_ != SyncModeUploadOnly) estimate_ += cloudFiles_ + cloudFolders_;
}

// ---- history -----------------------------------------------------------------------------

base::Status SyncPass::loadHistory() {
  auto guard = stage(StageLoadingSyncHistory, "Reading previous sync state");
  auto states = e_.Store->ListFileStates(ctx_, localRoot_);
  guard.Stop();
  if (!states) return base::Fail(states.error());
  states_ = std::move(*states);
  return base::Ok();
}

base::Status SyncPass::settleHistory() {
  // Recomputed at each call, so each stage message shows how many states remain after the
  // clean-ups before it.
  auto tracked = [this] {
    return base::Sprintf("%d tracked file(s)", static_cast<std::int64_t>(states_.size()));
  };
  {
    auto guard = stage(StageCheckingStaleSyncState, tracked());
    // Each clean-up takes states_ by move and hands back the surviving states. Those must be put
    // back into states_ before the next step reads it.
    auto res = cleanupStaleTolmerRootStates(e_, ctx_, localRoot_, remoteRoot_, segment_, enforce_,
                                            std::move(states_));
    guard.Stop();
    if (!res.Err) return res.Err;
    states_ = std::move(res.States);
    if (res.Removed > 0) {
      // History entries dropped here count as skipped files in the report.
      report_.Skipped += res.Removed;
      emit(StageCleanedStaleSyncState, base::Sprintf("%d stale entries", res.Removed));
    }
  }
  // One time for every state, scan entry and conflict name of this pass.
  passTime_ = clock_->Now();
  {
    auto guard = stage(StageRecoveringStaleSyncState, tracked());
    // Needs the local scan and the remote map, so it cannot run before both are built.
    auto res = recoverStaleSyncingStates(e_, ctx_, localRoot_, remoteRoot_, policy_, localFiles_,
                                         remote_, std::move(states_), passTime_);
    guard.Stop();
    if (!res.Err) return res.Err;
    states_ = std::move(res.States);
    if (res.Settled > 0) {
      report_.Skipped += res.Settled;
      emit(StageRecoveredStaleSyncState,
           base::Sprintf("%d stale in-progress entries", res.Settled));
    }
  }
  {
    auto guard = stage(StageResolvingDuplicateConflicts, tracked());
    auto res = cleanupExactDuplicateConflicts(e_, ctx_, localRoot_, remoteRoot_, policy_, cfg_,
                                              mode_, localFiles_, remote_, std::move(states_),
                                              passTime_);
    guard.Stop();
    if (!res.Err) return res.Err;
    states_ = std::move(res.States);
    // removed_ collects cloud paths this pass already deleted, so that later phases leave them
    // alone.
    removed_.insert(res.Removed.begin(), res.Removed.end());
    if (res.Resolved > 0) {
      // A resolution can count several kinds of change, so its whole set of counts is merged into
      // the report.
      addReportCounts(report_, res.Counts);
      emit(StageResolvedDuplicateConflicts,
           base::Sprintf("%d duplicate conflict file(s)", res.Resolved));
    }
  }
  // Local conflict copies are touched only when the run options ask for it.
  if (opts_.CleanupLocalDuplicateConflicts) {
    auto guard = stage(StageCleaningLocalDuplicateConflicts, localRoot_);
    auto res = cleanupLocalDuplicateConflicts(e_, ctx_, localRoot_, remoteRoot_, remote_);
    guard.Stop();
    if (!res.Err) return res.Err;
    if (res.Removed > 0) {
      // Drops the states whose local files this step deleted, as named by res.Keys.
      states_ = rules::filterFileStatesByDeletedLocals(states_, res.Keys);
      report_.LocalCleaned += res.Removed;
      emit(StageCleanedLocalDuplicateConflicts,
           base::Sprintf("%d generated conflict file(s)", res.Removed));
    }
  }
  emit(StagePreparingSyncState, tracked());
  // The three lookups are built only after every clean-up, so none of them holds an entry removed
  // above.
  cloudOnlyStates_ = fileStatesByLocalFromStates(states_, policy_);
  statesByLocal_ = fileStatesByLocalPath(states_);
  statesByRemote_ = fileStatesByRemote(states_);
  return base::Ok();
}

// ---- queued deletes and moves ------------------------------------------------------------

base::Status SyncPass::readDeleteIntents() {
  {
    auto guard = stage(StageCheckingPendingExplorerChanges, "Reading queued moves and deletes");
    // The intents are read against the settled states and the listing, so they see the history
    // after clean-up.
    auto intents = localDeleteIntents(e_, ctx_, deleteScope(), states_, remote_);
    guard.Stop();
    if (!intents) return base::Fail(intents.error());
    intents_ = std::move(*intents);
  }
  auto guard = stage(StageReconcilingQueuedDeletes,
                     base::Sprintf("%d pending delete path(s)",
                                   static_cast<std::int64_t>(intents_.size())));
  // This guard covers only the completion step. Retiring stale intents below runs outside any
  // stage.
  auto st = completeMissingRemoteDeleteIntents(e_, ctx_, intents_, remote_);
  guard.Stop();
  if (!st) return st;
  auto retired = retireStaleTrackedLocalDeleteIntents(e_, ctx_, intents_);
  if (!retired) return base::Fail(retired.error());
  if (*retired > 0) {
    // Retired intents count as skipped in the report.
    report_.Skipped += *retired;
    emit(StageRetiredStaleDeletes, base::Sprintf("%d old delete operation(s)", *retired));
  }
  return base::Ok();
}

void SyncPass::detectMoves() {
  // processed_ restarts at zero here, so the per-file phases that follow count from the start.
  processed_ = 0;
  emit(StageCheckingLocalMoves,
       base::Sprintf("%d local files to evaluate", static_cast<std::int64_t>(localFiles_.size())));
  // The index built from the scan, listing and history is stored in moveIndex_; its Count is what
  // the second event reports.
  moveIndex_ = buildPendingLocalMoveIndex(localFiles_, remote_, states_);
  emit(StageCheckingLocalMoves, base::Sprintf("%d possible moved file(s)", moveIndex_.Count));
  // The resulting set is handed to the priority deletes below.
  pendingMoves_ = detectPendingLocalMoveRemotePaths(localFiles_, remoteRoot_, segment_, enforce_,
                                                    remote_, moveIndex_);
}

base::Status SyncPass::applyPriorityDeletes() {
  // The split is made against remote_. Priority intents are applied now, and Deferred ones wait
  // until after the local uploads.
  auto split = splitLocalDeleteIntents(intents_, remote_);
  if (!split.Deferred.empty()) {
    std::int64_t ops = 0;
    // Counts operation IDs, not paths: two deferred paths with 1 and 3 IDs report 4.
    for (const auto& [path, intent] : split.Deferred) {
      ops += static_cast<std::int64_t>(intent.OperationIDs.size());
    }
    emit(StageQueuedStaleDeletes,
         base::Sprintf("%d old delete operation(s) deferred until after local uploads", ops));
  }
  // The keys are copied before the apply call, so the loop below can compare them with what
  // remains in split.Priority after the call.
  std::vector<std::string> priorityPaths;
  for (const auto& [path, intent] : split.Priority) priorityPaths.push_back(path);
  auto guard = stage(StageProcessingQueuedExplorerChanges,
                     base::Sprintf("%d priority delete path(s)",
                                   static_cast<std::int64_t>(split.Priority.size())));
  auto res = applyQueuedLocalDeleteIntents(e_, ctx_, deleteScope(), split.Priority, remote_,
                                           statesByRemote_, pendingMoves_);
  guard.Stop();
  if (!res.Err) return res.Err;
  // The intents dealt with here are not met again in the cloud phases.
  for (const auto& path : priorityPaths) {
    if (!split.Priority.contains(path)) intents_.erase(path);
  }
  // res.Deleted is kept on the pass, apart from the report counts merged below.
  priorityDeleted_ = res.Deleted;
  removed_.insert(res.Removed.begin(), res.Removed.end());
  addReportCounts(report_, res.Counts);
  // The event appears only when at least one queued operation was carried out.
  if (res.Count > 0) {
    emit(StageDeleted, base::Sprintf("%d queued local delete operation(s)", res.Count));
  }
  return base::Ok();
}

}  // namespace brindlecove::sync
