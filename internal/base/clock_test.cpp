/*
 * Drives FakeClock and the system clock. Tests use WaitForSleepers so a sleeper is known to be
 * blocked before Advance moves time; otherwise Advance could run before Sleep has computed its
 * wake time. A Channel gathers wake-ups from threads.
 */
#include "internal/base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/channel.hpp"

namespace brindlecove::base {
namespace {

using namespace std::chrono_literals;

// The default start is 1700000000 Unix seconds. Advance moves wall and steady time by the same 90
// s.
TEST(FakeClock, AdvanceMovesBothClocks) {
  FakeClock clock;
  EXPECT_EQ(clock.NowUnix(), 1700000000);
  auto steady = clock.SteadyNow();
  clock.Advance(90s);
  EXPECT_EQ(clock.NowUnix(), 1700000090);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);
  FakeClock other(std::chrono::system_clock::time_point(std::chrono::seconds(5)));
  EXPECT_EQ(other.NowUnix(), 5);
}

TEST(FakeClock, SleepWakesOnlyWhenTimeIsReached) {
  FakeClock clock;
  bool woke = false;
  std::jthread sleeper([&] { woke = clock.Sleep(Context::Background(), 5s); });
  // Without this sync, Advance(4s) could land before Sleep reads steady time, and the sleeper
  // would need 5 more seconds.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(4s);
  // 4 s of a 5 s sleep: steady is below the wake point, so the sleeper is still counted.
  EXPECT_EQ(clock.Sleepers(), 1);  // 4 s of 5: still asleep
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(FakeClock, SleepersWakeInOrderOfTheirTimes) {
  FakeClock clock;
  // Capacity 3 means each TrySend from a woken sleeper always finds room.
  Channel<int> woken(3);
  std::vector<std::jthread> threads;
  for (int i = 1; i <= 3; ++i) {
    threads.emplace_back([&, i] {
      clock.Sleep(Context::Background(), std::chrono::seconds(i));
      (void)woken.TrySend(i);
    });
  }
  ASSERT_TRUE(clock.WaitForSleepers(3));
  // Advancing 2 s reaches the wake points of the 1 s and 2 s sleepers only.
  clock.Advance(2s);
  auto a = woken.Recv(Context::Background());
  auto b = woken.Recv(Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a + *b, 3);  // sleepers 1 and 2, in either order
  // The 3 s sleeper has not reached its time yet, so nothing more has been sent.
  EXPECT_FALSE(woken.TryRecv().has_value());
  clock.Advance(1s);
  EXPECT_EQ(woken.Recv(Context::Background()), 3);
}

TEST(FakeClock, SleepEndsWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool woke = true;
  std::jthread sleeper([&, ctx = ctx] { woke = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  sleeper.join();
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.Sleepers(), 0);
  // An ended context returns at once; a zero sleep returns at once.
  EXPECT_FALSE(clock.Sleep(ctx, 1s));
  EXPECT_TRUE(clock.Sleep(Context::Background(), 0s));
  EXPECT_FALSE(clock.Sleep(ctx, 0s));
}

TEST(SystemClock, FollowsTheRealClocks) {
  const auto& clock = SystemClock();
  auto before = std::chrono::system_clock::now();
  auto now = clock->Now();
  EXPECT_LE(before - 1s, now);
  EXPECT_LE(now, std::chrono::system_clock::now() + 1s);
  auto s1 = clock->SteadyNow();
  EXPECT_LE(s1, clock->SteadyNow());
  // The context is cancelled before Sleep, so the one-hour sleep must return false at once.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(clock->Sleep(ctx, 1h));  // returns at once: the context has ended
  EXPECT_TRUE(clock->Sleep(Context::Background(), 0s));
}

}  // namespace
}  // namespace brindlecove::base
