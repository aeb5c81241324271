#include "internal/base/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace brindlecove::base {

namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  Steady::time_point SteadyNow() const override { return Steady::now(); }
  bool Sleep(const Context& ctx, Steady::duration d) const override {
    if (d <= Steady::duration::zero()) return !ctx.Done();
    return ctx.SleepFor(d);
  }
};

}  // namespace

const std::shared_ptr<Clock>& SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

struct FakeClock::Impl {
  std::mutex m;
  std::condition_variable cv;
  std::chrono::system_clock::time_point wall;
  // An arbitrary origin well away from zero, so subtracting short spans stays positive.
  Steady::time_point steady = Steady::time_point(std::chrono::hours(24));
  int sleepers = 0;
};

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : impl_(std::make_unique<Impl>()) {
  impl_->wall = start;
}

FakeClock::~FakeClock() = default;

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard lk(impl_->m);
  return impl_->wall;
}

Clock::Steady::time_point FakeClock::SteadyNow() const {
  std::lock_guard lk(impl_->m);
  return impl_->steady;
}

bool FakeClock::Sleep(const Context& ctx, Steady::duration d) const {
  if (d <= Steady::duration::zero()) return !ctx.Done();
  Impl* impl = impl_.get();
  // Registered before taking the lock: OnCancel runs the callback at once when ctx has
  // already ended, and the callback takes the lock itself.
  CancelRegistration reg = ctx.OnCancel([impl] {
    std::lock_guard lk(impl->m);
    impl->cv.notify_all();
  });
  bool woke;
  {
    std::unique_lock lk(impl->m);
    Steady::time_point wake = impl->steady + d;
    ++impl->sleepers;
    impl->cv.notify_all();
    impl->cv.wait(lk, [&] { return impl->steady >= wake || ctx.Done(); });
    --impl->sleepers;
    impl->cv.notify_all();
    woke = impl->steady >= wake;
  }
  // reg is released after the lock, since removing it may wait for a running callback.
  return woke;
}

void FakeClock::Advance(Steady::duration d) {
  std::lock_guard lk(impl_->m);
  impl_->steady += d;
  impl_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  impl_->cv.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lk(impl_->m);
  return impl_->sleepers;
}

bool FakeClock::WaitForSleepers(int n) const {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return impl_->sleepers >= n; });
}

}  // namespace brindlecove::base
