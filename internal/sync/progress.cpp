/*
 * Implements the throttle rule and the emitter. Each event goes through emitWith: it waits out a
 * pause and stamps Paused, then under the mutex asks shouldThrottleProgress whether to drop the
 * event, records it as the last delivery, and calls the callback. BeginStage emits once, then
 * starts a heartbeat thread that re-emits the same event on a child context. StageGuard owns that
 * thread's cancel function and joins the thread on Stop or destruction.
 */
#include "internal/sync/progress.hpp"

#include <array>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"

namespace brindlecove::sync {

namespace {

// The stages a caller must always see, in lower case.
constexpr std::array<std::string_view, 26> kAlwaysShown = {
    "listing",
    "listing page",
    "listing complete",
    "scanning",
    "scanning local folder complete",
    "building local file index",
    "loading sync history",
    "checking stale sync state",
    "cleaned stale sync state",
    "recovering stale sync state",
    "recovered stale sync state",
    "resolving duplicate conflicts",
    "resolved duplicate conflicts",
    "preparing sync state",
    "checking pending explorer changes",
    "reconciling queued deletes",
    "retired stale deletes",
    "checking local moves",
    "queued stale deletes",
    "processing queued explorer changes",
    "planning uploads and downloads",
    "comparing local files to cloud tolmer",
    "saving local scan results",
    "processing cloud files",
    "finalizing sync",
    "complete",
};

// A forward step of fewer than this many items, arriving within kThrottleInterval of the last
// delivery, is dropped.
constexpr std::int64_t kThrottleItems = 500;
constexpr auto kThrottleInterval = std::chrono::milliseconds(250);

}  // namespace

// Linear scan of the 26 entries. Any stage not listed, such as "uploading", can be thinned.
bool alwaysShowProgressStage(std::string_view stage) {
  std::string key = base::ToLowerASCII(base::TrimSpace(stage));
  for (std::string_view s : kAlwaysShown) {
    if (key == s) return true;
  }
  return false;
}

// Rules in order. Example: last delivery at 0 ms with Processed 100 and Total 1000. An event at
// 100 ms with Processed 300 is a step of 200 < 500 at under 250 ms, so it is dropped. Processed
// 700 is a step of 600, so it is delivered. Processed 1000 reaches Total, so it is delivered
// regardless.
bool shouldThrottleProgress(base::Clock::Steady::time_point now,
                            std::optional<base::Clock::Steady::time_point> lastDelivery,
                            std::int64_t lastProcessed, std::int64_t lastTotal,
                            const ProgressEvent& ev) {
  if (alwaysShowProgressStage(ev.Stage)) return false;
  if (!lastDelivery) return false;
  if (ev.Total > 0 && ev.Processed >= ev.Total) return false;
  if (ev.Total != lastTotal) return false;
  // A count that is unknown (at most 0 on the event, or -1 before any positive delivery) counts as
  // small. A backward move counts as large, so it is delivered.
  bool smallStep = ev.Processed <= 0 || lastProcessed < 0 ||
                   (ev.Processed >= lastProcessed && ev.Processed - lastProcessed < kThrottleItems);
  if (!smallStep) return false;
  return now - *lastDelivery < kThrottleInterval;
}

// Processed is the entry count, and Total is left at its default, so "listing page" is in the
// always-shown list and is never thinned.
ProgressEvent listingPageEvent(std::string_view path, std::int64_t pages, std::int64_t entries,
                               std::int64_t total, bool hasMore) {
  ProgressEvent ev;
  ev.Stage = std::string(StageListingPage);
  if (total > 0) {
    ev.Current = base::Sprintf("%s \xC2\xB7 %d/%d items across %d page(s)", path, entries, total,
                               pages);
  } else {
    ev.Current = base::Sprintf("%s \xC2\xB7 %d items across %d page(s)", path, entries, pages);
  }
  if (hasMore) ev.Current += " \xC2\xB7 more available";
  ev.Processed = entries;
  return ev;
}

struct StageGuard::Heartbeat {
  base::CancelFunc cancel;
  std::jthread thread;
};

StageGuard::StageGuard() = default;
StageGuard::StageGuard(StageGuard&&) noexcept = default;
// Stopping here means a heartbeat thread never outlives its guard.
StageGuard::~StageGuard() { Stop(); }

// The current heartbeat is stopped and joined before the other's is taken over, so no running
// thread loses its owner.
StageGuard& StageGuard::operator=(StageGuard&& other) noexcept {
  if (this != &other) {
    Stop();
    hb_ = std::move(other.hb_);
  }
  return *this;
}

// Cancel comes first so the heartbeat's Sleep wakes and the join can return. The reset is what
// makes a second call do nothing.
void StageGuard::Stop() {
  if (!hb_) return;
  hb_->cancel();
  if (hb_->thread.joinable()) hb_->thread.join();
  hb_.reset();
}

ProgressEmitter::ProgressEmitter(base::Context ctx, ProgressFunc onProgress,
                                 std::shared_ptr<PauseController> pause,
                                 std::shared_ptr<base::Clock> clock)
    : ctx_(std::move(ctx)),
      onProgress_(std::move(onProgress)),
      pause_(std::move(pause)),
      clock_(clock ? std::move(clock) : base::SystemClock()) {}

void ProgressEmitter::Emit(ProgressEvent ev) { emitWith(ctx_, std::move(ev)); }

// Shared by Emit and the heartbeats, so the throttle state spans every caller. A failed pause wait
// (its context ended) drops the event.
void ProgressEmitter::emitWith(const base::Context& ctx, ProgressEvent ev) {
  if (pause_) {
    // Waiting happens before the lock so a paused heartbeat never holds up other events.
    if (!pause_->WaitIfPaused(ctx)) return;
    ev.Paused = pause_->IsPaused();
  }
  if (!onProgress_) return;
  std::lock_guard lock(mu_);
  auto now = clock_->SteadyNow();
  if (shouldThrottleProgress(now, lastDelivery_, lastProcessed_, lastTotal_, ev)) return;
  lastDelivery_ = now;
  // Events with Processed of 0 or less leave the step base alone, so they do not reset the
  // throttle's measure of progress.
  if (ev.Processed > 0) lastProcessed_ = ev.Processed;
  lastTotal_ = ev.Total;
  onProgress_(ev);
}

void ProgressEmitter::EmitStage(std::string_view stage, std::string_view current,
                                std::int64_t processed, std::int64_t total,
                                const SyncReport& report) {
  ProgressEvent ev;
  ev.Stage = std::string(stage);
  ev.Current = std::string(current);
  ev.Processed = processed;
  ev.Total = total;
  ev.Report = report;
  Emit(std::move(ev));
}

StageGuard ProgressEmitter::BeginStage(std::string_view stage, std::string_view current,
                                       std::int64_t processed, std::int64_t total,
                                       const SyncReport& report) {
  EmitStage(stage, current, processed, total, report);
  StageGuard guard;
  // Without a callback no heartbeat starts and the guard stays inactive.
  if (!onProgress_) return guard;
  ProgressEvent ev;
  ev.Stage = std::string(stage);
  ev.Current = std::string(current);
  ev.Processed = processed;
  ev.Total = total;
  ev.Report = report;
  // A child of the pass context, so either the pass ending or the guard's cancel ends the
  // heartbeat.
  auto [hbCtx, cancel] = base::WithCancel(ctx_);
  guard.hb_ = std::make_unique<StageGuard::Heartbeat>();
  guard.hb_->cancel = cancel;
  // The thread captures this, so the emitter must still exist until the guard stops it. It loops
  // while Sleep returns true, re-sending the event copied at BeginStage through the same pause
  // wait and throttle.
  guard.hb_->thread = std::jthread([this, hbCtx = hbCtx, ev = std::move(ev)] {
    // The heartbeat's context ends with the pass or when the guard stops, so a heartbeat that
    // waits in a pause ends promptly too.
    while (clock_->Sleep(hbCtx, kHeartbeatInterval)) emitWith(hbCtx, ev);
  });
  return guard;
}

}  // namespace brindlecove::sync
