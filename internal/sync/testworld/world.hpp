// A whole sync world for tests (host only): a local folder tree in a scratch folder, the fake
// service in process with its own tree, the real store with file states and queued operations,
// and an Engine wired to all of them. A test arranges the world, runs pass steps (or, through
// Runner, whole passes) and then checks the world, above all that no content was lost:
// every content hash that existed before still exists somewhere, unless a user delete asked for
// exactly that file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/engine_types.hpp"
#include "internal/sync/http_file_ops.hpp"
#include "internal/sync/http_lister.hpp"
#include "internal/sync/moves.hpp"
#include "internal/sync/queued_deletes.hpp"
#include "internal/sync/scan.hpp"
#include "internal/sync/testworld/support.hpp"
#include "internal/sync/transfers.hpp"
#include "testing/fakeservice/fake_service.hpp"

namespace brindlecove::sync::testworld {

// Where each content hash lives: hash -> {"local:<rel>" or "cloud:<path>"}.
struct ContentSnapshot {
  std::map<std::string, std::set<std::string>> Where;
};

class World {
 public:
  static constexpr std::int64_t kMTime = 1700000000;

  // Under remote root "/" the root-segment rules of a whole-tolmer sync apply: a tree with one
  // dominant top-level folder is taken as that folder's sync.
  explicit World(std::string remoteRoot = "/");
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Empty when the world is usable; else why it is not (assert on it first).
  const std::string& SetupError() const { return setupError_; }

  const std::string& LocalRoot() const { return localRoot_; }
  const std::string& RemoteRoot() const { return remoteRoot_; }
  fakeservice::FakeService& Service() { return *service_; }
  Engine& engine() { return *engine_; }
  SwitchableStore& store() { return *store_; }
  HTTPFileOperator& fileOperator() { return *fileOps_; }

  // The client's copy of the service's capability record (the service's default); tests change
  // it to turn features off on the client side.
  config::Config Capabilities;
  const base::Context Ctx = base::Context::Background();
  PassTime Now = PassTime(std::chrono::seconds(1760000000));

  // ---- local side (rel: "/"-separated below the local root) ----
  std::string LocalPath(std::string_view rel) const;
  void WriteLocal(std::string_view rel, std::string_view content, std::int64_t mtime = kMTime);
  void RemoveLocal(std::string_view rel);  // a file or a whole folder
  void MoveLocal(std::string_view from, std::string_view to);
  std::optional<std::string> ReadLocal(std::string_view rel) const;

  // ---- cloud side (rel below the remote root) ----
  std::string CloudPath(std::string_view rel) const;
  // Creates or replaces the file (a replacement gets a new ETag and hash).
  void PutCloud(std::string_view rel, std::string_view content, std::int64_t mtime = kMTime);
  void PutCloudFolder(std::string_view rel);
  void RemoveCloud(std::string_view rel);
  std::optional<std::string> ReadCloud(std::string_view rel) const;
  bool CloudHasFolder(std::string_view rel) const;
  // The file-changing requests the service received (moves, deletes, uploads, folder changes).
  std::vector<std::string> ChangingRequests() const;

  // ---- history ----
  // A "clean" state (and scan entry) for a file present on both sides, as a finished pass
  // leaves it.
  state::FileState Track(std::string_view rel);
  std::int64_t QueueDelete(std::string_view rel, std::int64_t attempts = 0,
                           std::string lastError = "");
  // The user deletes a local file or folder: the local copy goes, the watcher queues the delete,
  // and the world notes which content the user asked to delete (the local copies and the cloud
  // versions this client tracked for them).
  std::int64_t UserDeletes(std::string_view rel);

  // ---- the views a pass builds ----
  std::vector<LocalFile> Scan();
  RemoteEntryMap Listing();
  std::vector<state::FileState> States();
  std::vector<state::LocalOperation> PendingOperations();
  DeleteScope Scope(std::string_view mode = SyncModeTwoWay) const;

  // ---- content conservation ----
  ContentSnapshot Contents() const;
  // Every hash of before that is gone now although no user delete asked for all of its copies,
  // as "hash at loc, loc".
  std::vector<std::string> LostContent(const ContentSnapshot& before) const;

  // ---- whole passes ----
  using PassRunner = std::function<RunResult(World&, const RunOptions&)>;
  // Set by the pass tests (e.g. to call engine().RunWithOptions with LocalRoot, RemoteRoot and
  // Capabilities); empty: RunPass fails.
  PassRunner Runner;
  RunResult RunPass(const RunOptions& opts);
  // A runner that calls engine().RunWithOptions with the world's roots, token and capabilities.
  static PassRunner EngineRunner();

 private:
  std::string setupError_;
  std::unique_ptr<Scratch> scratch_;
  std::string localRoot_;
  std::string remoteRoot_;
  std::unique_ptr<fakeservice::FakeService> service_;
  std::shared_ptr<SwitchableStore> store_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<HTTPFileOperator> fileOps_;
  std::shared_ptr<HTTPLister> lister_;
  std::shared_ptr<void> tokens_;  // keeps the token store alive
  std::set<std::pair<std::string, std::string>> allowedGone_;  // (location, hash)
};

}  // namespace brindlecove::sync::testworld
