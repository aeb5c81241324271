/*
 * Tests Channel<T> from several threads. They cover FIFO order and the capacity bound, the
 * hand-off in an unbuffered channel, drain-after-close, and waking blocked senders and receivers
 * on close or on context end. A stress test checks that values are neither lost nor duplicated
 * when contexts are cancelled mid-stream. Blocking calls use Background unless the test is about
 * cancellation, and threads are std::jthread so that leaving scope joins them.
 */
#include "internal/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace brindlecove::base {
namespace {

// One Background context shared by every test; it never ends, so waits with it end only by a
// hand-off or by Close.
const Context kBg = Context::Background();

// Capacity 2: two sends fill the buffer, the third TrySend is refused, and values come out in the
// order they went in.
TEST(Channel, BufferedIsFifoAndBounded) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  // Send returns a Status; has_value() means the value was accepted, here into the buffer without
  // blocking.
  EXPECT_TRUE(ch.Send(kBg, 2).has_value());
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.Recv(kBg), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Channel, UnbufferedNeedsAReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.TrySend(1));  // nobody is receiving
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  std::optional<int> got;
  // Recv finds nothing and registers itself as a waiting receiver, which is what lets a later
  // TrySend succeed on a capacity-0 channel.
  std::jthread receiver([&] { got = ch.Recv(kBg); });
  // A try-send succeeds only once the receiver is blocked waiting.
  while (!ch.TrySend(7)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 7);

  Status sent;
  // Here the sender blocks first, and the main thread's Recv takes the value straight from the
  // waiting sender, so nothing ever enters the buffer.
  std::jthread sender([&] { sent = ch.Send(kBg, 9); });
  EXPECT_EQ(ch.Recv(kBg), 9);
  sender.join();
  EXPECT_TRUE(sent.has_value());
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Channel, CloseDrainsThenEnds) {
  // unique_ptr elements show that values only move through the channel and are never copied.
  Channel<std::unique_ptr<int>> ch(3);
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(1)));
  ASSERT_TRUE(ch.TrySend(std::make_unique<int>(2)));
  ch.Close();
  ch.Close();  // harmless
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(3)));
  // Even though the buffer has room (2 of 3 used), Send on a closed channel fails before queuing
  // anything.
  auto sent = ch.Send(kBg, std::make_unique<int>(3));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(Is(sent.error(), ErrChannelClosed()));
  EXPECT_EQ(sent.error().Text(), "send on closed channel");
  EXPECT_EQ(**ch.Recv(kBg), 1);
  EXPECT_EQ(**ch.TryRecv(), 2);
  // Closed and drained: Recv returns nullopt at once instead of blocking.
  EXPECT_FALSE(ch.Recv(kBg).has_value());
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
  // Both shapes of a blocked send are covered: capacity 0 with no receiver, and capacity 1 with a
  // full buffer.
  for (std::size_t cap : {0u, 1u}) {
    Channel<int> ch(cap);
    if (cap == 1) {
      ASSERT_TRUE(ch.TrySend(0));  // full, so the next send blocks
    }
    Status sent;
    std::jthread sender([&] { sent = ch.Send(kBg, 1); });
    Channel<int> empty(cap);
    // got starts at 42 so the final check proves Recv really wrote nullopt.
    std::optional<int> got = 42;
    std::jthread receiver([&] { got = empty.Recv(kBg); });
    // Close may run before or after the threads block; either way the send fails with
    // ErrChannelClosed and the receive returns nullopt.
    ch.Close();
    empty.Close();
    sender.join();
    receiver.join();
    ASSERT_FALSE(sent.has_value()) << cap;
    EXPECT_TRUE(Is(sent.error(), ErrChannelClosed()));
    EXPECT_FALSE(got.has_value());
  }
}

TEST(Channel, ContextEndsWaits) {
  auto [ctx, cancel] = WithCancel(kBg);
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Status sent;
  std::optional<int> got = 42;
  Channel<int> empty;
  // Each thread copies the context, and one cancel() ends both waits.
  std::jthread sender([&, ctx = ctx] { sent = full.Send(ctx, 2); });
  std::jthread receiver([&, ctx = ctx] { got = empty.Recv(ctx); });
  cancel();
  sender.join();
  receiver.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(Is(sent.error(), ErrCanceled()));
  EXPECT_FALSE(got.has_value());
  // The cancelled Send removed its waiting entry, so only the original value 1 is left.
  EXPECT_EQ(full.Len(), 1u);  // the cancelled value was not queued
  EXPECT_EQ(full.TryRecv(), 1);
  EXPECT_EQ(full.TryRecv(), std::nullopt);

  // An ended context fails at once when the send cannot complete, with its own reason.
  auto [expired, c2] = WithTimeout(kBg, std::chrono::steady_clock::duration::zero());
  ASSERT_TRUE(full.TrySend(1));
  // The buffer is full again, so Send falls through to ctx.Err(), which reports the zero timeout
  // as a deadline rather than a cancel.
  auto late = full.Send(expired, 2);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded()));
  EXPECT_FALSE(empty.Recv(expired).has_value());
  // A value that is ready is still taken with an ended context.
  EXPECT_EQ(full.Recv(expired), 1);
  c2();
}

// Every send that succeeded is received exactly once, also while contexts end mid-way.
TEST(Channel, NoValueLostOrDuplicatedUnderCancellation) {
  for (std::size_t cap : {0u, 3u}) {
    Channel<int> ch(cap);
    // Each value is distinct per producer (for example producer 2, item 5 is 200005), so comparing
    // sums catches a lost or doubled value.
    auto [ctx, cancel] = WithCancel(kBg);
    constexpr int kProducers = 3, kPerProducer = 300;
    std::atomic<long> sentSum{0}, recvSum{0};
    std::atomic<int> received{0};
    {
      // The vector of jthreads goes out of scope at the closing brace, which joins all five
      // threads before the drain below.
      std::vector<std::jthread> threads;
      for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p, ctx = ctx] {
          for (int i = 1; i <= kPerProducer; ++i) {
            int v = p * 100000 + i;
            // Only values whose Send succeeded are counted; sends that fail after cancel() add
            // nothing.
            if (ch.Send(ctx, v)) sentSum += v;
          }
        });
      }
      for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&, ctx = ctx] {
          while (auto v = ch.Recv(ctx)) {
            recvSum += *v;
            // Cancels once half of the 900 values (450) have been received. From then on,
            // producers and consumers stop at different moments.
            if (++received == kProducers * kPerProducer / 2) cancel();
          }
        });
      }
    }
    while (auto v = ch.TryRecv()) recvSum += *v;
    EXPECT_EQ(sentSum.load(), recvSum.load()) << "capacity " << cap;
  }
}

}  // namespace
}  // namespace brindlecove::base
