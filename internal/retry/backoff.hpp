// The one back-off formula of the system: exponential growth from a base, capped, with jitter
// that keeps every delay between half the capped value and the capped value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace brindlecove::retry {

// Draws a whole number uniformly from 0 to maxInclusive (maxInclusive >= 0).
using RandomSource = std::function<std::int64_t(std::int64_t maxInclusive)>;

// The default source: non-cryptographic, safe to call from several threads at once.
const RandomSource& DefaultRandomSource();

// The delay before retry number attempt (attempts below 1 count as 1): d = base * 2^(attempt-1)
// capped at max (the doubling saturates, so large attempt counts never overflow), then
// d/2 plus a random part of 0..d/2 nanoseconds.
std::chrono::nanoseconds NextDelay(int attempt, std::chrono::nanoseconds base,
                                   std::chrono::nanoseconds max);
// The same with an injected random source (tests).
std::chrono::nanoseconds NextDelayWith(int attempt, std::chrono::nanoseconds base,
                                       std::chrono::nanoseconds max, const RandomSource& random);

}  // namespace brindlecove::retry
