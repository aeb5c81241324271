// The records and interfaces through which a caller configures and observes a sync run, and the
// Engine record that runs a pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/clock.hpp"
#include "internal/download/downloader.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/remote_entry.hpp"

namespace brindlecove::config {
struct Config;
}
namespace brindlecove::upload {
class Manager;
}

namespace brindlecove::sync {

class PreviewCache;  // the preview cache of the preview package half

// A text type: "two_way", "upload_only" or "download_only". An unknown value behaves as
// "two_way".
using SyncMode = std::string;
inline constexpr std::string_view SyncModeTwoWay = "two_way";
inline constexpr std::string_view SyncModeUploadOnly = "upload_only";
inline constexpr std::string_view SyncModeDownloadOnly = "download_only";

// A text type: "mirror_local" or "cloud_only".
using StoragePolicy = std::string;
inline constexpr std::string_view StoragePolicyMirrorLocal = "mirror_local";
inline constexpr std::string_view StoragePolicyCloudOnly = "cloud_only";

// Exact bytes: no trimming, no case folding; anything else is "two_way".
inline SyncMode NormalizeSyncMode(std::string_view text) {
  if (text == SyncModeUploadOnly || text == SyncModeDownloadOnly) return SyncMode(text);
  return SyncMode(SyncModeTwoWay);
}

// Only exactly "mirror_local" keeps local copies; every other value (the empty text too) is
// "cloud_only".
inline StoragePolicy NormalizeStoragePolicy(std::string_view text) {
  if (text == StoragePolicyMirrorLocal) return StoragePolicy(StoragePolicyMirrorLocal);
  return StoragePolicy(StoragePolicyCloudOnly);
}

// The counters of one pass.
struct SyncReport {
  std::int64_t Scanned = 0;
  std::int64_t Uploaded = 0;
  std::int64_t Downloaded = 0;
  std::int64_t Moved = 0;
  std::int64_t Deleted = 0;
  std::int64_t LocalCleaned = 0;
  std::int64_t RemoteOnly = 0;
  std::int64_t Conflicts = 0;
  std::int64_t Skipped = 0;

  bool operator==(const SyncReport&) const = default;
};

// One progress event; the stage words are in internal/sync/progress.hpp.
struct ProgressEvent {
  std::string Stage;
  std::string Current;
  std::int64_t Processed = 0;
  std::int64_t Total = 0;
  SyncReport Report;
  bool Paused = false;

  bool operator==(const ProgressEvent&) const = default;
};

using ProgressFunc = std::function<void(const ProgressEvent&)>;

// Pausing of a run. WaitIfPaused returns at once when not paused, blocks while paused and
// returns Ok once resumed, or the context's error when it ends during the wait.
class PauseController {
 public:
  virtual ~PauseController() = default;
  virtual bool IsPaused() = 0;
  virtual base::Status WaitIfPaused(const base::Context& ctx) = 0;
};

// Makes the state's local path a cloud-only placeholder carrying the state's cloud identity,
// marked in sync; creates it when missing.
class PlaceholderManager {
 public:
  virtual ~PlaceholderManager() = default;
  virtual base::Status EnsurePlaceholder(const base::Context& ctx, const std::string& localRoot,
                                         const state::FileState& st) = 0;
};

// Optional on a PlaceholderManager (found with dynamic_cast): the same for a whole batch.
class BulkPlaceholderManager {
 public:
  virtual ~BulkPlaceholderManager() = default;
  virtual base::Status EnsurePlaceholders(const base::Context& ctx, const std::string& localRoot,
                                          const std::vector<state::FileState>& states) = 0;
};

// Optional on a PlaceholderManager (found with dynamic_cast): turns a full local copy whose
// content equals the cloud file back into an in-sync placeholder.
class HydratedPlaceholderManager {
 public:
  virtual ~HydratedPlaceholderManager() = default;
  virtual base::Status EnsureHydratedPlaceholder(const base::Context& ctx,
                                                 const std::string& localRoot,
                                                 const state::FileState& st) = 0;
};

// The options of one run, passed by value.
struct RunOptions {
  SyncMode Mode;
  sync::StoragePolicy StoragePolicy;
  bool DownloadImagePreviews = false;
  bool CleanupLocalDuplicateConflicts = false;
  std::shared_ptr<sync::PreviewCache> PreviewCache;  // may be empty
  ProgressFunc OnProgress;                           // may be empty
  std::shared_ptr<sync::PauseController> PauseController;  // may be empty: never paused
  std::shared_ptr<PlaceholderManager> Placeholders;        // may be empty
  std::int64_t MaxConcurrentUploads = 0;    // below 1: 2; above 8: 8
  std::int64_t MaxConcurrentDownloads = 0;  // below 1: 3; above 8: 8
};

// Workers of an upload batch for the option value.
inline int UploadWorkerLimit(std::int64_t requested) {
  if (requested < 1) return 2;
  return requested > 8 ? 8 : static_cast<int>(requested);
}

// Workers of a download batch for the option value.
inline int DownloadWorkerLimit(std::int64_t requested) {
  if (requested < 1) return 3;
  return requested > 8 ? 8 : static_cast<int>(requested);
}

// The report and error of a pass (the report is kept on failure too).
struct RunResult {
  SyncReport Report;
  base::Status Err;
};

// Runs a pass. Filled by the runner; Store, Lister, Uploader and Downloader are required,
// FileOperator is optional (a FolderOperator is looked for on it with dynamic_cast).
struct Engine {
  std::shared_ptr<state::Store> Store;
  std::shared_ptr<sync::Lister> Lister;
  std::shared_ptr<upload::Manager> Uploader;
  std::shared_ptr<download::Downloader> Downloader;
  std::shared_ptr<sync::FileOperator> FileOperator;  // may be empty
  // The clock of "error" state writes; empty: the system clock.
  std::shared_ptr<base::Clock> Clock;
  // Serialises the single file-state writes made from transfer workers.
  std::mutex storeMu;

  RunResult RunWithOptions(const base::Context& ctx, const std::string& localRoot,
                           const std::string& remoteRoot, const std::string& accessToken,
                           const config::Config& cfg, RunOptions opts);
};

}  // namespace brindlecove::sync
