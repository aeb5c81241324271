// Injectable time: wall clock in Unix seconds, a steady clock and sleeps that wake on
// cancellation, so tests never sleep for real to test back-off, debounce or heartbeats.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "internal/base/context.hpp"

namespace brindlecove::base {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  std::int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  virtual Steady::time_point SteadyNow() const = 0;
  // Sleeps for d; returns false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Steady::duration d) const = 0;
};

// The real clock.
const std::shared_ptr<Clock>& SystemClock();

// A clock for tests: time moves only by Advance; sleepers wake when their time is reached.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  ~FakeClock() override;
  std::chrono::system_clock::time_point Now() const override;
  Steady::time_point SteadyNow() const override;
  bool Sleep(const Context& ctx, Steady::duration d) const override;
  void Advance(Steady::duration d);
  // Number of goroutine-like sleepers currently blocked in Sleep (for tests to sync on).
  int Sleepers() const;
  // Blocks until at least n sleepers are waiting (or a real-time limit of 10 s passes).
  bool WaitForSleepers(int n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlecove::base
