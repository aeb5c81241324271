/*
 * Implements contexts as shared State nodes that form a tree. Cancel marks a node ended once, runs
 * its registered callbacks outside the lock, and then cancels live children. CancelRegistration
 * removes a callback and waits out one that is running. A process-wide DeadlineService thread
 * turns deadlines into Cancel calls, so callbacks fire on time-outs as well. Err also compares the
 * deadline itself, so a context reads as done even before that thread reaches it.
 */
#include "internal/base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace brindlecove::base {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

// One State per context. Children are held weakly so a parent never keeps a dropped child alive.
// Callbacks are keyed by an increasing id, and executing/executingThread name the callback that is
// running right now.
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  bool never = false;  // Background
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t executing = 0;
  std::thread::id executingThread;

  // Runs only once: a second call, or any call on Background, returns early. Callbacks and
  // children are swapped out under the lock and processed after it is released, so callbacks may
  // lock other mutexes. Children are cancelled only after every callback has returned.
  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(m);
      if (err || never) return;
      err = why;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) {
      {
        // Records which callback is running and on which thread, so a Reset for that id waits
        // until it returns.
        std::lock_guard lk(m);
        executing = id;
        executingThread = std::this_thread::get_id();
      }
      fn();
      {
        std::lock_guard lk(m);
        executing = 0;
      }
      cv.notify_all();
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->Cancel(why);
  }

  // Background does not track children because it never ends. When the parent has already ended,
  // the child is cancelled at once with the parent's error, outside the parent's lock.
  void AddChild(const std::shared_ptr<State>& child) {
    std::optional<Error> already;
    {
      std::lock_guard lk(m);
      if (never) return;
      if (err) {
        already = err;
      } else {
        // Drop children that are gone so long-lived parents do not grow without bound.
        std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        children.push_back(child);
      }
    }
    if (already) child->Cancel(*already);
  }
};

struct CancelRegistration::Impl {
  std::weak_ptr<Context::State> state;
  std::uint64_t id = 0;
};

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept : impl_(std::move(o.impl_)) {}
CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
CancelRegistration::~CancelRegistration() { Reset(); }

// Erases the callback so it can no longer be run. It then waits while that same id is executing on
// another thread. The thread check lets a callback reset its own registration without deadlocking.
void CancelRegistration::Reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::unique_lock lk(s->m);
    s->callbacks.erase(impl_->id);
    // A callback that is running right now must finish before what it captures goes away.
    s->cv.wait(lk, [&] {
      return s->executing != impl_->id || s->executingThread == std::this_thread::get_id();
    });
  }
  impl_.reset();
}

namespace {

// Cancels contexts when their deadline passes, so OnCancel callbacks fire for time-outs too.
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static DeadlineService svc;
    return svc;
  }
  // Deadlines are kept in a multimap ordered by time, so equal deadlines are all kept. The notify
  // wakes Run in case this deadline is earlier than the one it is waiting for.
  void Add(Context::SteadyTime when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(m_);
      queue_.emplace(when, std::move(s));
    }
    cv_.notify_all();
  }

 private:
  DeadlineService()
      : thread_([this](std::stop_token st) { Run(st); }) {}
  // Stopping wakes the wait, and the jthread member then joins Run on destruction.
  ~DeadlineService() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void Run(std::stop_token st) {
    std::unique_lock lk(m_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        // Wakes early when a deadline earlier than when is added; the loop then re-reads the front
        // of the queue.
        cv_.wait_until(lk, st, when, [&] { return !queue_.empty() && queue_.begin()->first < when; });
        continue;
      }
      auto w = queue_.begin()->second;
      queue_.erase(queue_.begin());
      // The lock is dropped before Cancel, which runs user callbacks and may call Add on this
      // service.
      lk.unlock();
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable_any cv_;
  std::multimap<Context::SteadyTime, std::weak_ptr<Context::State>> queue_;
  std::jthread thread_;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(state_->m);
  if (state_->err) return state_->err;
  // A passed deadline counts as ended even if DeadlineService has not cancelled the State yet.
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return std::nullopt;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  std::lock_guard lk(state_->m);
  return state_->deadline;
}

bool Context::SleepFor(std::chrono::steady_clock::duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lk(state_->m);
  // When the deadline comes before the sleep would finish, the sleep cannot complete, so the
  // result is false whether or not err gets set by then.
  if (state_->deadline && *state_->deadline <= until) {
    state_->cv.wait_until(lk, *state_->deadline, [&] { return state_->err.has_value(); });
    return false;
  }
  // wait_until returns the predicate's value: false means the time ran out with no error, which is
  // a completed sleep.
  return !state_->cv.wait_until(lk, until, [&] { return state_->err.has_value(); });
}

void Context::WaitDone() const {
  std::unique_lock lk(state_->m);
  if (state_->never) {
    // Never ends: block forever is what a caller asked for; wait on the cv without predicate change.
    state_->cv.wait(lk, [] { return false; });
  }
  state_->cv.wait(lk, [&] { return state_->err.has_value(); });
}

// Background gets an empty registration and fn is never stored. On a context that has already
// ended, fn runs at once on the calling thread and the registration is empty.
CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  {
    std::unique_lock lk(state_->m);
    if (state_->never) return reg;
    if (!state_->err) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.impl_ = std::make_shared<CancelRegistration::Impl>();
      reg.impl_->state = state_;
      reg.impl_->id = id;
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  {
    std::lock_guard lk(parent.state_->m);
    // The child inherits the parent's deadline so Err and Deadline see it. The parent's own
    // DeadlineService entry cancels the child through AddChild.
    s->deadline = parent.state_->deadline;
  }
  parent.state_->AddChild(s);
  std::weak_ptr<Context::State> w = s;
  CancelFunc cancel = [w] {
    if (auto p = w.lock()) p->Cancel(ErrCanceled());
  };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  bool later = false;
  {
    std::lock_guard lk(ctx.state_->m);
    // Only a strictly earlier deadline replaces the inherited one. For example, a parent at 1 s
    // and a 1 h child keep 1 s, and no extra service entry is added.
    if (ctx.state_->deadline && *ctx.state_->deadline <= deadline) later = true;
    else ctx.state_->deadline = deadline;
  }
  if (!later) DeadlineService::Get().Add(deadline, ctx.state_);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::steady_clock::duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

}  // namespace brindlecove::base
