// Cancellation with an optional deadline and a parent, as every blocking call takes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.hpp"

namespace brindlecove::base {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

// Removes a callback registered with Context::OnCancel when destroyed (RAII), so a callback never
// outlives what it captures.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that is never cancelled.
  static Context Background();

  // nullopt while live; ErrCanceled() or ErrDeadlineExceeded() once done.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Err() as a Status, for early returns.
  Status Check() const;
  std::optional<SteadyTime> Deadline() const;

  // Waits up to d; returns false when the context ended first (then Err() says why).
  bool SleepFor(std::chrono::steady_clock::duration d) const;
  // Blocks until the context ends.
  void WaitDone() const;

  // Runs fn once when the context ends (at once, on this thread, when it already has). fn runs
  // on the cancelling thread without any lock held; it must be quick and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::steady_clock::duration d);

// Holds a cancel function and calls it on destruction (the usual "defer cancel()").
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() {
    if (f_) f_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace brindlecove::base
