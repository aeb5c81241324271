/*
 * Checks context behaviour: cancel propagation down the tree, children created under an ended
 * parent, deadlines firing OnCancel callbacks, SleepFor waking on cancel, registrations being
 * removed, and deadlines inherited by children.
 */
#include "internal/base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brindlecove::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_FALSE(child.Err());
  // Cancelling the parent reaches the child through the parent's children list, with the same
  // ErrCanceled.
  cancel();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  cancelChild();
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // AddChild sees that the parent has ended and cancels the child before WithCancel returns.
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  c2();
}

TEST(Context, DeadlineFiresCallback) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  ctx.WaitDone();
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  // WaitDone can return at the notify that comes before callbacks run, so the test polls for up to
  // about 500 ms.
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  cancel();
}

TEST(Context, SleepWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  // SleepFor returns false once cancel runs on the other thread; the 5 s bound shows it did not
  // wait the full 10 s.
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Context, SleepCompletesWhenLive) {
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(Context, RegistrationRemovedOnReset) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    // The registration dies at the closing brace, which erases the callback before cancel() runs.
    auto reg = ctx.OnCancel([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  auto reg2 = ctx.OnCancel([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls, 1);
}

// The 1 h child keeps the parent's 1 s deadline because only an earlier deadline replaces the
// inherited one.
TEST(Context, ChildDeadlineNotLaterThanParent) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_LE(*child.Deadline(), *parent.Deadline());
  c2();
  c1();
}

}  // namespace
}  // namespace brindlecove::base
