/*
 * Adapts the engine's upload and download steps to the generic runBatch worker pool, plus helpers
 * used around a sync pass. Each run function fills a BatchHooks with three callbacks: Run performs
 * one task and turns its Status into a result record, PauseFailed builds a result when waiting on
 * the pause controller fails, and Fatal tells runBatch which results carry an error. Results keep
 * their task so callers can match outcomes to inputs.
 */
#include "internal/sync/pool.hpp"

#include <algorithm>

#include "internal/sync/download.hpp"

namespace brindlecove::sync {

// A null controller means pausing is not in use, so there is nothing to wait for.
base::Status waitIfPaused(const base::Context& ctx, PauseController* pause) {
  if (!pause) return base::Ok();
  return pause->WaitIfPaused(ctx);
}

// Caps workers at the task count and never goes below one: 8 requested for 3 tasks gives 3, while
// 0 or a negative request, or an empty batch, gives 1.
int batchWorkers(int requested, std::size_t n) {
  std::size_t w = std::min<std::size_t>(requested > 0 ? static_cast<std::size_t>(requested) : 0, n);
  return w < 1 ? 1 : static_cast<int>(w);
}

UploadBatchOutcome runUploadTasks(Engine& e, const base::Context& ctx,
                                  const std::vector<syncUploadTask>& tasks, int workers,
                                  const std::string& accessToken, const config::Config& cfg,
                                  const std::string& rootSegment, PassTime t,
                                  PauseController* pause) {
  BatchHooks<syncUploadTask, syncUploadResult> hooks;
  // Captures e, the token, cfg, rootSegment and t by reference; the hooks are used only inside the
  // runBatch call below.
  hooks.Run = [&](const base::Context& bctx, const syncUploadTask& task) {
    // Conflict tasks go through uploadConflict and the rest through uploadNormal, with the same
    // arguments.
    auto st = task.Conflict
                  ? uploadConflict(e, bctx, accessToken, task.RemoteDir, rootSegment, cfg, task.Local, t)
                  : uploadNormal(e, bctx, accessToken, task.RemoteDir, rootSegment, cfg, task.Local, t);
    syncUploadResult r{task, std::nullopt};
    if (!st) r.Err = st.error();
    return r;
  };
  hooks.PauseFailed = [](const syncUploadTask& task, base::Error err) {
    return syncUploadResult{task, std::move(err)};
  };
  hooks.Fatal = [](const syncUploadResult& r) -> const base::Error* {
    return r.Err ? &*r.Err : nullptr;
  };
  return runBatch(ctx, tasks, workers, pause, hooks);
}

DownloadBatchOutcome runDownloadTasks(Engine& e, const base::Context& ctx,
                                      const std::vector<syncDownloadTask>& tasks, int workers,
                                      const std::string& accessToken, PassTime t,
                                      PauseController* pause) {
  BatchHooks<syncDownloadTask, syncDownloadResult> hooks;
  hooks.Run = [&](const base::Context& bctx, const syncDownloadTask& task) {
    auto st = downloadRemote(e, bctx, accessToken, t, task.Local, task.RemoteEntry, task.Scanned);
    syncDownloadResult r;
    r.Task = task;
    if (!st) {
      // Stale downloads and local-target conflicts are recorded as flags with Err left empty, so
      // Fatal does not treat them as errors.
      if (isStaleRemoteDownload(st.error())) {
        r.Stale = true;
      } else if (isLocalTargetConflict(st.error())) {
        r.Conflict = true;
      } else {
        r.Err = st.error();
      }
    }
    return r;
  };
  hooks.PauseFailed = [](const syncDownloadTask& task, base::Error err) {
    syncDownloadResult r;
    r.Task = task;
    r.Err = std::move(err);
    return r;
  };
  hooks.Fatal = [](const syncDownloadResult& r) -> const base::Error* {
    return r.Err ? &*r.Err : nullptr;
  };
  return runBatch(ctx, tasks, workers, pause, hooks);
}

base::Status commitManifestState(Engine& e, const base::Context& ctx) {
  // Only a lister that is also a manifestCommitter holds manifest state; for any other lister the
  // commit succeeds without doing anything.
  auto* committer = dynamic_cast<manifestCommitter*>(e.Lister.get());
  if (!committer) return base::Ok();
  return committer->CommitManifestState(ctx);
}

}  // namespace brindlecove::sync
