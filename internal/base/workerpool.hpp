// RunPool: runs a batch of jobs (uploads, downloads) on a few worker threads.
//
//   auto report = RunPool(ctx, 4, files.size(),
//       [&](const Context& c, std::size_t i) { return Upload(c, files[i]); },
//       [&](std::size_t i, Result<Info> r) { return Record(i, std::move(r)); });
//
// - Jobs are handed out in index order to at most `workers` threads (std::jthread), each job
//   called with ctx and its index. A job must not throw.
// - Each result is passed to onResult on the calling thread, in completion order, so onResult
//   needs no lock. onResult returns false to stop (a fatal error): no further jobs are handed out.
// - When ctx ends, no further jobs are handed out either. Jobs already running are not
//   interrupted by the pool; they see ctx themselves (cancel it from onResult to abort them).
// - Every result of a started job is delivered, also after a stop (the return value of onResult
//   no longer matters then), and RunPool returns only after every worker thread has finished.
// - Jobs [0, started) ran; [started, count) were never started. complete is true when all
//   `count` jobs ran and onResult never asked to stop.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"

namespace brindlecove::base {

struct PoolReport {
  std::size_t started = 0;
  bool complete = false;
};

// The type-erased engine behind RunPool: run(ctx, i) runs job i on a worker; deliver(i) runs on
// the calling thread once job i has finished and returns false to stop.
PoolReport RunPoolErased(const Context& ctx, std::size_t workers, std::size_t count,
                         const std::function<void(const Context&, std::size_t)>& run,
                         const std::function<bool(std::size_t)>& deliver);

// job: R(const Context&, std::size_t); onResult: bool(std::size_t, R).
template <typename Job, typename OnResult>
PoolReport RunPool(const Context& ctx, std::size_t workers, std::size_t count, Job&& job,
                   OnResult&& onResult) {
  using R = std::invoke_result_t<Job&, const Context&, std::size_t>;
  // One slot per job: written by the worker that ran it, read after its completion is signalled.
  std::vector<std::optional<R>> slots(count);
  return RunPoolErased(
      ctx, workers, count,
      [&](const Context& c, std::size_t i) { slots[i].emplace(job(c, i)); },
      [&](std::size_t i) {
        R r = std::move(*slots[i]);
        slots[i].reset();
        return static_cast<bool>(onResult(i, std::move(r)));
      });
}

}  // namespace brindlecove::base
