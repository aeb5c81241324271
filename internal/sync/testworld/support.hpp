// Test support for the pass's support steps that runs on every build: a scratch folder, a real
// SQLite store in it (optionally failing chosen calls) and a scripted file operator that records
// every request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/path.hpp"
#include "internal/platform/env.hpp"
#include "internal/platform/fs.hpp"
#include "internal/state/sqlite.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/remote_entry.hpp"

namespace brindlecove::sync::testworld {

// A fresh folder under BC_TEST_TMPDIR, removed at the end.
class Scratch {
 public:
  // Takes the root from BC_TEST_TMPDIR, or the platform temp folder when that is empty, and
  // creates a uniquely named "pass-support-*" folder below it. If that creation fails, path_ stays
  // empty, which World checks through path().
  Scratch() {
    std::string root = platform::Getenv("BC_TEST_TMPDIR");
    if (root.empty()) root = platform::TempDir();
#ifdef _WIN32
    // Under Wine the build's Linux path is reached through drive Z:.
    if (!root.empty() && root[0] == '/') root = "Z:" + root;
#endif
    root = base::CleanPath(root);
    (void)platform::MkdirAll(root);
    // The created name is cleaned as well, so path_ and every path built from it share the cleaned
    // form.
    if (auto d = platform::MkdirTemp(root, "pass-support-*")) path_ = base::CleanPath(*d);
  }
  ~Scratch() {
    // Removes the folder only if one was made; a removal error is ignored and the folder stays.
    if (!path_.empty()) (void)platform::RemoveAll(path_);
  }
  // Copying is deleted because two copies would each remove the same folder in their destructors.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  // The native path of a "/"-separated name inside the folder.
  std::string Sub(std::string_view rel) const { return base::JoinPath(path_, base::FromSlash(rel)); }
  // Creates missing parents and writes the data, discarding every platform error, so a failed
  // write still returns the path. File times are set only for a positive mtime, so the default 0
  // keeps the time the write left.
  std::string Write(std::string_view rel, std::string_view data, std::int64_t mtime = 0) const {
    std::string p = Sub(rel);
    (void)platform::MkdirAll(base::DirPath(p));
    (void)platform::WriteFile(p, data);
    if (mtime > 0) (void)platform::SetFileTimes(p, mtime);
    return p;
  }
  // Creates the folder and any missing parents, ignoring errors, and returns its native path.
  std::string Mkdir(std::string_view rel) const {
    std::string p = Sub(rel);
    (void)platform::MkdirAll(p);
    return p;
  }

 private:
  // Empty when MkdirTemp failed; Sub, Write and Mkdir then build on an empty base.
  std::string path_;
};

// The real store with switches that make chosen calls fail (the rest goes through).
class SwitchableStore : public state::Store {
 public:
  // Takes sole ownership of the real store. Every override either forwards to it or, when its
  // switch is set, returns the injected error without calling it.
  explicit SwitchableStore(std::unique_ptr<state::SQLiteStore> real) : real_(std::move(real)) {}

  // The switches are plain public fields read on each call, so a test can flip them between steps.
  bool failUpsertFileState = false;
  bool failDeleteFileState = false;
  bool failMarkComplete = false;
  bool failListOperations = false;
  // Counts every MarkLocalOperationsCompleteByID call, including ones failed by failMarkComplete,
  // because the count rises before the switch is checked.
  std::int64_t markCompleteCalls = 0;

  // Returns the same static error object on every call, and each injected failure is built from it
  // with base::Fail.
  static const base::Error& Injected() {
    static const base::Error e = base::Error::New("injected store failure");
    return e;
  }
  // Direct access to the underlying store, bypassing the switches and the counter.
  state::SQLiteStore& real() { return *real_; }

  base::Status ClearTokens(const base::Context& c) override { return real_->ClearTokens(c); }
  base::Status DeleteFileState(const base::Context& c, const std::string& p) override {
    // With the switch set, the stored state is left as it was and the injected error is returned.
    if (failDeleteFileState) return base::Fail(Injected());
    return real_->DeleteFileState(c, p);
  }
  base::Result<state::LocalOperation> EnqueueLocalOperation(const base::Context& c,
                                                            const state::LocalOperation& op) override {
    return real_->EnqueueLocalOperation(c, op);
  }
  base::Result<state::FileState> GetFileState(const base::Context& c, const std::string& p) override {
    return real_->GetFileState(c, p);
  }
  base::Result<state::ScanEntry> GetScanEntry(const base::Context& c, const std::string& p) override {
    return real_->GetScanEntry(c, p);
  }
  base::Result<std::vector<state::FileState>> ListFileStates(const base::Context& c,
                                                             const std::string& r) override {
    return real_->ListFileStates(c, r);
  }
  base::Result<std::vector<state::LocalOperation>> ListLocalOperations(
      const base::Context& c, const std::string& r, const std::vector<std::string>& s,
      int limit) override {
    // The switch is checked first, so the statuses and limit are never looked at when it is set.
    if (failListOperations) return base::Fail(Injected());
    return real_->ListLocalOperations(c, r, s, limit);
  }
  base::Result<state::ManifestState> LoadManifestState(const base::Context& c, const std::string& l,
                                                       const std::string& r) override {
    return real_->LoadManifestState(c, l, r);
  }
  base::Result<state::SettingsState> LoadSettings(const base::Context& c) override {
    return real_->LoadSettings(c);
  }
  base::Result<state::TokenState> LoadTokens(const base::Context& c) override {
    return real_->LoadTokens(c);
  }
  base::Result<std::int64_t> MarkLocalOperationsComplete(const base::Context& c,
                                                         const std::string& r) override {
    return real_->MarkLocalOperationsComplete(c, r);
  }
  base::Result<std::int64_t> MarkLocalOperationsCompleteByID(
      const base::Context& c, const std::vector<std::int64_t>& ids) override {
    ++markCompleteCalls;
    if (failMarkComplete) return base::Fail(Injected());
    return real_->MarkLocalOperationsCompleteByID(c, ids);
  }
  base::Result<std::int64_t> MarkLocalOperationsRetry(const base::Context& c, const std::string& r,
                                                      const std::string& e) override {
    return real_->MarkLocalOperationsRetry(c, r, e);
  }
  base::Result<std::int64_t> MarkLocalOperationsRunning(const base::Context& c,
                                                        const std::string& r) override {
    return real_->MarkLocalOperationsRunning(c, r);
  }
  base::Status SaveManifestState(const base::Context& c, const state::ManifestState& m) override {
    return real_->SaveManifestState(c, m);
  }
  base::Status SaveSettings(const base::Context& c, const state::SettingsState& s) override {
    return real_->SaveSettings(c, s);
  }
  base::Status SaveTokens(const base::Context& c, const state::TokenState& t) override {
    return real_->SaveTokens(c, t);
  }
  base::Status UpsertFileState(const base::Context& c, const state::FileState& f) override {
    // Only file-state upserts are affected; UpsertScanEntry always forwards.
    if (failUpsertFileState) return base::Fail(Injected());
    return real_->UpsertFileState(c, f);
  }
  base::Status UpsertScanEntry(const base::Context& c, const state::ScanEntry& e) override {
    return real_->UpsertScanEntry(c, e);
  }

 private:
  std::unique_ptr<state::SQLiteStore> real_;
};

// Opens a store at dir/client.db; nullptr (with the reason in *err) when that fails.
inline std::shared_ptr<SwitchableStore> OpenStore(const std::string& dir, std::string* err) {
  // The database file name is fixed, so two stores need different dirs.
  auto s = state::NewSQLiteStore(base::JoinPath(dir, "client.db"));
  if (!s) {
    // err may be null, and then only the nullptr return reports the failure. On success *err is
    // left unchanged.
    if (err) *err = s.error().Text();
    return nullptr;
  }
  return std::make_shared<SwitchableStore>(std::move(*s));
}

// A file operator that answers from a script and records every request. Folder operations are
// offered unless disabled.
class ScriptedFileOperator : public FileOperator, public FolderOperator {
 public:
  // One recorded request. Fields a kind does not carry stay empty, so a create-folder call has no
  // RemoteID, ToPath or IfMatch.
  struct Call {
    std::string Kind;  // "delete", "move", "create-folder", "delete-folder"
    std::string RemoteID, Path, ToPath, IfMatch, ClientOperationID;
  };

  // Failures by path (the FromPath of a move).
  std::map<std::string, base::Error> failures;
  // The entry a move returns; by default the listed values at the new path.
  std::function<RemoteEntry(const MoveRequest&)> moveReply;

  base::Status Delete(const base::Context&, const DeleteRequest& req) override {
    // Records before answering, so a scripted failure still appears in calls().
    record({"delete", req.RemoteID, req.Path, "", req.IfMatch, req.ClientOperationID});
    return answer(req.Path);
  }
  base::Result<RemoteEntry> Move(const base::Context&, const MoveRequest& req) override {
    record({"move", req.RemoteID, req.FromPath, req.ToPath, req.IfMatch, req.ClientOperationID});
    // A failure keyed by the move's FromPath is returned before moveReply is consulted.
    if (auto st = answer(req.FromPath); !st) return base::Fail(st.error());
    if (moveReply) return moveReply(req);
    // Default reply: only Path and RemoteID are set, and every other field keeps its default.
    RemoteEntry e;
    e.Path = req.ToPath;
    e.RemoteID = req.RemoteID;
    return e;
  }
  base::Result<RemoteEntry> CreateFolder(const base::Context&, const CreateFolderRequest& req) override {
    record({"create-folder", "", req.Path, "", "", req.ClientOperationID});
    // The failure lookup uses the new folder's path.
    if (auto st = answer(req.Path); !st) return base::Fail(st.error());
    RemoteEntry e;
    e.Path = req.Path;
    e.IsDir = true;
    return e;
  }
  base::Status DeleteFolder(const base::Context&, const DeleteFolderRequest& req) override {
    record({"delete-folder", req.RemoteID, req.Path, "", req.IfMatch, req.ClientOperationID});
    return answer(req.Path);
  }

  // Returns a copy made under the lock, so a caller can iterate it while other calls keep
  // recording.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The paths of the calls of one kind, in order.
  std::vector<std::string> paths(std::string_view kind) const {
    std::vector<std::string> out;
    // After Delete("a"), Move("b" to "c") and Delete("d"), paths("delete") gives {"a", "d"}.
    // paths("move") gives {"b"}, because a move stores its FromPath in Path.
    for (const auto& c : calls()) {
      if (c.Kind == kind) out.push_back(c.Path);
    }
    return out;
  }

 private:
  void record(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  // A path absent from failures succeeds; a listed path fails with its stored error on every call.
  base::Status answer(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = failures.find(path);
    if (it == failures.end()) return base::Ok();
    return base::Fail(it->second);
  }
  // mutable so the const calls() can lock it.
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Only file operations (no folder operations).
class FileOnlyOperator : public FileOperator {
 public:
  // The paths of deletes in call order.
  std::vector<std::string> deleted;
  // Every delete succeeds and only its path is kept.
  base::Status Delete(const base::Context&, const DeleteRequest& req) override {
    deleted.push_back(req.Path);
    return base::Ok();
  }
  // Every move fails. With no FolderOperator base, this operator offers no folder operations.
  base::Result<RemoteEntry> Move(const base::Context&, const MoveRequest&) override {
    return base::Fail("moves are not scripted");
  }
};

}  // namespace brindlecove::sync::testworld
