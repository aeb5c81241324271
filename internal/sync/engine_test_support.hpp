// Test doubles shared by the engine tests: a pause controller under test control and a helper to
// wait (with a generous real-time bound) for something another thread does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/path.hpp"
#include "internal/platform/env.hpp"
#include "internal/platform/fs.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/engine_types.hpp"

namespace brindlecove::sync::testing {

// Waits until pred holds, re-checking whenever notify is called; false after 10 s real time so a
// broken test fails instead of hanging.
class Waiter {
 public:
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), pred);
  }
  // Runs fn under the waiter's lock and wakes waiters.
  template <typename Fn>
  void Update(Fn fn) {
    std::lock_guard lock(mu_);
    fn();
    cv_.notify_all();
  }
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A new empty folder under BC_TEST_TMPDIR (cleaned, native separators), removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string root = platform::Getenv("BC_TEST_TMPDIR");
    if (root.empty()) root = platform::TempDir();
#ifdef _WIN32
    // Under Wine the build's Linux path is reached through drive Z:.
    if (root[0] == '/') root = "Z:" + root;
#endif
    root = base::CleanPath(root);
    (void)platform::MkdirAll(root);
    if (auto d = platform::MkdirTemp(root, "sync-engine-*")) path_ = base::CleanPath(*d);
  }
  ~ScratchDir() {
    if (!path_.empty()) (void)platform::RemoveAll(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of a "/"-separated relative name inside the folder.
  std::string Sub(std::string_view rel) const {
    return base::JoinPath(path_, base::FromSlash(rel));
  }
  // Writes a file (creating its folders) and sets its modification time when mtime > 0.
  std::string Write(std::string_view rel, std::string_view data, std::int64_t mtime = 0) const {
    std::string p = Sub(rel);
    (void)platform::MkdirAll(base::DirPath(p));
    (void)platform::WriteFile(p, data);
    if (mtime > 0) (void)platform::SetFileTimes(p, mtime);
    return p;
  }
  std::string Mkdir(std::string_view rel) const {
    std::string p = Sub(rel);
    (void)platform::MkdirAll(p);
    return p;
  }

 private:
  std::string path_;
};

class TestPauseController : public PauseController {
 public:
  explicit TestPauseController(bool paused = false) : paused_(paused) {}

  bool IsPaused() override {
    std::lock_guard lock(mu_);
    ++isPausedCalls_;
    return paused_ || pausedAfterWait_;
  }

  base::Status WaitIfPaused(const base::Context& ctx) override {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waitCalls_;
    if (!paused_) return base::Ok();
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !paused_ || ctx.Done(); });
    --waiting_;
    cv_.notify_all();
    if (paused_) return base::Fail(*ctx.Err());
    return base::Ok();
  }

  void SetPaused(bool p) {
    std::lock_guard lock(mu_);
    paused_ = p;
    cv_.notify_all();
  }
  // IsPaused answers true even though WaitIfPaused does not block (a pause that began between
  // the two calls).
  void SetPausedAfterWait(bool p) {
    std::lock_guard lock(mu_);
    pausedAfterWait_ = p;
  }
  // Blocks until n callers wait in WaitIfPaused (10 s real-time bound).
  bool WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }
  int waitCalls() {
    std::lock_guard lock(mu_);
    return waitCalls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_;
  bool pausedAfterWait_ = false;
  int waiting_ = 0;
  int waitCalls_ = 0;
  int isPausedCalls_ = 0;
};

// An in-memory store of file states and scan entries. Calls can be made to fail by number, and
// it records when two calls overlapped (callers are expected to serialise through storeMu).
class FakeStore : public state::Store {
 public:
  std::map<std::string, state::FileState> states;
  std::map<std::string, state::ScanEntry> scans;
  // Every file-state write and delete, in order: "upsert <path> <status>", "delete <path>".
  std::vector<std::string> log;
  // The n-th (1-based) upsert or delete of a file state fails with this error.
  int failUpsertAt = 0;
  int failDeleteAt = 0;
  int failScanUpsertAt = 0;
  std::optional<base::Error> failWith;
  // Yields inside each file-state write, to widen overlaps in concurrency tests.
  int writeYields = 0;
  std::atomic<bool> overlapped{false};

  base::Status UpsertFileState(const base::Context&, const state::FileState& f) override {
    Enter enter(*this);
    if (++upserts_ == failUpsertAt) return base::Fail(failure());
    for (int i = 0; i < writeYields; ++i) std::this_thread::yield();
    std::lock_guard lock(mu_);
    states[f.LocalPath] = f;
    log.push_back("upsert " + f.LocalPath + " " + f.Status);
    return base::Ok();
  }
  base::Status DeleteFileState(const base::Context&, const std::string& p) override {
    Enter enter(*this);
    if (++deletes_ == failDeleteAt) return base::Fail(failure());
    std::lock_guard lock(mu_);
    states.erase(p);
    scans.erase(p);
    log.push_back("delete " + p);
    return base::Ok();
  }
  base::Result<state::FileState> GetFileState(const base::Context&, const std::string& p) override {
    std::lock_guard lock(mu_);
    auto it = states.find(p);
    if (it == states.end()) return base::Fail(state::ErrNoFileStateStored());
    return it->second;
  }
  base::Status UpsertScanEntry(const base::Context&, const state::ScanEntry& e) override {
    std::lock_guard lock(mu_);
    ++scanUpserts_;
    if (scanUpserts_ == failScanUpsertAt) return base::Fail(failure());
    scans[e.LocalPath] = e;
    return base::Ok();
  }
  base::Result<state::ScanEntry> GetScanEntry(const base::Context&, const std::string& p) override {
    std::lock_guard lock(mu_);
    auto it = scans.find(p);
    if (it == scans.end()) return base::Fail(state::ErrNoScanEntryStored());
    return it->second;
  }
  base::Result<std::vector<state::FileState>> ListFileStates(const base::Context&,
                                                             const std::string&) override {
    std::lock_guard lock(mu_);
    std::vector<state::FileState> out;
    for (auto& [k, v] : states) out.push_back(v);
    return out;
  }

  // Not used by the engine parts under test.
  base::Status ClearTokens(const base::Context&) override { return unused(); }
  base::Result<state::LocalOperation> EnqueueLocalOperation(const base::Context&,
                                                            const state::LocalOperation&) override {
    return base::Fail(base::Error::New("unused"));
  }
  base::Result<std::vector<state::LocalOperation>> ListLocalOperations(
      const base::Context&, const std::string&, const std::vector<std::string>&, int) override {
    return std::vector<state::LocalOperation>{};
  }
  base::Result<state::ManifestState> LoadManifestState(const base::Context&, const std::string&,
                                                       const std::string&) override {
    return base::Fail(state::ErrNoManifestStateStored());
  }
  base::Result<state::SettingsState> LoadSettings(const base::Context&) override {
    return state::SettingsState{};
  }
  base::Result<state::TokenState> LoadTokens(const base::Context&) override {
    return base::Fail(state::ErrNoTokensStored());
  }
  base::Result<std::int64_t> MarkLocalOperationsComplete(const base::Context&,
                                                         const std::string&) override {
    return 0;
  }
  base::Result<std::int64_t> MarkLocalOperationsCompleteByID(
      const base::Context&, const std::vector<std::int64_t>&) override {
    return 0;
  }
  base::Result<std::int64_t> MarkLocalOperationsRetry(const base::Context&, const std::string&,
                                                      const std::string&) override {
    return 0;
  }
  base::Result<std::int64_t> MarkLocalOperationsRunning(const base::Context&,
                                                        const std::string&) override {
    return 0;
  }
  base::Status SaveManifestState(const base::Context&, const state::ManifestState&) override {
    return unused();
  }
  base::Status SaveSettings(const base::Context&, const state::SettingsState&) override {
    return unused();
  }
  base::Status SaveTokens(const base::Context&, const state::TokenState&) override {
    return unused();
  }

  base::Error failure() const { return failWith.value_or(base::Error::New("store write failed")); }

 private:
  // Marks a file-state call as running; a second one at the same time is an overlap.
  struct Enter {
    explicit Enter(FakeStore& s) : s_(s) {
      if (s_.inside_.fetch_add(1) != 0) s_.overlapped = true;
    }
    ~Enter() { s_.inside_.fetch_sub(1); }
    FakeStore& s_;
  };
  static base::Status unused() { return base::Fail(base::Error::New("unused")); }
  std::mutex mu_;
  std::atomic<int> inside_{0};
  std::atomic<int> upserts_{0};
  std::atomic<int> deletes_{0};
  int scanUpserts_ = 0;
};

}  // namespace brindlecove::sync::testing
