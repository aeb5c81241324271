/*
 * Tests progress throttling and delivery. Pure helpers are checked from case tables:
 * shouldThrottleProgress, alwaysShowProgressStage and listingPageEvent. ProgressEmitter is driven
 * with a Recorder callback and a FakeClock, so throttling by time and step, report copies,
 * serialized callbacks, pause and cancel handling and heartbeats can be checked without real
 * waiting. Heartbeat timing is checked by advancing the fake clock and waiting for the emitter's
 * sleeper or for a given event count.
 */
#include "internal/sync/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/sync/engine_test_support.hpp"

namespace brindlecove::sync {
namespace {

using namespace std::chrono_literals;
using Steady = base::Clock::Steady;

// Builds an event with only the stage and counts set; Current, Report and Paused keep their
// defaults.
ProgressEvent ev(std::string stage, std::int64_t processed, std::int64_t total) {
  ProgressEvent e;
  e.Stage = std::move(stage);
  e.Processed = processed;
  e.Total = total;
  return e;
}

// Each case gives the last delivery time (nullopt: nothing delivered yet), the time since it, the
// last delivered Processed and Total, and the new event; dropped is the expected result of
// shouldThrottleProgress.
TEST(ProgressThrottle, Rules) {
  // A fixed instant; each case's now is t0 plus its elapsed time.
  const Steady::time_point t0{std::chrono::seconds(100)};
  struct Case {
    const char* name;
    std::optional<Steady::time_point> last;
    std::chrono::milliseconds elapsed;
    std::int64_t lastProcessed, lastTotal;
    ProgressEvent e;
    bool dropped;
  };
  // Steps are measured from lastProcessed: 600 - 10 = 590 reaches the 500 step, 509 - 10 = 499
  // does not. A lastProcessed of -1 with a small gap is dropped, and processed 0 of total 0 does
  // not count as finished.
  const std::vector<Case> cases = {
      {"first event always delivered", std::nullopt, 0ms, -1, -1, ev("uploaded", 1, 9), false},
      {"small step within 250ms dropped", t0, 100ms, 10, 900, ev("uploaded", 20, 900), true},
      {"small step after 250ms delivered", t0, 250ms, 10, 900, ev("uploaded", 20, 900), false},
      {"step of 500 or more delivered", t0, 1ms, 10, 900, ev("uploaded", 600, 900), false},
      {"step of 499 dropped", t0, 1ms, 10, 900, ev("uploaded", 509, 900), true},
      {"going backwards delivered", t0, 1ms, 600, 900, ev("uploaded", 10, 900), false},
      {"finished count delivered", t0, 1ms, 899, 900, ev("uploaded", 900, 900), false},
      {"changed total delivered", t0, 1ms, 10, 900, ev("uploaded", 11, 901), false},
      {"zero processed dropped", t0, 1ms, 10, 900, ev("uploaded", 0, 900), true},
      {"no last processed dropped", t0, 1ms, -1, 900, ev("uploaded", 5, 900), true},
      {"always-shown stage delivered", t0, 1ms, 10, 900, ev("complete", 11, 900), false},
      {"zero total not finished", t0, 1ms, 0, 0, ev("scanning local folder", 0, 0), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldThrottleProgress(t0 + c.elapsed, c.last, c.lastProcessed, c.lastTotal, c.e),
              c.dropped)
        << c.name;
  }
}

// Matching ignores surrounding spaces and letter case, as the padded mixed-case entry shows; an
// empty stage is never always-shown.
TEST(ProgressThrottle, AlwaysShownStages) {
  struct Case {
    std::string_view stage;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"listing", true},
      {"  Checking Pending Explorer Changes  ", true},
      {StageProcessingQueuedExplorerChanges, true},
      {StageComparingLocalFiles, true},
      {StageComplete, true},
      {StageFinalizingSync, true},
      {StageUploaded, false},
      {StageScanningLocalFolder, false},
      {StageScanningLocalFoldersComplete, false},
      {StageDownloaded, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(alwaysShowProgressStage(c.stage), c.shown) << c.stage;
}

// For path "/", 3 pages and 250 items: Current joins path and counts with separator bytes, adds
// "/900" only when the total is above zero and a trailing part only when more is set; Processed
// carries the item count while Total stays 0 and Report is empty.
TEST(ProgressListingPage, Text) {
  struct Case {
    std::int64_t total;
    bool more;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, true, "/ \xC2\xB7 250 items across 3 page(s) \xC2\xB7 more available"},
      {900, true, "/ \xC2\xB7 250/900 items across 3 page(s) \xC2\xB7 more available"},
      {0, false, "/ \xC2\xB7 250 items across 3 page(s)"},
  };
  for (const auto& c : cases) {
    ProgressEvent e = listingPageEvent("/", 3, 250, c.total, c.more);
    EXPECT_EQ(e.Current, c.want);
    EXPECT_EQ(e.Stage, "listing page");
    EXPECT_EQ(e.Processed, 250);
    EXPECT_EQ(e.Total, 0);
    EXPECT_EQ(e.Report, SyncReport{});
  }
}

// Records delivered events; wakes test threads waiting for them.
struct Recorder {
  // Guards events; Update runs the push under its mutex and wakes WaitFor callers.
  testing::Waiter waiter;
  std::vector<ProgressEvent> events;
  // Number of callback calls running right now.
  std::atomic<int> inside{0};
  // Set when a call starts while another is still inside, i.e. the emitter let callbacks overlap.
  std::atomic<bool> overlapped{false};

  ProgressFunc func() {
    return [this](const ProgressEvent& e) {
      // fetch_add returns the count before this call, so a non-zero value means another call is in
      // progress.
      if (inside.fetch_add(1) != 0) overlapped = true;
      waiter.Update([&] { events.push_back(e); });
      inside.fetch_sub(1);
    };
  }
  size_t size() {
    // Same mutex Update holds, so the count is never read mid-push.
    std::lock_guard lock(waiter.mu());
    return events.size();
  }
  bool WaitForCount(size_t n) {
    // True once at least n events have been recorded.
    return waiter.WaitFor([&] { return events.size() >= n; });
  }
  std::vector<std::string> stages() {
    std::lock_guard lock(waiter.mu());
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.Stage + ":" + std::to_string(e.Processed));
    return out;
  }
};

class EmitterTest : public ::testing::Test {
 protected:
  // Time moves only through Advance; the emitter's heartbeat sleeps on this clock, so tests can
  // count and wake sleepers.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Recorder rec;
};

TEST_F(EmitterTest, ThrottlesBurstsByTimeAndStep) {
  // Traced against the 250 ms and 500-step rules, all at one instant until the first Advance.
  ProgressEmitter em(base::Context::Background(), rec.func(), nullptr, clock);
  SyncReport r;
  em.EmitStage(StageUploaded, "a", 10, 1000, r);   // first: delivered
  em.EmitStage(StageUploaded, "b", 20, 1000, r);   // small step, same instant: dropped
  em.EmitStage(StageUploaded, "c", 0, 1000, r);    // processed 0: dropped
  em.EmitStage(StageUploaded, "d", 600, 1000, r);  // step of 590: delivered
  em.EmitStage(StageUploaded, "e", 10, 1000, r);   // backwards: delivered
  clock->Advance(100ms);
  // Step of 1 after 100 ms since "e": dropped.
  em.EmitStage(StageUploaded, "f", 11, 1000, r);  // dropped
  // The last delivery time is still that of "e", because "f" was dropped, so 100 + 150 = 250 ms
  // have now passed.
  clock->Advance(150ms);
  em.EmitStage(StageUploaded, "g", 12, 1000, r);      // 250 ms since "e": delivered
  em.EmitStage(StageUploaded, "h", 1000, 1000, r);    // finished: delivered
  em.EmitStage(StageSkipped, "i", 1001, 2000, r);     // new total: delivered
  em.EmitStage(StageListingComplete, "j", 1, 2000, r);  // always shown: delivered
  EXPECT_EQ(rec.stages(),
            (std::vector<std::string>{"uploaded:10", "uploaded:600", "uploaded:10", "uploaded:12",
                                      "uploaded:1000", "skipped:1001", "listing complete:1"}));
}

// A delivered zero does not replace the last processed count, so the following step is measured
// from 100, not 0.
TEST_F(EmitterTest, ZeroProcessedKeepsLastProcessed) {
  ProgressEmitter em(base::Context::Background(), rec.func(), nullptr, clock);
  SyncReport r;
  em.EmitStage(StageUploaded, "", 100, 1000, r);
  clock->Advance(300ms);
  em.EmitStage(StageUploaded, "", 0, 1000, r);  // delivered by time; last processed stays 100
  em.EmitStage(StageUploaded, "", 650, 1000, r);  // 550 past 100: delivered at once
  EXPECT_EQ(rec.stages(),
            (std::vector<std::string>{"uploaded:100", "uploaded:0", "uploaded:650"}));
}

// The emitter hands the callback a copy of the report taken at the call; the later change to 5 is
// not seen.
TEST_F(EmitterTest, CarriesReportCopy) {
  ProgressEmitter em(base::Context::Background(), rec.func(), nullptr, clock);
  SyncReport r;
  r.Uploaded = 4;
  em.EmitStage(StageComplete, "", 1, 1, r);
  r.Uploaded = 5;
  ASSERT_EQ(rec.size(), 1u);
  // Read without the lock: EmitStage delivered synchronously and no other thread is running.
  EXPECT_EQ(rec.events[0].Report.Uploaded, 4);
  EXPECT_FALSE(rec.events[0].Paused);
}

// Stage "listing" is always shown and total is 0, so no event is throttled; all 8 x 200 = 1600
// must arrive with no two callbacks running at once.
TEST_F(EmitterTest, CallbackNeverOverlaps) {
  ProgressEmitter em(base::Context::Background(), rec.func(), nullptr, clock);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      SyncReport r;
      for (int i = 0; i < 200; ++i) em.EmitStage(StageListing, "", i, 0, r);
    });
  }
  // Destroying the jthreads joins them, so every EmitStage has returned before the counts are
  // checked.
  threads.clear();
  EXPECT_EQ(rec.size(), 8u * 200u);
  EXPECT_FALSE(rec.overlapped.load());
}

TEST_F(EmitterTest, WaitsWhilePausedAndSetsPaused) {
  auto pause = std::make_shared<testing::TestPauseController>(true);
  ProgressEmitter em(base::Context::Background(), rec.func(), pause, clock);
  std::jthread t([&] { em.EmitStage(StageListing, "", 0, 0, SyncReport{}); });
  // The emitting thread is blocked in the pause, so nothing has been delivered yet.
  ASSERT_TRUE(pause->WaitForWaiters(1));
  EXPECT_EQ(rec.size(), 0u);
  pause->SetPaused(false);
  ASSERT_TRUE(rec.WaitForCount(1));
  t.join();
  EXPECT_FALSE(rec.events[0].Paused);

  // The controller reports paused again once the wait returns; the event delivered after it
  // carries Paused true.
  pause->SetPausedAfterWait(true);
  em.EmitStage(StageScanning, "", 0, 0, SyncReport{});
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_TRUE(rec.events[1].Paused);
}

TEST_F(EmitterTest, CancelWhilePausedDropsEvent) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel release(cancel);
  auto pause = std::make_shared<testing::TestPauseController>(true);
  ProgressEmitter em(ctx, rec.func(), pause, clock);
  std::jthread t([&] { em.EmitStage(StageListing, "", 0, 0, SyncReport{}); });
  ASSERT_TRUE(pause->WaitForWaiters(1));
  // Cancelling the pass context releases the blocked emitter, which returns without delivering;
  // unpausing afterwards must not deliver it either.
  cancel();
  t.join();
  pause->SetPaused(false);
  EXPECT_EQ(rec.size(), 0u);
}

TEST_F(EmitterTest, HeartbeatRepeatsEveryThreeSecondsUntilStopped) {
  ProgressEmitter em(base::Context::Background(), rec.func(), nullptr, clock);
  SyncReport r;
  r.Scanned = 7;
  {
    // BeginStage delivers the stage at once and starts a heartbeat that sleeps on the fake clock.
    StageGuard guard = em.BeginStage(StageLoadingSyncHistory, "Reading previous sync state", 0,
                                     50, r);
    EXPECT_TRUE(guard.active());
    r.Scanned = 8;  // heartbeats repeat the report as the stage began
    ASSERT_EQ(rec.size(), 1u);
    ASSERT_TRUE(clock->WaitForSleepers(1));
    // Two seconds are not enough; the third second makes the heartbeat repeat the event.
    clock->Advance(2s);
    EXPECT_EQ(rec.size(), 1u);
    clock->Advance(1s);
    ASSERT_TRUE(rec.WaitForCount(2));
    // The heartbeat sleeps again after each repeat, so the next 3 s gives the third event.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(3s);
    ASSERT_TRUE(rec.WaitForCount(3));
    // Stop ends the heartbeat thread and leaves no sleeper; calling it twice is allowed.
    guard.Stop();
    guard.Stop();  // a second stop does nothing
    EXPECT_FALSE(guard.active());
    EXPECT_EQ(clock->Sleepers(), 0);
  }
  // With the guard gone, further time produces no more events.
  clock->Advance(10s);
  ASSERT_EQ(rec.size(), 3u);
  for (const auto& e : rec.events) {
    EXPECT_EQ(e.Stage, "loading sync history");
    EXPECT_EQ(e.Current, "Reading previous sync state");
    EXPECT_EQ(e.Total, 50);
    EXPECT_EQ(e.Report.Scanned, 7);
  }
}

TEST_F(EmitterTest, HeartbeatEndsWithPassContextAndGuardScope) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel release(cancel);
  ProgressEmitter em(ctx, rec.func(), nullptr, clock);
  StageGuard guard = em.BeginStage(StageFinalizingSync, "Saving manifest checkpoint", 1, 2, {});
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The cancelled context and Stop both end the heartbeat; 9 s later only the first event exists.
  cancel();
  guard.Stop();
  clock->Advance(9s);
  EXPECT_EQ(rec.size(), 1u);

  // A step that returns early still ends its heartbeat when the guard leaves scope.
  ProgressEmitter em2(base::Context::Background(), rec.func(), nullptr, clock);
  { auto g = em2.BeginStage(StageCheckingStaleSyncState, "1 tracked file(s)", 0, 1, {}); }
  EXPECT_EQ(clock->Sleepers(), 0);
}

TEST_F(EmitterTest, PausedHeartbeatStopsPromptly) {
  // Starts unpaused, so BeginStage delivers and the heartbeat reaches its sleep.
  auto pause = std::make_shared<testing::TestPauseController>(false);
  ProgressEmitter em(base::Context::Background(), rec.func(), pause, clock);
  StageGuard guard = em.BeginStage(StageReconcilingQueuedDeletes, "", 0, 1, {});
  ASSERT_TRUE(clock->WaitForSleepers(1));
  pause->SetPaused(true);
  clock->Advance(3s);
  ASSERT_TRUE(pause->WaitForWaiters(1));  // the heartbeat waits in the pause
  guard.Stop();                           // and ends without the pause being lifted
  EXPECT_EQ(rec.size(), 1u);
}

TEST_F(EmitterTest, NoCallbackStartsNoHeartbeat) {
  // With no callback the emitter is disabled and BeginStage returns an inactive guard with no
  // heartbeat.
  ProgressEmitter em(base::Context::Background(), nullptr, nullptr, clock);
  EXPECT_FALSE(em.enabled());
  StageGuard guard = em.BeginStage(StageLoadingSyncHistory, "", 0, 0, {});
  EXPECT_FALSE(guard.active());
}

}  // namespace
}  // namespace brindlecove::sync
