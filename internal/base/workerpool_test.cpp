#include "internal/base/workerpool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace brindlecove::base {
namespace {

const Context kBg = Context::Background();

TEST(WorkerPool, RunsEveryJobAndDeliversOnTheCallingThread) {
  for (std::size_t workers : {1u, 4u, 16u}) {
    const auto caller = std::this_thread::get_id();
    std::set<std::size_t> seen;
    bool offThread = false;
    auto report = RunPool(
        kBg, workers, 100, [](const Context&, std::size_t i) { return std::make_unique<std::size_t>(i * 2); },
        [&](std::size_t i, std::unique_ptr<std::size_t> r) {
          offThread |= std::this_thread::get_id() != caller;
          EXPECT_EQ(*r, i * 2);
          EXPECT_TRUE(seen.insert(i).second) << "delivered twice: " << i;
          return true;
        });
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.started, 100u);
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_FALSE(offThread);
  }
}

TEST(WorkerPool, OddWorkerCountsStillRunEverything) {
  for (std::size_t workers : {0u, 1000u}) {  // 0 means one worker; more than jobs is capped
    std::atomic<int> calls{0};
    int delivered = 0;
    auto report = RunPool(
        kBg, workers, 3, [&](const Context&, std::size_t) { return ++calls; },
        [&](std::size_t, int) { return ++delivered > 0; });
    EXPECT_TRUE(report.complete) << workers;
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(delivered, 3);
  }
}

TEST(WorkerPool, EmptyBatchIsComplete) {
  int calls = 0;
  auto report = RunPool(
      kBg, 4, 0, [&](const Context&, std::size_t) { return ++calls; },
      [&](std::size_t, int) { return true; });
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(report.started, 0u);
  EXPECT_EQ(calls, 0);
}

TEST(WorkerPool, RunsUpToNJobsAtOnce) {
  constexpr int kWorkers = 3;
  std::mutex m;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool allMet = true;
  auto report = RunPool(
      kBg, kWorkers, 9,
      [&](const Context&, std::size_t) {
        std::unique_lock lk(m);
        peak = std::max(peak, ++running);
        cv.notify_all();
        // The first jobs wait until all workers are busy at once (real-time cap only as a guard).
        if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return peak >= kWorkers; })) allMet = false;
        --running;
        return 0;
      },
      [](std::size_t, int) { return true; });
  EXPECT_TRUE(report.complete);
  EXPECT_TRUE(allMet);
  EXPECT_EQ(peak, kWorkers);
}

TEST(WorkerPool, StopsWhenTheCallbackSaysSoButDeliversStartedJobs) {
  std::atomic<int> finished{0};
  std::set<std::size_t> delivered;
  int calls = 0;
  auto report = RunPool(
      kBg, 2, 1000,
      [&](const Context&, std::size_t i) {
        ++finished;
        return i;
      },
      [&](std::size_t i, std::size_t) {
        delivered.insert(i);
        return ++calls > 1;  // the first result is fatal; later ones are still handed over
      });
  // How many jobs slipped out before the stop took hold depends on timing; what is fixed is
  // that the run is reported incomplete and every started job's result came back.
  EXPECT_FALSE(report.complete);
  EXPECT_GE(report.started, 1u);
  EXPECT_EQ(delivered.size(), report.started);
  EXPECT_EQ(finished.load(), static_cast<int>(report.started));
}

TEST(WorkerPool, StopsWhenTheContextEnds) {
  {
    auto [ctx, cancel] = WithCancel(kBg);
    cancel();
    int calls = 0;
    auto report = RunPool(
        ctx, 4, 10, [&](const Context&, std::size_t) { return ++calls; },
        [](std::size_t, int) { return true; });
    EXPECT_FALSE(report.complete);
    EXPECT_EQ(report.started, 0u);
    EXPECT_EQ(calls, 0);
  }
  {
    // One worker; every job after the first waits for the cancel, which the first result
    // triggers. So at most one more job can have been handed out, and it sees the cancel.
    auto [ctx, cancel] = WithCancel(kBg);
    std::size_t delivered = 0;
    bool laterJobSawCancel = false;
    auto report = RunPool(
        ctx, 1, 50,
        [&](const Context& c, std::size_t i) {
          if (i > 0) c.WaitDone();
          return i;
        },
        [&, cancel = cancel](std::size_t i, std::size_t) {
          ++delivered;
          if (i > 0) laterJobSawCancel = true;
          cancel();
          return true;
        });
    EXPECT_FALSE(report.complete);
    EXPECT_GE(report.started, 1u);
    EXPECT_LE(report.started, 2u);
    EXPECT_EQ(delivered, report.started);
    EXPECT_EQ(laterJobSawCancel, report.started == 2u);
  }
}

TEST(WorkerPool, CarriesResultValues) {
  std::vector<std::string> out(20);
  auto report = RunPool(
      kBg, 3, out.size(),
      [](const Context&, std::size_t i) -> Result<std::string> {
        if (i % 5 == 0) return Fail(Errorf("job %d failed", static_cast<int>(i)));
        return std::to_string(i);
      },
      [&](std::size_t i, Result<std::string> r) {
        out[i] = r ? *r : r.error().Text();
        return true;
      });
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(out[0], "job 0 failed");
  EXPECT_EQ(out[7], "7");
  EXPECT_EQ(out[15], "job 15 failed");
}

}  // namespace
}  // namespace brindlecove::base
