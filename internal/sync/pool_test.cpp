/*
 * Tests runBatch and the worker limits using int tasks and a small Res result. Tasks coordinate
 * through testing::Waiter to force particular overlaps and orderings, so each test pins down one
 * rule: worker count, completion order, stopping on the first fatal result, cancel reaching tasks
 * in flight, pause gating before take and before run, and the Started/Stopped report.
 * Stopped.has_value() true means nothing was left unstarted; false means the batch stopped early,
 * and error() carries the wrapped cause.
 */
#include "internal/sync/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "internal/sync/engine_test_support.hpp"

namespace brindlecove::sync {
namespace {

// The per-task result: the task's own number, so order() can read completion order, an optional
// error, and a stale flag that is never fatal.
struct Res {
  explicit Res(int t = 0, std::optional<base::Error> e = std::nullopt, bool s = false)
      : task(t), err(std::move(e)), stale(s) {}
  int task;
  std::optional<base::Error> err;
  bool stale;
};

// Builds hooks around a test body. Any Res carrying an error is fatal, and a failed pause wait
// yields a Res with that wait's error, so the tests can tell it apart from a normal result.
BatchHooks<int, Res> hooks(std::function<Res(const base::Context&, int)> run) {
  BatchHooks<int, Res> h;
  h.Run = std::move(run);
  h.PauseFailed = [](const int& t, base::Error e) { return Res{t, std::move(e)}; };
  h.Fatal = [](const Res& r) -> const base::Error* { return r.err ? &*r.err : nullptr; };
  return h;
}

// Task numbers in the order their results were posted, i.e. completion order.
std::vector<int> order(const BatchOutcome<Res>& out) {
  std::vector<int> v;
  for (auto& r : out.Results) v.push_back(r.task);
  return v;
}

std::vector<int> iota(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// Fails the n-th WaitIfPaused call (1-based) with its own error.
class ScriptedPause : public PauseController {
 public:
  // Counts every WaitIfPaused call across all workers with an atomic, so with several workers the
  // failing call is whichever one arrives n-th.
  explicit ScriptedPause(int failAt) : failAt_(failAt) {}
  bool IsPaused() override { return false; }
  base::Status WaitIfPaused(const base::Context&) override {
    if (++calls_ == failAt_) return base::Fail(error());
    return base::Ok();
  }
  const base::Error& error() const { return err_; }

 private:
  int failAt_;
  std::atomic<int> calls_{0};
  base::Error err_ = base::Error::New("pause wait failed");
};

TEST(Pool, WorkerCounts) {
  struct Case {
    int requested;
    std::size_t n;
    int want;
  };
  // Expected values: {0,5} and {-3,5} are clamped up to 1, {8,3} is capped at the task count 3,
  // {2,500} keeps the request 2, and {8,0} still gives 1.
  const std::vector<Case> cases = {{0, 5, 1}, {-3, 5, 1}, {8, 3, 3}, {2, 500, 2}, {8, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(batchWorkers(c.requested, c.n), c.want) << c.requested;
  // UploadWorkerLimit falls back to 2 for 0 and caps 20 at 8; DownloadWorkerLimit falls back to 3
  // for 0 and keeps 5.
  EXPECT_EQ(UploadWorkerLimit(0), 2);
  EXPECT_EQ(UploadWorkerLimit(20), 8);
  EXPECT_EQ(DownloadWorkerLimit(0), 3);
  EXPECT_EQ(DownloadWorkerLimit(5), 5);
}

TEST(Pool, EmptyBatchStartsNothing) {
  std::atomic<int> runs{0};
  auto out = runBatch<int, Res>(base::Context::Background(), {}, 4, nullptr,
                                hooks([&](const base::Context&, int t) {
                                  ++runs;
                                  return Res{t};
                                }));
  EXPECT_TRUE(out.Results.empty());
  // Nothing started, yet nothing was left unstarted, so the empty batch is not reported as
  // stopped.
  EXPECT_TRUE(out.Stopped.has_value());
  EXPECT_EQ(runs.load(), 0);
}

TEST(Pool, RunsAsManyWorkersAsTasksAtMost) {
  // Three tasks with eight workers requested: all three run at the same time.
  testing::Waiter w;
  int inside = 0;
  auto out = runBatch<int, Res>(base::Context::Background(), iota(3), 8, nullptr,
                                hooks([&](const base::Context&, int t) {
                                  w.Update([&] { ++inside; });
                                  // If fewer than three tasks ever run at once, WaitFor returns
                                  // false and the task returns an error. That error is fatal, so
                                  // the size and no-error checks below would fail.
                                  bool all = w.WaitFor([&] { return inside == 3; });
                                  return Res{t, all ? std::nullopt
                                                    : std::optional(base::Error::New("alone"))};
                                }));
  ASSERT_EQ(out.Results.size(), 3u);
  for (auto& r : out.Results) EXPECT_FALSE(r.err.has_value());
  EXPECT_TRUE(out.Stopped.has_value());
}

TEST(Pool, ResultsInCompletionOrder) {
  // Task 0 finishes only once task 2 runs; the worker that runs task 2 posted task 1 before it
  // took task 2, so task 1's result comes first.
  testing::Waiter w;
  bool twoRunning = false;
  auto out = runBatch<int, Res>(base::Context::Background(), iota(3), 2, nullptr,
                                hooks([&](const base::Context&, int t) {
                                  // Task 0 blocks until task 2 has started. With two workers, task
                                  // 2 can only be taken by the worker that already finished task
                                  // 1.
                                  if (t == 0) w.WaitFor([&] { return twoRunning; });
                                  if (t == 2) w.Update([&] { twoRunning = true; });
                                  return Res{t};
                                }));
  ASSERT_EQ(out.Results.size(), 3u);
  EXPECT_EQ(out.Results[0].task, 1);
  EXPECT_TRUE(out.Stopped.has_value());
}

TEST(Pool, FirstFailureStopsTheBatch) {
  std::atomic<int> runs{0};
  auto out = runBatch<int, Res>(base::Context::Background(), iota(50), 1, nullptr,
                                hooks([&](const base::Context&, int t) {
                                  ++runs;
                                  // With one worker the tasks run strictly in order, so task 1's
                                  // fatal error means exactly two runs and 48 tasks left untaken.
                                  if (t == 1) return Res{t, base::Error::New("upload failed")};
                                  return Res{t};
                                }));
  EXPECT_EQ(order(out), (std::vector<int>{0, 1}));
  ASSERT_TRUE(out.Results[1].err.has_value());
  EXPECT_EQ(out.Results[1].err->Text(), "upload failed");
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(out.Started, 2u);
  ASSERT_FALSE(out.Stopped.has_value());
  // Stopped's text wraps the fatal result's error with the started and total counts.
  EXPECT_EQ(out.Stopped.error().Text(), "batch stopped after 2 of 50 task(s): upload failed");
}

TEST(Pool, FailureCancelsTasksInFlight) {
  // Task 0 waits for the batch context to end; task 1 fails and so cancels it.
  testing::Waiter w;
  bool zeroRunning = false;
  auto out = runBatch<int, Res>(base::Context::Background(), iota(10), 2, nullptr,
                                hooks([&](const base::Context& ctx, int t) {
                                  if (t == 0) {
                                    w.Update([&] { zeroRunning = true; });
                                    // Blocks until the batch context is cancelled, which happens
                                    // only when task 1's fatal result calls stop.
                                    ctx.WaitDone();
                                    return Res{t, *ctx.Err()};
                                  }
                                  w.WaitFor([&] { return zeroRunning; });
                                  return Res{t, base::Error::New("boom")};
                                }));
  ASSERT_EQ(out.Results.size(), 2u);
  EXPECT_EQ(out.Results[0].task, 1);
  // Task 0 returns the batch context's canceled error. It is also fatal, but stop keeps the first
  // cause, task 1's error.
  EXPECT_TRUE(base::Is(*out.Results[1].err, base::ErrCanceled()));
  EXPECT_FALSE(out.Stopped.has_value());
}

TEST(Pool, NonFatalResultsGoOn) {
  auto h = hooks([](const base::Context&, int t) { return Res{t, std::nullopt, t % 2 == 0}; });
  auto out = runBatch<int, Res>(base::Context::Background(), iota(7), 3, nullptr, h);
  EXPECT_EQ(out.Results.size(), 7u);
  EXPECT_TRUE(out.Stopped.has_value());
}

TEST(Pool, PauseBlocksNewTasksUntilResumed) {
  // Starts paused, so both workers block in the wait before taking any task.
  auto pause = std::make_shared<testing::TestPauseController>(true);
  std::atomic<int> runs{0};
  std::optional<BatchOutcome<Res>> out;
  std::jthread batch([&] {
    out = runBatch<int, Res>(base::Context::Background(), iota(4), 2, pause.get(),
                             hooks([&](const base::Context&, int t) {
                               ++runs;
                               return Res{t};
                             }));
  });
  // Both workers are waiting and no task has run. Resuming lets all four run, and the batch ends
  // unstopped.
  ASSERT_TRUE(pause->WaitForWaiters(2));
  EXPECT_EQ(runs.load(), 0);
  pause->SetPaused(false);
  batch.join();
  EXPECT_EQ(runs.load(), 4);
  EXPECT_TRUE(out->Stopped.has_value());
}

TEST(Pool, CancelWhilePausedReportsEarlyStop) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel release(cancel);
  auto pause = std::make_shared<testing::TestPauseController>(true);
  std::optional<BatchOutcome<Res>> out;
  std::jthread batch([&] {
    out = runBatch<int, Res>(ctx, iota(4), 1, pause.get(),
                             hooks([](const base::Context&, int t) { return Res{t}; }));
  });
  // The single worker is parked in its pause wait. Cancelling the caller's context ends that wait,
  // so no task is ever taken and Stopped carries the canceled error.
  ASSERT_TRUE(pause->WaitForWaiters(1));
  cancel();
  batch.join();
  EXPECT_TRUE(out->Results.empty());
  ASSERT_FALSE(out->Stopped.has_value());
  EXPECT_TRUE(base::Is(out->Stopped.error(), base::ErrCanceled()));
}

TEST(Pool, PauseWaitFailures) {
  // With one worker, each task sees two waits: before it is taken and before it runs.
  struct Case {
    int failAt;
    std::vector<int> results;
    bool lastHasError;
  };
  // Call numbering with one worker: 1 precedes taking task 0, 2 precedes running it, 3 precedes
  // taking task 1, and 4 precedes running task 1.
  const std::vector<Case> cases = {
      {3, {0}, false},     // before taking task 1: no result for it
      {4, {0, 1}, true},   // after taking task 1: exactly one result, with the wait's error
      {1, {}, false},      // before anything
  };
  for (const auto& c : cases) {
    ScriptedPause pause(c.failAt);
    auto out = runBatch<int, Res>(base::Context::Background(), iota(5), 1, &pause,
                                  hooks([](const base::Context&, int t) { return Res{t}; }));
    EXPECT_EQ(order(out), c.results) << c.failAt;
    if (!out.Results.empty()) {
      EXPECT_EQ(out.Results.back().err.has_value(), c.lastHasError) << c.failAt;
      if (c.lastHasError) {
        EXPECT_TRUE(base::Is(*out.Results.back().err, pause.error()));
      }
    }
    ASSERT_FALSE(out.Stopped.has_value()) << c.failAt;
    EXPECT_TRUE(base::Is(out.Stopped.error(), pause.error())) << c.failAt;
  }
}

TEST(Pool, CallerCancelStopsHandingOut) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel release(cancel);
  auto out = runBatch<int, Res>(ctx, iota(5), 1, nullptr,
                                hooks([&](const base::Context&, int t) {
                                  // The caller's cancel reaches the batch context, so the next
                                  // take hands out nothing after task 1, and the cause comes from
                                  // ctx.Err() because stopCause was never set.
                                  if (t == 1) cancel();
                                  return Res{t};
                                }));
  EXPECT_EQ(order(out), (std::vector<int>{0, 1}));
  ASSERT_FALSE(out.Stopped.has_value());
  EXPECT_TRUE(base::Is(out.Stopped.error(), base::ErrCanceled()));
}

TEST(Pool, StressJoinsEveryThread) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> runs{0};
    auto out = runBatch<int, Res>(base::Context::Background(), iota(64), 8, nullptr,
                                  hooks([&](const base::Context&, int t) {
                                    ++runs;
                                    // Even rounds stop at task 40 while other workers may still be
                                    // mid-task. Odd rounds run all 64.
                                    if (t == 40 && round % 2 == 0) {
                                      return Res{t, base::Error::New("x")};
                                    }
                                    return Res{t};
                                  }));
    // Every task that ran posted exactly one result, and every taken task ran, since there is no
    // pause to fail after the take.
    EXPECT_EQ(out.Results.size(), static_cast<std::size_t>(runs.load()));
    EXPECT_EQ(out.Started, out.Results.size());
  }
}

}  // namespace
}  // namespace brindlecove::sync
