// One sync pass between a local folder and a remote root: the listing, the local scan and the
// settling of stored state, the local folders and per-file decisions, the transfer batches, the
// cloud folders and cloud files, and the final commit of the listing cursor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/engine_types.hpp"
#include "internal/sync/moves.hpp"
#include "internal/sync/pool.hpp"
#include "internal/sync/progress.hpp"
#include "internal/sync/queued_deletes.hpp"
#include "internal/sync/remote_entry.hpp"
#include "internal/sync/scan.hpp"
#include "internal/sync/transfers.hpp"

namespace brindlecove::sync {

// The preview work a pass can do when previews are on. The preview cache implements it; a pass
// without one does no preview work.
class PassPreviews {
 public:
  virtual ~PassPreviews() = default;
  // Whether the cloud file is an image worth fetching in full as a preview.
  virtual bool ShouldDownloadImagePreview(const RemoteEntry& entry) = 0;
  // Caches a video preview when the entry offers one; true when one was cached. Never fails
  // the pass: its outcomes are progress events only.
  virtual bool CacheVideoPreview(const base::Context& ctx, const LocalFile& local,
                                 const RemoteEntry& entry, bool notifyShell) = 0;
  // Caches the preview of a local image file.
  virtual base::Status CacheLocalImagePreview(const base::Context& ctx,
                                              const std::string& localPath,
                                              const RemoteEntry& entry) = 0;
  // Tells the shell that a file's thumbnail changed.
  virtual void NotifyShellThumbnailChanged(const std::string& localPath) = 0;
};

// The rules of the per-file phase, in the order they are tried.
enum class FileRule {
  kNone,
  kUnchangedConflict,
  kTrackedElsewhere,
  kLocalMove,
  kOrphanPlaceholder,
  kCloudOnlyWithState,
  kPlaceholderWithoutState,
  kDownloadOnly,
  kNewLocalFile,
  kFolderInTheWay,
  kBothSides,
};
std::string_view FileRuleName(FileRule r);

// The limits of the batches.
inline constexpr std::size_t kScanEntryBatch = 5000;
inline constexpr std::size_t kTransferBatch = 500;
inline constexpr std::size_t kCloudLinkBatch = 500;

class SyncPass {
 public:
  SyncPass(Engine& e, const base::Context& ctx, std::string localRoot, std::string remoteRoot,
           std::string accessToken, const config::Config& cfg, RunOptions opts);
  SyncPass(const SyncPass&) = delete;
  SyncPass& operator=(const SyncPass&) = delete;

  // Test seams: the preview work, the clock of the pass time and the path style.
  void SetPreviews(std::shared_ptr<PassPreviews> previews) { previews_ = std::move(previews); }
  void SetClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
  void SetScanFileSystem(std::shared_ptr<ScanFileSystem> fs) { scanFS_ = std::move(fs); }

  // Runs the pass once. A failure before the local folders returns an all-zero report; from
  // there on the report holds the counters reached.
  RunResult run();

  // The rule that decided each local file (by relative path), for tests and diagnostics.
  const std::map<std::string, FileRule>& decisions() const { return decisions_; }
  // Whether the pass saved the listing cursor.
  bool committedCursor() const { return committed_; }

 private:
  // What one per-file decision looks at.
  struct FileCtx {
    const LocalFile* L = nullptr;
    std::string P;  // cloud path
    std::string D;  // cloud folder
    const state::FileState* S = nullptr;
    const RemoteEntry* R = nullptr;
  };
  using Rule = base::Result<bool> (SyncPass::*)(FileCtx&);
  struct RuleEntry {
    FileRule id;
    Rule fn;
  };
  static const RuleEntry kRules[];

  // ---- preparation (listing, scan, history, queued deletes, moves) ----
  base::Status prepare();
  base::Status checkEngine() const;
  base::Status listRemote();
  base::Status scanLocal();
  void indexLocal();
  base::Status loadHistory();
  base::Status settleHistory();
  base::Status readDeleteIntents();
  void detectMoves();
  base::Status applyPriorityDeletes();

  // ---- local folders and per-file decisions ----
  base::Status localPhase();
  base::Status createRemoteFolders();
  base::Status decideFiles();
  base::Status decideFile(const LocalFile& L);

  base::Result<bool> ruleUnchangedConflict(FileCtx& f);
  base::Result<bool> ruleTrackedElsewhere(FileCtx& f);
  base::Result<bool> ruleLocalMove(FileCtx& f);
  base::Result<bool> ruleOrphanPlaceholder(FileCtx& f);
  base::Result<bool> ruleCloudOnlyWithState(FileCtx& f);
  base::Result<bool> rulePlaceholderWithoutState(FileCtx& f);
  base::Result<bool> ruleDownloadOnly(FileCtx& f);
  base::Result<bool> ruleNewLocalFile(FileCtx& f);
  base::Result<bool> ruleFolderInTheWay(FileCtx& f);
  base::Result<bool> ruleBothSides(FileCtx& f);

  // Records a matched file and, under "cloud_only", proves it before making it a placeholder.
  base::Status recordMatch(const LocalFile& L, const RemoteEntry& R, const state::FileState* S,
                           std::string_view path, std::string_view id, std::string_view hash,
                           std::string_view etag);
  base::Result<bool> refreshCloudLink(FileCtx& f, bool requireLocalPath);
  base::Status previewDownload(const LocalFile& L, const RemoteEntry& R);
  base::Status queueUpload(const FileCtx& f, bool conflict);
  bool trustedMatch(const state::FileState* S, const RemoteEntry& R) const;

  // ---- batches, cloud folders, cloud files, finish ----
  base::Status flushScanEntries();
  base::Status flushUploads(std::int64_t processed);
  base::Status flushCloudLinks(std::int64_t processed);
  base::Status flushDownloads(std::int64_t processed);
  base::Status cloudFolders();
  base::Status cloudFiles();
  base::Status cloudFile(const RemoteEntry& E, std::size_t position);
  base::Status commitCursor();
  void previewStep(const LocalFile& L, const RemoteEntry& R);
  bool imagePreviewWanted(const RemoteEntry& R) const;
  // Whether the path, or a folder above it, is gone from the cloud in this pass.
  bool removedInPass(const std::string& path) const;
  base::Status deleteIfLocalMissing(const RemoteEntry& entry, bool* deleted);

  // ---- progress ----
  void emit(std::string_view stage, std::string_view current);
  void emitAt(std::string_view stage, std::string_view current, std::int64_t processed,
              std::int64_t total);
  [[nodiscard]] StageGuard stage(std::string_view stage, std::string_view current);
  DeleteScope deleteScope() const;

  // ---- inputs ----
  Engine& e_;
  base::Context ctx_;
  std::string localRoot_;
  std::string remoteRoot_;
  std::string token_;
  const config::Config& cfg_;
  RunOptions opts_;
  std::string mode_;
  std::string policy_;
  std::shared_ptr<PassPreviews> previews_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<ScanFileSystem> scanFS_;
  std::unique_ptr<ProgressEmitter> emitter_;

  // ---- working data ----
  SyncReport report_;
  std::vector<RemoteEntry> remoteList_;
  RemoteEntryMap remote_;
  std::int64_t cloudFiles_ = 0;
  std::int64_t cloudFolders_ = 0;
  std::string segment_;
  bool enforce_ = false;
  std::vector<LocalFile> localFiles_;
  std::vector<LocalDir> localDirs_;
  std::unordered_map<std::string, LocalFile> localIndex_;
  std::map<std::string, LocalDir> folderIndex_;
  std::vector<state::FileState> states_;
  std::optional<FileStateMap> cloudOnlyStates_;
  FileStateMap statesByLocal_;
  FileStateMap statesByRemote_;
  localDeleteIntentMap intents_;
  pendingLocalMoveIndex moveIndex_;
  std::set<std::string> pendingMoves_;
  std::set<std::string> priorityDeleted_;
  std::set<std::string> removed_;  // every cloud path gone in this pass (descendants too)
  std::map<std::string, std::string> movedFrom_;
  PassTime passTime_{};
  std::int64_t processed_ = 0;
  std::int64_t estimate_ = 0;
  bool createFolders_ = false;
  // False once a listed cloud file was left without a recorded state: the listing cursor is
  // then kept where it was, so the next pass lists that file again.
  bool allCloudRecorded_ = true;
  bool committed_ = false;

  std::vector<state::ScanEntry> scanEntries_;
  std::vector<syncUploadTask> uploads_;
  std::vector<syncDownloadTask> downloads_;
  std::vector<state::FileState> cloudLinks_;
  std::vector<std::string> notifications_;
  std::map<std::string, FileRule> decisions_;
};

}  // namespace brindlecove::sync
