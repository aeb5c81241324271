// Channel<T>: a Go-style channel between threads, unbuffered (capacity 0: a send completes only
// when a receiver takes the value) or buffered (capacity N).
//
//   Send(ctx, v)  blocks until the value is taken or buffered; fails with ErrChannelClosed() when
//                 the channel is (or gets) closed and with ctx.Err() when ctx ends first.
//   TrySend(v)    never blocks; true when the value was handed to a waiting receiver or buffered.
//   Recv(ctx)     blocks for the next value; nullopt once the channel is closed and drained, or
//                 when ctx ends first.
//   TryRecv()     never blocks; nullopt when no value is ready.
//   Close()       no more sends; buffered values can still be received; receivers blocked on an
//                 empty channel wake with nullopt. Closing twice is harmless.
//
// Values are moved; a value that was accepted is never lost: a receiver whose ctx ends at the
// moment a sender hands it a value still returns that value.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace brindlecove::base {

// "send on closed channel".
inline const Error& ErrChannelClosed() {
  static const Error e = Error::New("send on closed channel");
  return e;
}

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Status Send(const Context& ctx, T value) {
    {
      std::lock_guard lk(m_);
      if (closed_) return Fail(ErrChannelClosed());
      if (OfferLocked(value)) return Ok();
    }
    if (auto err = ctx.Err()) return Fail(*err);
    // Registered outside the lock: OnCancel may run the callback at once, and it locks m_.
    CancelRegistration reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lk(m_);
    if (closed_) return Fail(ErrChannelClosed());
    if (OfferLocked(value)) return Ok();
    Sender s{std::move(value)};
    senders_.push_back(&s);
    cv_.wait(lk, [&] { return s.taken || closed_ || ctx.Done(); });
    if (s.taken) return Ok();
    Remove(senders_, &s);
    if (closed_) return Fail(ErrChannelClosed());
    return Fail(ctx.Err().value_or(ErrCanceled()));
  }

  bool TrySend(T value) {
    std::lock_guard lk(m_);
    return !closed_ && OfferLocked(value);
  }

  std::optional<T> Recv(const Context& ctx) {
    {
      std::lock_guard lk(m_);
      if (auto v = TakeLocked()) return v;
      if (closed_) return std::nullopt;
    }
    if (ctx.Done()) return std::nullopt;
    CancelRegistration reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lk(m_);
    if (auto v = TakeLocked()) return v;
    Receiver r;
    receivers_.push_back(&r);
    cv_.wait(lk, [&] { return r.value.has_value() || closed_ || ctx.Done(); });
    if (r.value) return std::move(r.value);
    Remove(receivers_, &r);
    return std::nullopt;
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(m_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  // Buffered values (always 0 for an unbuffered channel).
  std::size_t Len() const {
    std::lock_guard lk(m_);
    return buf_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  struct Sender {
    T value;
    bool taken = false;
  };
  struct Receiver {
    std::optional<T> value;
  };

  // Hands the value to a waiting receiver or buffers it; leaves it untouched otherwise.
  bool OfferLocked(T& value) {
    if (!receivers_.empty()) {
      Receiver* r = receivers_.front();
      receivers_.pop_front();
      r->value.emplace(std::move(value));
      cv_.notify_all();
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // The next value: from the buffer (refilled from a blocked sender) or straight from a sender.
  std::optional<T> TakeLocked() {
    std::optional<T> v;
    if (!buf_.empty()) {
      v.emplace(std::move(buf_.front()));
      buf_.pop_front();
      if (!senders_.empty()) {
        Sender* s = senders_.front();
        senders_.pop_front();
        buf_.push_back(std::move(s->value));
        s->taken = true;
        cv_.notify_all();
      }
    } else if (!senders_.empty()) {
      Sender* s = senders_.front();
      senders_.pop_front();
      v.emplace(std::move(s->value));
      s->taken = true;
      cv_.notify_all();
    }
    return v;
  }

  void Wake() {
    std::lock_guard lk(m_);
    cv_.notify_all();
  }

  template <typename Q, typename P>
  static void Remove(Q& q, P p) {
    q.erase(std::remove(q.begin(), q.end(), p), q.end());
  }

  const std::size_t cap_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> buf_;
  std::deque<Sender*> senders_;
  std::deque<Receiver*> receivers_;
  bool closed_ = false;
};

}  // namespace brindlecove::base
