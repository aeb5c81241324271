/*
 * Builds and drives a complete sync world for tests. The constructor makes a scratch folder with
 * "local" and "state" subfolders, opens the switchable SQLite store, and starts the fake service
 * with authentication off. It then points an HTTP lister, file operator, uploader and downloader
 * at the service's URL with one token and hands them to an Engine. Setup stops at the first
 * failure and leaves the reason in setupError_, so later members may be null. Helpers then edit
 * either side, seed store history, and read back the views a pass builds, while Contents and
 * LostContent compare where each hash lives before and after a step.
 */
#include "internal/sync/testworld/world.hpp"

#include <algorithm>

#include "internal/base/path.hpp"
#include "internal/download/downloader.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/fingerprint.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/path_rules.hpp"
#include "internal/sync/remote_test_support.hpp"
#include "internal/upload/manager.hpp"
#include "internal/upload/tus.hpp"

namespace brindlecove::sync::testworld {

namespace {

// The one token handed to the token fixture, to the lister's List call and to RunWithOptions.
constexpr const char* kToken = "tok-1";

// Every file below dir as (rel, native path).
void walk(const std::string& dir, const std::string& rel,
          std::vector<std::pair<std::string, std::string>>* out) {
  // A folder that cannot be listed is skipped silently. rel always uses "/" whatever the platform,
  // so "a" holding "b.txt" yields ("a/b.txt", native path).
  auto entries = platform::ListDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = base::JoinPath(dir, e.name);
    std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.info.isDir) {
      walk(path, r, out);
    } else {
      out->emplace_back(r, path);
    }
  }
}

}  // namespace

// Each setup step needs the one before it, so an early return leaves the later pointers null and
// only SetupError() may be trusted.
World::World(std::string remoteRoot) : remoteRoot_(canonicalRemotePath(remoteRoot)) {
  scratch_ = std::make_unique<Scratch>();
  if (scratch_->path().empty()) {
    setupError_ = "no scratch folder";
    return;
  }
  // The local tree and the database folder are siblings, so walking the local root never meets
  // client.db.
  localRoot_ = scratch_->Mkdir("local");
  std::string stateDir = scratch_->Mkdir("state");
  store_ = OpenStore(stateDir, &setupError_);
  if (!store_) return;

  service_ = std::make_unique<fakeservice::FakeService>();
  if (auto st = service_->Start(); !st) {
    setupError_ = "start fake service: " + st.error().Text();
    return;
  }
  // Authentication is switched off in the model, so requests carrying the fixture's token are not
  // refused for it.
  service_->WithState([](fakeservice::Model& m) { m.auth.required = false; });
  // The client's capabilities are decoded from the service's own default config, so both sides
  // start in agreement until a test edits Capabilities.
  auto cfg = config::DecodeConfig(fakeservice::DefaultConfig());
  if (!cfg) {
    setupError_ = "decode capabilities: " + cfg.error().Text();
    return;
  }
  Capabilities = *cfg;

  // tokens_ keeps the fixture as shared_ptr<void>, so its manager and store live as long as the
  // world without naming its type here.
  auto tokens = std::make_shared<testing_support::TokenFixture>(kToken);
  tokens_ = tokens;
  fileOps_ = std::make_shared<HTTPFileOperator>();
  fileOps_->BaseURL = service_->BaseURL();
  fileOps_->TokenManager = tokens->manager;
  lister_ = std::make_shared<HTTPLister>();
  lister_->BaseURL = service_->BaseURL();
  lister_->TokenManager = tokens->manager;
  // The lister's Store is the token fixture's store, separate from store_, which the engine uses.
  lister_->Store = tokens->store;
  lister_->LocalRoot = localRoot_;
  lister_->PreferRecursive = true;

  auto tus = std::make_shared<upload::TUSUploader>();
  tus->BaseURL = service_->BaseURL();
  tus->TokenManager = tokens->manager;
  auto uploader = std::make_shared<upload::Manager>();
  uploader->TUS = tus;
  auto downloader = std::make_shared<download::HTTPDownloader>();
  downloader->BaseURL = service_->BaseURL();
  downloader->TokenManager = tokens->manager;

  // The engine shares store_ with the world, so states seeded by Track or QueueDelete are what a
  // pass reads, and switches set on store() affect passes.
  engine_ = std::make_shared<Engine>();
  engine_->Store = store_;
  engine_->Lister = lister_;
  engine_->Uploader = uploader;
  engine_->Downloader = downloader;
  engine_->FileOperator = fileOps_;
}

// Stops the service only if it was created. Members are then destroyed in reverse declaration
// order, so the world's references to the engine and store_ go before scratch_ removes the folder.
World::~World() {
  if (service_) service_->Stop();
}

// ---- local side -------------------------------------------------------------------------

std::string World::LocalPath(std::string_view rel) const {
  return base::JoinPath(localRoot_, base::FromSlash(rel));
}

// Creates missing parents and writes the content, ignoring errors. Only a positive mtime is
// applied, so 0 keeps the time the write left.
void World::WriteLocal(std::string_view rel, std::string_view content, std::int64_t mtime) {
  std::string p = LocalPath(rel);
  (void)platform::MkdirAll(base::DirPath(p));
  (void)platform::WriteFile(p, content);
  if (mtime > 0) (void)platform::SetFileTimes(p, mtime);
}

// Removes a file or a whole tree; a missing path and any error are ignored.
void World::RemoveLocal(std::string_view rel) { (void)platform::RemoveAll(LocalPath(rel)); }

// The target's parent is created first so a move into a new folder works; errors are ignored.
void World::MoveLocal(std::string_view from, std::string_view to) {
  std::string target = LocalPath(to);
  (void)platform::MkdirAll(base::DirPath(target));
  (void)platform::Rename(LocalPath(from), target);
}

// Gives nullopt for a missing or unreadable file, while an empty file gives an engaged empty
// string.
std::optional<std::string> World::ReadLocal(std::string_view rel) const {
  auto data = platform::ReadFile(LocalPath(rel));
  if (!data) return std::nullopt;
  return *data;
}

// ---- cloud side -------------------------------------------------------------------------

std::string World::CloudPath(std::string_view rel) const {
  // Joins rel onto the canonical remote root with buildRemotePath.
  return buildRemotePath(remoteRoot_, rel);
}

void World::PutCloud(std::string_view rel, std::string_view content, std::int64_t mtime) {
  std::string p = CloudPath(rel);
  // Edits the service's model directly inside WithState rather than sending a request; the model's
  // own result is ignored.
  service_->WithState([&](fakeservice::Model& m) { (void)m.AddFile(p, std::string(content), mtime); });
}

void World::PutCloudFolder(std::string_view rel) {
  std::string p = CloudPath(rel);
  service_->WithState([&](fakeservice::Model& m) { (void)m.AddFolder(p); });
}

void World::RemoveCloud(std::string_view rel) {
  std::string p = CloudPath(rel);
  service_->WithState([&](fakeservice::Model& m) { (void)m.RemoveEntry(p); });
}

std::optional<std::string> World::ReadCloud(std::string_view rel) const {
  std::string p = CloudPath(rel);
  // A folder at the path counts as absent, just like a missing entry.
  return service_->WithState([&](fakeservice::Model& m) -> std::optional<std::string> {
    const fakeservice::Entry* e = m.FindByPath(p);
    if (!e || e->isDir) return std::nullopt;
    return e->content;
  });
}

bool World::CloudHasFolder(std::string_view rel) const {
  std::string p = CloudPath(rel);
  return service_->WithState([&](fakeservice::Model& m) {
    const fakeservice::Entry* e = m.FindByPath(p);
    return e && e->isDir;
  });
}

// Drops GET, HEAD and OPTIONS and keeps the rest as "METHOD path"; a PUT to "/x" gives "PUT /x".
std::vector<std::string> World::ChangingRequests() const {
  std::vector<std::string> out;
  for (const auto& r : service_->Requests()) {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") continue;
    out.push_back(r.method + " " + r.path);
  }
  return out;
}

// ---- history ----------------------------------------------------------------------------

state::FileState World::Track(std::string_view rel) {
  // Local stat values come first. Cloud values fill Size and MTimeUnix only where the local side
  // left 0, so a cloud-only file of size 5 gets Size 5 and the cloud mtime.
  state::FileState st;
  st.LocalPath = LocalPath(rel);
  st.RemotePath = CloudPath(rel);
  if (auto info = platform::Stat(st.LocalPath)) {
    st.Size = info->size;
    st.MTimeUnix = info->mtimeUnix;
  }
  service_->WithState([&](fakeservice::Model& m) {
    if (const fakeservice::Entry* e = m.FindByPath(st.RemotePath)) {
      st.RemoteID = e->id;
      st.RemoteHash = e->sha256;
      st.RemoteETag = e->metadataEtag;
      if (st.Size == 0) st.Size = e->size;
      if (st.MTimeUnix == 0) st.MTimeUnix = e->mtime;
    }
  });
  st.Fingerprint = Fingerprint(st.Size, st.MTimeUnix);
  // LastSyncUnix comes from the world's Now, not from the wall clock.
  st.LastSyncUnix = std::chrono::duration_cast<std::chrono::seconds>(Now.time_since_epoch()).count();
  st.Status = std::string(state::StatusClean);
  (void)store_->UpsertFileState(Ctx, st);
  (void)store_->UpsertScanEntry(
      Ctx, state::ScanEntry{st.LocalPath, st.Size, st.MTimeUnix, st.Fingerprint, st.LastSyncUnix});
  // Both store writes ignore errors, so with failUpsertFileState set the state is returned but
  // never stored.
  return st;
}

// Queues a "delete" for rel's local path with the given attempts and last error. Returns the new
// ID, or 0 when enqueueing fails.
std::int64_t World::QueueDelete(std::string_view rel, std::int64_t attempts, std::string lastError) {
  state::LocalOperation op;
  op.LocalRoot = localRoot_;
  op.Path = LocalPath(rel);
  op.Operation = "delete";
  op.Attempts = attempts;
  op.LastError = std::move(lastError);
  auto r = store_->EnqueueLocalOperation(Ctx, op);
  return r ? r->ID : 0;
}

// For a folder, every file below it is collected with its rel. Anything else, even a missing path,
// is taken as the single rel.
std::int64_t World::UserDeletes(std::string_view rel) {
  std::vector<std::pair<std::string, std::string>> files;
  std::string path = LocalPath(rel);
  if (auto info = platform::Stat(path); info && info->isDir) {
    walk(path, std::string(rel), &files);
  } else {
    files.emplace_back(std::string(rel), path);
  }
  for (const auto& [r, p] : files) {
    // Allows this content to vanish from "local:<rel>"; a file that cannot be read adds nothing.
    if (auto data = platform::ReadFile(p)) {
      allowedGone_.emplace("local:" + r, fakeservice::Sha256Hex(*data));
    }
    // The cloud copy is excused only when a stored state has a RemoteHash. It is keyed by that
    // state's RemotePath, the same "cloud:" form Contents uses.
    if (auto st = store_->GetFileState(Ctx, p); st && !st->RemoteHash.empty()) {
      allowedGone_.emplace("cloud:" + st->RemotePath, st->RemoteHash);
    }
  }
  // Removal comes after the hashes are read, because reading afterwards would find nothing.
  RemoveLocal(rel);
  return QueueDelete(rel);
}

// ---- views ------------------------------------------------------------------------------

std::vector<LocalFile> World::Scan() {
  // A scan error gives an empty list, the same as an empty tree.
  return ScanLocalWithProgress(localRoot_, {}).value_or(std::vector<LocalFile>{});
}

RemoteEntryMap World::Listing() {
  RemoteEntryMap out;
  // A listing error gives an empty map. Entries are keyed by canonical path, blank keys are
  // dropped, and a later duplicate replaces an earlier one.
  auto entries = lister_->List(Ctx, kToken, remoteRoot_);
  if (!entries) return out;
  for (auto& e : *entries) {
    std::string key = canonicalRemotePath(e.Path);
    if (!key.empty()) out.insert_or_assign(key, e);
  }
  return out;
}

std::vector<state::FileState> World::States() {
  return store_->ListFileStates(Ctx, localRoot_).value_or(std::vector<state::FileState>{});
}

std::vector<state::LocalOperation> World::PendingOperations() {
  // Only queued, running and retrying operations are returned; a store error gives an empty list.
  return store_
      ->ListLocalOperations(Ctx, localRoot_,
                            {std::string(state::LocalOperationQueued),
                             std::string(state::LocalOperationRunning),
                             std::string(state::LocalOperationRetrying)},
                            0)
      .value_or(std::vector<state::LocalOperation>{});
}

DeleteScope World::Scope(std::string_view mode) const {
  DeleteScope s;
  s.LocalRoot = localRoot_;
  s.RemoteRoot = remoteRoot_;
  s.Mode = SyncMode(mode);
  // Points at the world's member, so the scope sees later edits to Capabilities and must not
  // outlive the world.
  s.Capabilities = &Capabilities;
  return s;
}

// ---- content conservation ---------------------------------------------------------------

ContentSnapshot World::Contents() const {
  // Each hash maps to every location holding it, so equal content in two places shares one entry.
  // Cloud folders are skipped, and cloud files use the model's stored sha256.
  ContentSnapshot snap;
  std::vector<std::pair<std::string, std::string>> files;
  walk(localRoot_, "", &files);
  for (const auto& [rel, path] : files) {
    if (auto data = platform::ReadFile(path)) {
      snap.Where[fakeservice::Sha256Hex(*data)].insert("local:" + rel);
    }
  }
  service_->WithState([&](fakeservice::Model& m) {
    for (const auto& [p, e] : m.entries) {
      if (!e.isDir) snap.Where[e.sha256].insert("cloud:" + p);
    }
  });
  return snap;
}

// A hash is lost only when it exists nowhere now, so a move from local:a to local:b loses nothing.
// A vanished hash is excused only if UserDeletes recorded every one of its earlier locations with
// that hash.
std::vector<std::string> World::LostContent(const ContentSnapshot& before) const {
  ContentSnapshot now = Contents();
  std::vector<std::string> lost;
  for (const auto& [hash, where] : before.Where) {
    if (now.Where.contains(hash)) continue;
    bool asked = std::all_of(where.begin(), where.end(), [&](const std::string& loc) {
      return allowedGone_.contains({loc, hash});
    });
    if (asked) continue;
    // The text is the hash's first 12 characters followed by each earlier location.
    std::string text = hash.substr(0, 12) + " at";
    for (const auto& loc : where) text += " " + loc;
    lost.push_back(text);
  }
  return lost;
}

World::PassRunner World::EngineRunner() {
  // Captures nothing and reads the world at call time, so Capabilities edited before RunPass take
  // effect.
  return [](World& w, const RunOptions& opts) {
    return w.engine().RunWithOptions(w.Ctx, w.LocalRoot(), w.RemoteRoot(), kToken, w.Capabilities,
                                     opts);
  };
}

RunResult World::RunPass(const RunOptions& opts) {
  // Without a runner the result carries an empty report and this error.
  if (!Runner) return RunResult{SyncReport{}, base::Fail("no pass runner set")};
  return Runner(*this, opts);
}

}  // namespace brindlecove::sync::testworld
