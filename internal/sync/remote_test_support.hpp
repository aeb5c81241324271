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
#include "testing/support/memory_token_store.hpp"

namespace brindlecove::sync::testing_support {

// The token row is kept by the base class.
class MemoryStore : public testsupport::MemoryTokenStore {
 public:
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
 private:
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
