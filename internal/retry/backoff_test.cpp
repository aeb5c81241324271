/*
 * Tests the delay band by pinning the random source to its extremes, so each case's lowest and
 * highest delay are exact values. It then checks what range the source is asked for, how
 * out-of-range draws are clamped, and that the default source stays in the band.
 */
#include "internal/retry/backoff.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brindlecove::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// kLowest always draws 0, giving the bottom of the band, d/2; kHighest returns the whole range it
// is asked for, giving half + half.
const RandomSource kLowest = [](std::int64_t) { return std::int64_t{0}; };
const RandomSource kHighest = [](std::int64_t n) { return n; };

struct DelayCase {
  int attempt;
  nanoseconds base;
  nanoseconds max;
  nanoseconds low;   // with the lowest draw
  nanoseconds high;  // with the highest draw
};

TEST(NextDelay, BandsFollowTheDoublingAndTheCap) {
  // Example: attempt 4 with base 2 s and max 10 s doubles 2, 4, 8, then hits the cap, so the band
  // is 5..10 s. In the int64 case, base max/3 doubles once past max/2 and saturates at max, whose
  // odd count halves to max/2, so the top is max/2*2.
  const DelayCase cases[] = {
      // Device sign-in polling: base 2 s, max 10 s.
      {0, seconds(2), seconds(10), seconds(1), seconds(2)},
      {-5, seconds(2), seconds(10), seconds(1), seconds(2)},
      {1, seconds(2), seconds(10), seconds(1), seconds(2)},
      {2, seconds(2), seconds(10), seconds(2), seconds(4)},
      {3, seconds(2), seconds(10), seconds(4), seconds(8)},
      {4, seconds(2), seconds(10), seconds(5), seconds(10)},
      {40, seconds(2), seconds(10), seconds(5), seconds(10)},
      {std::numeric_limits<int>::max(), seconds(2), seconds(10), seconds(5), seconds(10)},
      // The command-line sample: base 2 s, max 30 s.
      {1, seconds(2), seconds(30), seconds(1), seconds(2)},
      {5, seconds(2), seconds(30), seconds(15), seconds(30)},
      // Odd nanosecond counts: integer halving.
      {1, nanoseconds(3), seconds(1), nanoseconds(1), nanoseconds(2)},
      // A base above the cap starts at the cap.
      {1, seconds(20), seconds(10), seconds(5), seconds(10)},
      // Doubling near the top of int64 saturates instead of wrapping.
      {70, nanoseconds(std::numeric_limits<std::int64_t>::max() / 3),
       nanoseconds(std::numeric_limits<std::int64_t>::max()),
       nanoseconds(std::numeric_limits<std::int64_t>::max() / 2),
       nanoseconds(std::numeric_limits<std::int64_t>::max() / 2 * 2)},
      // Nothing to wait for.
      {3, nanoseconds(0), seconds(10), nanoseconds(0), nanoseconds(0)},
      {3, seconds(2), nanoseconds(-1), nanoseconds(0), nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << " base " << c.base.count()
                                    << " max " << c.max.count());
    EXPECT_EQ(NextDelayWith(c.attempt, c.base, c.max, kLowest), c.low);
    EXPECT_EQ(NextDelayWith(c.attempt, c.base, c.max, kHighest), c.high);
  }
}

TEST(NextDelay, DrawsAreAskedForHalfTheDelayAndKeptInsideTheBand) {
  std::int64_t asked = -1;
  const RandomSource recording = [&](std::int64_t n) {
    asked = n;
    return n / 4;
  };
  // Attempt 3 gives d = 8 s, so the source is asked for 4 s and returns 1 s, for 4 s + 1 s.
  EXPECT_EQ(NextDelayWith(3, seconds(2), seconds(10), recording), seconds(4) + seconds(1));
  EXPECT_EQ(asked, nanoseconds(seconds(4)).count());

  // A source that misbehaves cannot leave the band.
  const RandomSource tooHigh = [](std::int64_t n) { return n * 3; };
  const RandomSource negative = [](std::int64_t) { return std::int64_t{-7}; };
  // Attempt 2 gives d = 4 s and half 2 s; a draw of 6 s is clamped to 2 s (total 4 s), and -7 is
  // clamped to 0 (total 2 s).
  EXPECT_EQ(NextDelayWith(2, seconds(2), seconds(10), tooHigh), seconds(4));
  EXPECT_EQ(NextDelayWith(2, seconds(2), seconds(10), negative), seconds(2));
}

TEST(NextDelay, DefaultSourceStaysInsideTheBand) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    for (int i = 0; i < 200; ++i) {
      const auto d = NextDelay(attempt, milliseconds(100), seconds(1));
      // Recomputes the cap independently with a plain shift; e.g. attempt 7 gives 100 ms * 64,
      // which is capped to 1 s.
      const auto capped = std::min<nanoseconds>(
          milliseconds(100) * (1 << (std::max(attempt, 1) - 1)), seconds(1));
      ASSERT_GE(d, capped / 2);
      ASSERT_LE(d, capped);
    }
  }
}

}  // namespace
}  // namespace brindlecove::retry
