// A clock for polling tests: every sleep returns at once and moves time forward by its length,
// and the lengths are recorded.
#pragma once

#include <mutex>
#include <vector>

#include "internal/base/clock.hpp"

namespace brindlecove::auth::testing_support {

class StepClock : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  Steady::time_point SteadyNow() const override {
    std::lock_guard lock(mu_);
    return Steady::time_point(std::chrono::hours(1)) + elapsed_;
  }
  bool Sleep(const base::Context& ctx, Steady::duration d) const override {
    if (ctx.Done()) return false;
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    elapsed_ += d;
    return true;
  }
  std::vector<Steady::duration> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable Steady::duration elapsed_{0};
  mutable std::vector<Steady::duration> sleeps_;
};

}  // namespace brindlecove::auth::testing_support
