// SQLiteStore: the one Store, over one SQLite connection shared by every thread of the process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/path.hpp"
#include "internal/securestore/securestore.hpp"
#include "internal/state/db.hpp"
#include "internal/state/state.hpp"

namespace brindlecove::state {

// What a store is built with; empty members take the system's own.
struct StoreOptions {
  std::shared_ptr<securestore::DataProtector> Protector;  // protects the token values
  std::shared_ptr<base::Clock> Clock;                     // "now" of every written time
};

class SQLiteStore;

// Creates the parent folder (mode 0700), opens the file, configures the connection (write-ahead
// log, synchronous "normal", busy time-out 5000 ms) and prepares the schema. Nothing half-opened
// is handed out: any failure closes the file again.
base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                          StoreOptions options = {});

class SQLiteStore final : public Store, public BulkFileStateStore, public BulkScanEntryStore {
 public:
  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // Closes the database; later calls fail. No handle: nothing, no error.
  base::Status Close();
  const std::string& Path() const { return path_; }

  base::Status ClearTokens(const base::Context& ctx) override;
  base::Status DeleteFileState(const base::Context& ctx, const std::string& localPath) override;
  base::Result<LocalOperation> EnqueueLocalOperation(const base::Context& ctx,
                                                     const LocalOperation& op) override;
  base::Result<FileState> GetFileState(const base::Context& ctx,
                                       const std::string& localPath) override;
  base::Result<ScanEntry> GetScanEntry(const base::Context& ctx,
                                       const std::string& localPath) override;
  base::Result<std::vector<FileState>> ListFileStates(const base::Context& ctx,
                                                      const std::string& localRoot) override;
  base::Result<std::vector<LocalOperation>> ListLocalOperations(
      const base::Context& ctx, const std::string& localRoot,
      const std::vector<std::string>& statuses, int limit) override;
  base::Result<ManifestState> LoadManifestState(const base::Context& ctx,
                                                const std::string& localRoot,
                                                const std::string& remoteRoot) override;
  base::Result<SettingsState> LoadSettings(const base::Context& ctx) override;
  base::Result<TokenState> LoadTokens(const base::Context& ctx) override;
  base::Result<std::int64_t> MarkLocalOperationsComplete(const base::Context& ctx,
                                                         const std::string& localRoot) override;
  base::Result<std::int64_t> MarkLocalOperationsCompleteByID(
      const base::Context& ctx, const std::vector<std::int64_t>& ids) override;
  base::Result<std::int64_t> MarkLocalOperationsRetry(const base::Context& ctx,
                                                      const std::string& localRoot,
                                                      const std::string& lastError) override;
  base::Result<std::int64_t> MarkLocalOperationsRunning(const base::Context& ctx,
                                                        const std::string& localRoot) override;
  base::Status SaveManifestState(const base::Context& ctx, const ManifestState& m) override;
  base::Status SaveSettings(const base::Context& ctx, const SettingsState& s) override;
  base::Status SaveTokens(const base::Context& ctx, const TokenState& t) override;
  base::Status UpsertFileState(const base::Context& ctx, const FileState& f) override;
  base::Status UpsertScanEntry(const base::Context& ctx, const ScanEntry& e) override;

  base::Status UpsertFileStates(const base::Context& ctx,
                                const std::vector<FileState>& states) override;
  base::Status UpsertScanEntries(const base::Context& ctx,
                                 const std::vector<ScanEntry>& entries) override;

  // The root's completed deletes updated at or after sinceUnix, oldest first; limit <= 0: all.
  base::Result<std::vector<LocalOperation>> ListCompletedLocalDeleteOperations(
      const base::Context& ctx, const std::string& localRoot, std::int64_t sinceUnix, int limit);

 private:
  friend base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                                     StoreOptions options);
  class Op;

  SQLiteStore(std::string path, db::Database database, StoreOptions options);
  std::int64_t now() const { return clock_->NowUnix(); }

  base::Status ensureSchema(const base::Context& ctx);
  base::Status prepareSchemaLocked(const base::Context& ctx);
  base::Status ensureColumn(const base::Context& ctx, const char* table, const char* column,
                            const char* definition);
  base::Status applyMigration(const base::Context& ctx, const char* name, const char* body);
  base::Result<Op> begin(const base::Context& ctx);
  base::Status scrubFreedTokenBytes(const base::Context& ctx);
  base::Result<std::int64_t> markCompleteByIDBatch(const base::Context& ctx,
                                                   const std::vector<std::int64_t>& ids,
                                                   size_t from, size_t to);

  std::string path_;
  std::shared_ptr<securestore::DataProtector> protector_;
  std::shared_ptr<base::Clock> clock_;
  std::mutex schemaMu_;  // taken before conn_, never after
  std::atomic<bool> schemaReady_ = false;
  std::mutex conn_;  // held for each whole operation, transactions included
  db::Database db_;
};


// Whether path lies in root (or is root) by the given platform's path rules; a blank root holds
// every path. Windows rules compare volumes and elements without regard to letter case.
bool isUnderRoot(std::string_view path, std::string_view root,
                 base::PathStyle style = base::NativePathStyle());

}  // namespace brindlecove::state
