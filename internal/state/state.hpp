// The local state store: the records that cross it, the Store interface every other package
// reads and writes through, the optional bulk interfaces and the sentinel errors.
//
// The one implementation is SQLiteStore (internal/state/sqlite.hpp); DefaultDBPath lives in
// internal/state/path.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace brindlecove::state {

// The device's tokens (row 1 of "tokens"). The three texts are stored protected.
struct TokenState {
  std::string DeviceID{};
  std::string AccessToken{};
  std::string RefreshToken{};
  std::int64_t ExpiresAtUnix = 0;

  bool operator==(const TokenState&) const = default;
};

// The desktop settings (row 1 of "settings"), stored in plain text.
struct SettingsState {
  std::string BaseURL{};
  std::string LocalRoot{};
  std::string RemoteRoot{};
  std::string StoragePolicy{};
  bool StartAtLogin = false;
  bool AutoSyncOnStartup = false;
  bool DownloadImagePreviews = false;
  bool DeleteLocalDuplicateConflicts = false;
  bool SilentStartup = false;
  bool OnboardingCompleted = false;

  bool operator==(const SettingsState&) const = default;
};

// The remote listing cursor of one (local root, remote root) pair.
struct ManifestState {
  std::string LocalRoot{};
  std::string RemoteRoot{};
  std::string SyncToken{};
  std::string ManifestETag{};
  std::string ManifestVersion{};
  std::int64_t UpdatedUnix = 0;

  bool operator==(const ManifestState&) const = default;
};

// Values of FileState::Status.
inline constexpr std::string_view StatusSyncing = "syncing";
inline constexpr std::string_view StatusClean = "clean";
inline constexpr std::string_view StatusConflict = "conflict";
inline constexpr std::string_view StatusError = "error";
inline constexpr std::string_view StatusRemoteOnly = "remote_only";
inline constexpr std::string_view StatusHydrating = "hydrating";

// What the system knows about one tracked file, keyed by the exact local path text.
struct FileState {
  std::string LocalPath{};
  std::string RemotePath{};
  std::string RemoteID{};
  std::string RemoteHash{};
  std::string RemoteETag{};
  std::int64_t Size = 0;
  std::int64_t MTimeUnix = 0;
  std::string Fingerprint{};
  std::int64_t LastSyncUnix = 0;
  std::string Status{};

  bool operator==(const FileState&) const = default;
};

// The last local scan of one file.
struct ScanEntry {
  std::string LocalPath{};
  std::int64_t Size = 0;
  std::int64_t MTimeUnix = 0;
  std::string Fingerprint{};
  std::int64_t ScannedAtUnix = 0;

  bool operator==(const ScanEntry&) const = default;
};

// Values of LocalOperation::Status. The first three are the pending ones.
inline constexpr std::string_view LocalOperationQueued = "queued";
inline constexpr std::string_view LocalOperationRunning = "running";
inline constexpr std::string_view LocalOperationRetrying = "retrying";
inline constexpr std::string_view LocalOperationComplete = "complete";

// One change recorded by the folder watcher (a row of "local_operations").
struct LocalOperation {
  std::int64_t ID = 0;
  std::string LocalRoot{};
  std::string Path{};
  std::string Operation{};
  std::string Status{};
  std::int64_t Attempts = 0;
  std::string LastError{};
  std::int64_t CreatedUnix = 0;
  std::int64_t UpdatedUnix = 0;

  bool operator==(const LocalOperation&) const = default;
};

// Sentinels, returned unwrapped; compare with base::Is.
const base::Error& ErrNoTokensStored();         // "no tokens stored"
const base::Error& ErrNoFileStateStored();      // "no file state stored"
const base::Error& ErrNoScanEntryStored();      // "no scan entry stored"
const base::Error& ErrNoManifestStateStored();  // "no manifest state stored"

// Carried as a payload (base::As<PartialRows>) on the error of MarkLocalOperationsCompleteByID
// when a later batch failed: the rows the earlier batches changed (those stay applied).
struct PartialRows {
  std::int64_t Rows = 0;
};

// The store every other package reads and writes through. Every call blocks on the one database
// connection, may be called from any thread, and fails with the context's error once ctx ends.
class Store {
 public:
  virtual ~Store() = default;

  virtual base::Status ClearTokens(const base::Context& ctx) = 0;
  // Deletes the path's file state and scan entry together; an unknown path is no error.
  virtual base::Status DeleteFileState(const base::Context& ctx, const std::string& localPath) = 0;
  // Merges into a pending row of the same root, path and operation, else inserts.
  virtual base::Result<LocalOperation> EnqueueLocalOperation(const base::Context& ctx,
                                                             const LocalOperation& op) = 0;
  // ErrNoFileStateStored when the path has no row.
  virtual base::Result<FileState> GetFileState(const base::Context& ctx,
                                               const std::string& localPath) = 0;
  // ErrNoScanEntryStored when the path has no row.
  virtual base::Result<ScanEntry> GetScanEntry(const base::Context& ctx,
                                               const std::string& localPath) = 0;
  // Every row under the root (blank root: every row), ordered by remote path, then local path.
  virtual base::Result<std::vector<FileState>> ListFileStates(const base::Context& ctx,
                                                              const std::string& localRoot) = 0;
  // The root's rows with one of the statuses (none usable: every status), ordered by update time
  // then id; limit <= 0 means no limit.
  virtual base::Result<std::vector<LocalOperation>> ListLocalOperations(
      const base::Context& ctx, const std::string& localRoot,
      const std::vector<std::string>& statuses, int limit) = 0;
  // ErrNoManifestStateStored when the exact pair has no row.
  virtual base::Result<ManifestState> LoadManifestState(const base::Context& ctx,
                                                        const std::string& localRoot,
                                                        const std::string& remoteRoot) = 0;
  // No row: the zero record and no error.
  virtual base::Result<SettingsState> LoadSettings(const base::Context& ctx) = 0;
  // ErrNoTokensStored when no tokens are stored.
  virtual base::Result<TokenState> LoadTokens(const base::Context& ctx) = 0;
  // The root's "running" rows become "complete"; returns the rows changed.
  virtual base::Result<std::int64_t> MarkLocalOperationsComplete(const base::Context& ctx,
                                                                 const std::string& localRoot) = 0;
  // The named rows (any status) become "complete"; returns the rows changed.
  virtual base::Result<std::int64_t> MarkLocalOperationsCompleteByID(
      const base::Context& ctx, const std::vector<std::int64_t>& ids) = 0;
  // The root's "running" rows become "retrying" with the error text; returns the rows changed.
  virtual base::Result<std::int64_t> MarkLocalOperationsRetry(const base::Context& ctx,
                                                              const std::string& localRoot,
                                                              const std::string& lastError) = 0;
  // Drops older pending duplicates, then the root's pending rows become "running".
  virtual base::Result<std::int64_t> MarkLocalOperationsRunning(const base::Context& ctx,
                                                                const std::string& localRoot) = 0;
  // UpdatedUnix 0 stores the current time.
  virtual base::Status SaveManifestState(const base::Context& ctx, const ManifestState& m) = 0;
  // Writes the complete record.
  virtual base::Status SaveSettings(const base::Context& ctx, const SettingsState& s) = 0;
  virtual base::Status SaveTokens(const base::Context& ctx, const TokenState& t) = 0;
  virtual base::Status UpsertFileState(const base::Context& ctx, const FileState& f) = 0;
  // Rewrites the row only when size, time or fingerprint changed.
  virtual base::Status UpsertScanEntry(const base::Context& ctx, const ScanEntry& e) = 0;
};

// Optional: a Store that also writes many file states in one transaction. Look for it with
// dynamic_cast<BulkFileStateStore*>(&store); all or nothing.
class BulkFileStateStore {
 public:
  virtual ~BulkFileStateStore() = default;
  virtual base::Status UpsertFileStates(const base::Context& ctx,
                                        const std::vector<FileState>& states) = 0;
};

// Optional: a Store that also writes many scan entries in one transaction; all or nothing.
class BulkScanEntryStore {
 public:
  virtual ~BulkScanEntryStore() = default;
  virtual base::Status UpsertScanEntries(const base::Context& ctx,
                                         const std::vector<ScanEntry>& entries) = 0;
};

}  // namespace brindlecove::state
