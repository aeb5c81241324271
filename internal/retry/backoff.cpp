/*
 * Computes retry delays. CappedDelay doubles the base once per attempt after the first and stops
 * at the cap. NextDelayWith turns that capped value d into d/2 plus a draw of 0..d/2 from a random
 * source. NextDelay supplies a shared Mersenne Twister whose use is guarded by a mutex.
 */
#include "internal/retry/backoff.hpp"

#include <mutex>
#include <random>

namespace brindlecove::retry {

namespace {

// The capped value before jitter. A non-positive result means "no wait".
std::int64_t CappedDelay(int attempt, std::int64_t base, std::int64_t max) {
  if (attempt < 1) attempt = 1;
  if (base <= 0 || max <= 0) return 0;
  std::int64_t d = base;
  if (d >= max) return max;
  for (int i = 1; i < attempt; ++i) {
    // Testing d > max/2 before doubling keeps d*2 from passing max or overflowing int64; e.g. base
    // 2 s, max 10 s runs 2, 4, 8, then 8 > 5 returns 10 s.
    if (d > max / 2) return max;
    d *= 2;
  }
  return d < max ? d : max;
}

}  // namespace

const RandomSource& DefaultRandomSource() {
  static const RandomSource source = [](std::int64_t maxInclusive) -> std::int64_t {
    static std::mutex mu;
    // Seeded once from random_device on first use; the lock below serializes draws, since the
    // generator is shared by every thread.
    static std::mt19937_64 gen{std::random_device{}()};
    if (maxInclusive <= 0) return 0;
    std::uniform_int_distribution<std::int64_t> dist(0, maxInclusive);
    std::lock_guard lock(mu);
    return dist(gen);
  };
  return source;
}

std::chrono::nanoseconds NextDelayWith(int attempt, std::chrono::nanoseconds base,
                                       std::chrono::nanoseconds max, const RandomSource& random) {
  const std::int64_t d = CappedDelay(attempt, base.count(), max.count());
  if (d <= 0) return std::chrono::nanoseconds{0};
  // With an odd d, half rounds down: d = 3 ns gives half 1, so the delay spans 1..2 ns and never
  // reaches d itself.
  const std::int64_t half = d / 2;
  // An empty std::function counts as a zero draw, giving exactly d/2.
  std::int64_t jitter = random ? random(half) : 0;
  // A faulty source must not push the delay outside its band.
  if (jitter < 0) jitter = 0;
  if (jitter > half) jitter = half;
  return std::chrono::nanoseconds{half + jitter};
}

std::chrono::nanoseconds NextDelay(int attempt, std::chrono::nanoseconds base,
                                   std::chrono::nanoseconds max) {
  return NextDelayWith(attempt, base, max, DefaultRandomSource());
}

}  // namespace brindlecove::retry
