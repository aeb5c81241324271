// The worker pool of transfer batches: a few workers run the tasks of one batch, each task gated
// on the pause controller, the first fatal result stopping the batch. Results come back in
// completion order, and a batch that left tasks unstarted says so.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sync/engine_types.hpp"
#include "internal/sync/remote_entry.hpp"
#include "internal/sync/scan.hpp"
#include "internal/sync/transfers.hpp"

namespace brindlecove::sync {

// No controller: no wait and no error.
base::Status waitIfPaused(const base::Context& ctx, PauseController* pause);

// The workers a batch of n tasks runs: the smaller of requested and n, at least 1.
int batchWorkers(int requested, std::size_t n);

template <typename Res>
struct BatchOutcome {
  std::vector<Res> Results;  // one per started task, in completion order
  std::size_t Started = 0;
  // Set when tasks were left unstarted (a fatal result, a failed pause wait or the caller's
  // context ended): the batch did not complete and must not count as success.
  base::Status Stopped;
};

// The hooks of one batch.
template <typename Task, typename Res>
struct BatchHooks {
  // Runs one task with the batch context.
  std::function<Res(const base::Context&, const Task&)> Run;
  // The result of a task whose pause wait failed after it was taken.
  std::function<Res(const Task&, base::Error)> PauseFailed;
  // The error of a result that stops the batch; nullptr when the batch goes on.
  std::function<const base::Error*(const Res&)> Fatal;
};

// Runs the tasks on batchWorkers(workers, tasks.size()) worker threads, all joined before it
// returns. A task is taken only after a pause wait succeeds; a worker waits again before it runs
// the task it took (a failure there gives that task PauseFailed's result).
template <typename Task, typename Res>
BatchOutcome<Res> runBatch(const base::Context& ctx, const std::vector<Task>& tasks, int workers,
                           PauseController* pause, const BatchHooks<Task, Res>& hooks) {
  BatchOutcome<Res> out;
  if (tasks.empty()) return out;
  auto [batchCtx, cancel] = base::WithCancel(ctx);
  base::ScopedCancel release(cancel);

  std::mutex mu;
  std::size_t next = 0;
  std::optional<base::Error> stopCause;
  auto stop = [&](const base::Error& why) {
    {
      std::lock_guard lock(mu);
      if (!stopCause) stopCause = why;
    }
    cancel();
  };
  auto take = [&]() -> std::optional<std::size_t> {
    std::lock_guard lock(mu);
    if (stopCause || batchCtx.Done() || next >= tasks.size()) return std::nullopt;
    return next++;
  };
  auto post = [&](Res r) {
    std::lock_guard lock(mu);
    out.Results.push_back(std::move(r));
  };
  auto worker = [&] {
    for (;;) {
      if (auto st = waitIfPaused(batchCtx, pause); !st) {
        stop(st.error());
        return;
      }
      auto idx = take();
      if (!idx) return;
      const Task& task = tasks[*idx];
      if (auto st = waitIfPaused(batchCtx, pause); !st) {
        post(hooks.PauseFailed(task, st.error()));
        stop(st.error());
        return;
      }
      Res r = hooks.Run(batchCtx, task);
      const base::Error* fatal = hooks.Fatal(r);
      std::optional<base::Error> why;
      if (fatal) why = *fatal;
      // The result is posted before the batch is cancelled.
      post(std::move(r));
      if (why) {
        stop(*why);
        return;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    int n = batchWorkers(workers, tasks.size());
    threads.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) threads.emplace_back(worker);
  }  // joined here
  out.Started = next;
  if (next < tasks.size()) {
    base::Error cause = stopCause ? *stopCause
                                  : ctx.Err().value_or(base::Error::New("batch stopped"));
    out.Stopped = base::Fail(base::Errorf("batch stopped after %d of %d task(s): %w",
                                          static_cast<std::int64_t>(next),
                                          static_cast<std::int64_t>(tasks.size()), cause));
  }
  return out;
}

// ---- transfer batches ------------------------------------------------------------------

struct syncUploadTask {
  LocalFile Local;
  std::string RemoteDir;  // canonical cloud folder
  bool Conflict = false;  // upload as a conflict copy
  std::int64_t Processed = 0;
};

struct syncUploadResult {
  syncUploadTask Task;
  std::optional<base::Error> Err;
};

struct syncDownloadTask {
  LocalFile Local;  // the target, with the values its state records
  sync::RemoteEntry RemoteEntry;
  std::int64_t Processed = 0;
  // What the scan saw at the target: nullopt when nothing was there. A target that differs
  // from it when the download starts is kept (Conflict).
  std::optional<LocalFile> Scanned;
};

struct syncDownloadResult {
  syncDownloadTask Task;
  bool Stale = false;     // the cloud file was gone
  bool Conflict = false;  // the local target changed after the scan and was kept
  std::optional<base::Error> Err;
};

using UploadBatchOutcome = BatchOutcome<syncUploadResult>;
using DownloadBatchOutcome = BatchOutcome<syncDownloadResult>;

// The first failing upload stops the batch.
UploadBatchOutcome runUploadTasks(Engine& e, const base::Context& ctx,
                                  const std::vector<syncUploadTask>& tasks, int workers,
                                  const std::string& accessToken, const config::Config& cfg,
                                  const std::string& rootSegment, PassTime t,
                                  PauseController* pause);
// A vanished cloud file (Stale) or a changed local target (Conflict) does not stop the batch;
// any other failure does.
DownloadBatchOutcome runDownloadTasks(Engine& e, const base::Context& ctx,
                                      const std::vector<syncDownloadTask>& tasks, int workers,
                                      const std::string& accessToken, PassTime t,
                                      PauseController* pause);
// Saves the lister's pending listing cursor when the lister keeps one.
base::Status commitManifestState(Engine& e, const base::Context& ctx);

}  // namespace brindlecove::sync
