// Test support for the service-facing sync code: an in-memory Store holding tokens, manifest
// states and file states, with counters and injectable failures.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/auth/manager.hpp"
#include "internal/state/state.hpp"

namespace brindlecove::sync::testing_support {

class MemoryStore : public state::Store {
 public:
  std::optional<state::TokenState> tokens;
  std::map<std::pair<std::string, std::string>, state::ManifestState> manifests;
  std::vector<state::FileState> files;  // returned in this order
  std::optional<base::Error> loadManifestError;
  std::optional<base::Error> listFilesError;
  std::optional<base::Error> saveManifestError;
  int manifestSaves = 0;
  int manifestLoads = 0;

  base::Result<state::ManifestState> LoadManifestState(const base::Context& ctx, const std::string& localRoot,
                                                       const std::string& remoteRoot) override {
    if (auto st = ctx.Check(); !st) return base::Fail(st.error());
    std::lock_guard lock(mu_);
    ++manifestLoads;
    if (loadManifestError) return base::Fail(*loadManifestError);
    auto it = manifests.find({localRoot, remoteRoot});
    if (it == manifests.end()) return base::Fail(state::ErrNoManifestStateStored());
    return it->second;
  }
  base::Status SaveManifestState(const base::Context&, const state::ManifestState& m) override {
    std::lock_guard lock(mu_);
    if (saveManifestError) return base::Fail(*saveManifestError);
    ++manifestSaves;
    manifests[{m.LocalRoot, m.RemoteRoot}] = m;
    return base::Ok();
  }
  base::Result<std::vector<state::FileState>> ListFileStates(const base::Context& ctx,
                                                             const std::string&) override {
    if (auto st = ctx.Check(); !st) return base::Fail(st.error());
    std::lock_guard lock(mu_);
    if (listFilesError) return base::Fail(*listFilesError);
    return files;
  }
  base::Result<state::TokenState> LoadTokens(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (!tokens) return base::Fail(state::ErrNoTokensStored());
    return *tokens;
  }
  base::Status SaveTokens(const base::Context&, const state::TokenState& t) override {
    std::lock_guard lock(mu_);
    tokens = t;
    return base::Ok();
  }
  base::Status ClearTokens(const base::Context&) override {
    std::lock_guard lock(mu_);
    tokens.reset();
    return base::Ok();
  }

  // Not used by the lister or the file operations.
  base::Status DeleteFileState(const base::Context&, const std::string&) override { return Unused(); }
  base::Result<state::LocalOperation> EnqueueLocalOperation(const base::Context&,
                                                            const state::LocalOperation&) override {
    return Unused();
  }
  base::Result<state::FileState> GetFileState(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Result<state::ScanEntry> GetScanEntry(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Result<std::vector<state::LocalOperation>> ListLocalOperations(const base::Context&, const std::string&,
                                                                       const std::vector<std::string>&,
                                                                       int) override {
    return Unused();
  }
  base::Result<state::SettingsState> LoadSettings(const base::Context&) override { return Unused(); }
  base::Result<std::int64_t> MarkLocalOperationsComplete(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Result<std::int64_t> MarkLocalOperationsCompleteByID(const base::Context&,
                                                             const std::vector<std::int64_t>&) override {
    return Unused();
  }
  base::Result<std::int64_t> MarkLocalOperationsRetry(const base::Context&, const std::string&,
                                                      const std::string&) override {
    return Unused();
  }
  base::Result<std::int64_t> MarkLocalOperationsRunning(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Status SaveSettings(const base::Context&, const state::SettingsState&) override { return Unused(); }
  base::Status UpsertFileState(const base::Context&, const state::FileState&) override { return Unused(); }
  base::Status UpsertScanEntry(const base::Context&, const state::ScanEntry&) override { return Unused(); }

 private:
  static std::unexpected<base::Error> Unused() { return base::Fail("not used by these tests"); }
  std::mutex mu_;
};

// A store holding the access token, and a token manager over it that never refreshes.
struct TokenFixture {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<auth::TokenManager> manager;

  explicit TokenFixture(std::string accessToken = "tok-1") {
    store->tokens = state::TokenState{"dev-1", std::move(accessToken), "", 0};
    manager = auth::NewTokenManager(store.get(), std::nullopt);
  }
};

}  // namespace brindlecove::sync::testing_support
