#include "internal/base/workerpool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace brindlecove::base {

namespace {

// Shared between the calling thread and the workers.
struct PoolState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::size_t> finished;  // completed jobs not yet delivered
  std::size_t next = 0;              // next job index to hand out
  std::size_t live = 0;              // workers still running
  bool stop = false;
};

void Work(PoolState& st, const Context& ctx, std::size_t count,
          const std::function<void(const Context&, std::size_t)>& run) {
  while (true) {
    std::size_t i;
    {
      std::lock_guard lk(st.m);
      if (st.stop || st.next >= count || ctx.Done()) break;
      i = st.next++;
    }
    run(ctx, i);
    {
      std::lock_guard lk(st.m);
      st.finished.push_back(i);
    }
    st.cv.notify_all();
  }
  {
    std::lock_guard lk(st.m);
    --st.live;
  }
  st.cv.notify_all();
}

// Without threads (none could be started) the jobs run one by one on the calling thread.
PoolReport RunInline(const Context& ctx, std::size_t count,
                     const std::function<void(const Context&, std::size_t)>& run,
                     const std::function<bool(std::size_t)>& deliver) {
  PoolReport report;
  bool stopped = false;
  for (std::size_t i = 0; i < count && !ctx.Done(); ++i) {
    run(ctx, i);
    report.started = i + 1;
    if (!deliver(i)) {
      stopped = true;
      break;
    }
  }
  report.complete = !stopped && report.started == count;
  return report;
}

}  // namespace

PoolReport RunPoolErased(const Context& ctx, std::size_t workers, std::size_t count,
                         const std::function<void(const Context&, std::size_t)>& run,
                         const std::function<bool(std::size_t)>& deliver) {
  if (count == 0) return PoolReport{0, true};
  workers = std::clamp<std::size_t>(workers, 1, count);
  PoolState st;
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    {
      std::lock_guard lk(st.m);
      ++st.live;
    }
    try {
      threads.emplace_back([&] { Work(st, ctx, count, run); });
    } catch (const std::system_error&) {
      std::lock_guard lk(st.m);
      --st.live;
      break;
    }
  }
  if (threads.empty()) return RunInline(ctx, count, run, deliver);

  bool stoppedByCallback = false;
  std::unique_lock lk(st.m);
  while (true) {
    st.cv.wait(lk, [&] { return !st.finished.empty() || st.live == 0; });
    if (st.finished.empty()) break;  // every worker has exited and all results are out
    std::size_t i = st.finished.front();
    st.finished.pop_front();
    lk.unlock();
    bool more = deliver(i);
    lk.lock();
    if (!more && !stoppedByCallback) {
      stoppedByCallback = true;
      st.stop = true;
    }
  }
  PoolReport report{st.next, !stoppedByCallback && st.next == count};
  lk.unlock();
  threads.clear();  // joins; each worker has already left its loop
  return report;
}

}  // namespace brindlecove::base
