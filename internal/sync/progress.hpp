// Progress of a sync pass: the stage words, the throttle rule and the one emitter through which
// every event of a pass (but the listing pages) reaches OnProgress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/sync/engine_types.hpp"

namespace brindlecove::sync {

// The stage words. The desktop keys its progress record, log lines and tray status on them.
inline constexpr std::string_view StageListing = "listing";
inline constexpr std::string_view StageListingPage = "listing page";
inline constexpr std::string_view StageListingComplete = "listing complete";
inline constexpr std::string_view StageScanning = "scanning";
inline constexpr std::string_view StageScanningLocalFolder = "scanning local folder";
inline constexpr std::string_view StageScanningLocalFolderComplete = "scanning local folder complete";
inline constexpr std::string_view StageScanningLocalFoldersComplete = "scanning local folders complete";
inline constexpr std::string_view StageBuildingLocalFileIndex = "building local file index";
inline constexpr std::string_view StageLoadingSyncHistory = "loading sync history";
inline constexpr std::string_view StageCheckingStaleSyncState = "checking stale sync state";
inline constexpr std::string_view StageCleanedStaleSyncState = "cleaned stale sync state";
inline constexpr std::string_view StageRecoveringStaleSyncState = "recovering stale sync state";
inline constexpr std::string_view StageRecoveredStaleSyncState = "recovered stale sync state";
inline constexpr std::string_view StageResolvingDuplicateConflicts = "resolving duplicate conflicts";
inline constexpr std::string_view StageResolvedDuplicateConflicts = "resolved duplicate conflicts";
inline constexpr std::string_view StageCleaningLocalDuplicateConflicts = "cleaning local duplicate conflicts";
inline constexpr std::string_view StageCleanedLocalDuplicateConflicts = "cleaned local duplicate conflicts";
inline constexpr std::string_view StagePreparingSyncState = "preparing sync state";
inline constexpr std::string_view StageCheckingPendingExplorerChanges = "checking pending Explorer changes";
inline constexpr std::string_view StageReconcilingQueuedDeletes = "reconciling queued deletes";
inline constexpr std::string_view StageRetiredStaleDeletes = "retired stale deletes";
inline constexpr std::string_view StageCheckingLocalMoves = "checking local moves";
inline constexpr std::string_view StageQueuedStaleDeletes = "queued stale deletes";
inline constexpr std::string_view StageProcessingQueuedExplorerChanges = "processing queued Explorer changes";
inline constexpr std::string_view StageDeleted = "deleted";
inline constexpr std::string_view StageProcessingLocalFolders = "processing local folders";
inline constexpr std::string_view StageCreatedFolder = "created folder";
inline constexpr std::string_view StageFolderConflict = "folder conflict";
inline constexpr std::string_view StagePlanningUploadsAndDownloads = "planning uploads and downloads";
inline constexpr std::string_view StageComparingLocalFiles = "comparing local files to cloud tolmer";
inline constexpr std::string_view StageSkippedStaleTolmerPath = "skipped stale tolmer path";
inline constexpr std::string_view StageSkippedConflict = "skipped conflict";
inline constexpr std::string_view StageSkipped = "skipped";
inline constexpr std::string_view StageMoved = "moved";
inline constexpr std::string_view StageLocalMovePending = "local move pending";
inline constexpr std::string_view StageSkippedCloudLink = "skipped cloud link";
inline constexpr std::string_view StageDownloadingPreview = "downloading preview";
inline constexpr std::string_view StageStaleRemoteSkipped = "stale remote skipped";
inline constexpr std::string_view StagePreviewReady = "preview ready";
inline constexpr std::string_view StageSkippingUpload = "skipping upload";
inline constexpr std::string_view StageSavingLocalScanResults = "saving local scan results";
inline constexpr std::string_view StageUploading = "uploading";
inline constexpr std::string_view StageUploaded = "uploaded";
inline constexpr std::string_view StageUploadedConflict = "uploaded conflict";
inline constexpr std::string_view StageProcessingCloudFolders = "processing cloud folders";
inline constexpr std::string_view StageCreatedLocalFolder = "created local folder";
inline constexpr std::string_view StageSkippedUnsafeFolderPath = "skipped unsafe folder path";
inline constexpr std::string_view StageProcessingCloudFiles = "processing cloud files";
inline constexpr std::string_view StageSkippedUnsafePath = "skipped unsafe path";
inline constexpr std::string_view StageDownloading = "downloading";
inline constexpr std::string_view StageDownloaded = "downloaded";
inline constexpr std::string_view StageCreatingCloudLink = "creating cloud link";
inline constexpr std::string_view StageCloudLinkReady = "cloud link ready";
inline constexpr std::string_view StageFinalizingSync = "finalizing sync";
inline constexpr std::string_view StageComplete = "complete";
// Emitted by the preview steps.
inline constexpr std::string_view StageVideoPreviewPending = "video preview pending";
inline constexpr std::string_view StageVideoPreviewUnavailable = "video preview unavailable";
inline constexpr std::string_view StageVideoPreviewFailed = "video preview failed";
inline constexpr std::string_view StageVideoPreviewCached = "video preview cached";
inline constexpr std::string_view StageImagePreviewUnavailable = "image preview unavailable";
inline constexpr std::string_view StageImagePreviewCached = "image preview cached";

// How often a long step repeats its event.
inline constexpr std::chrono::seconds kHeartbeatInterval{3};

// Stages that are never thinned (compared trimmed and lower-cased).
bool alwaysShowProgressStage(std::string_view stage);

// Whether the emitter drops ev. lastDelivery is empty before the first delivered event.
bool shouldThrottleProgress(base::Clock::Steady::time_point now,
                            std::optional<base::Clock::Steady::time_point> lastDelivery,
                            std::int64_t lastProcessed, std::int64_t lastTotal,
                            const ProgressEvent& ev);

// The "listing page" event of one listing page.
ProgressEvent listingPageEvent(std::string_view path, std::int64_t pages, std::int64_t entries,
                               std::int64_t total, bool hasMore);

class ProgressEmitter;

// Stops (and joins) the heartbeat of a stage when Stop is called or the guard is destroyed.
class StageGuard {
 public:
  StageGuard();
  StageGuard(StageGuard&&) noexcept;
  StageGuard& operator=(StageGuard&& other) noexcept;
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;
  ~StageGuard();
  // Ends the heartbeat and waits for it; calling it again does nothing.
  void Stop();
  // Whether a heartbeat runs.
  bool active() const { return hb_ != nullptr; }

 private:
  friend class ProgressEmitter;
  struct Heartbeat;
  std::unique_ptr<Heartbeat> hb_;
};

// The emitter of one pass. Emit may be called from any task: it waits while paused (outside its
// lock), thins bursts and delivers under its mutex, so OnProgress never runs twice at once.
class ProgressEmitter {
 public:
  ProgressEmitter(base::Context ctx, ProgressFunc onProgress,
                  std::shared_ptr<PauseController> pause,
                  std::shared_ptr<base::Clock> clock = base::SystemClock());
  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  bool enabled() const { return static_cast<bool>(onProgress_); }

  // emitProgress: waits while paused, sets Paused, throttles and delivers.
  void Emit(ProgressEvent ev);
  // emitStage: an event with a copy of the report.
  void EmitStage(std::string_view stage, std::string_view current, std::int64_t processed,
                 std::int64_t total, const SyncReport& report);
  // beginStage: emits the stage and, with OnProgress set, repeats it every 3 seconds until the
  // guard stops or the pass's context ends. Heartbeats carry the report as it is now. The guard
  // must not outlive the emitter.
  [[nodiscard]] StageGuard BeginStage(std::string_view stage, std::string_view current,
                                      std::int64_t processed, std::int64_t total,
                                      const SyncReport& report);

 private:
  void emitWith(const base::Context& ctx, ProgressEvent ev);

  base::Context ctx_;
  ProgressFunc onProgress_;
  std::shared_ptr<PauseController> pause_;
  std::shared_ptr<base::Clock> clock_;

  std::mutex mu_;
  std::optional<base::Clock::Steady::time_point> lastDelivery_;
  std::int64_t lastProcessed_ = -1;
  std::int64_t lastTotal_ = -1;
};

}  // namespace brindlecove::sync
