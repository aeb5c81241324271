// A Store for the auth tests that keeps only the token row, counts writes and can be told to fail.
#pragma once

#include <mutex>
#include <optional>

#include "internal/state/state.hpp"

namespace brindlecove::auth::testing_support {

class MemoryTokenStore : public state::Store {
 public:
  std::optional<state::TokenState> tokens;
  std::optional<base::Error> loadError;
  std::optional<base::Error> saveError;
  int saves = 0;

  std::optional<state::TokenState> Tokens() {
    std::lock_guard lock(mu_);
    return tokens;
  }

  base::Result<state::TokenState> LoadTokens(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (loadError) return base::Fail(*loadError);
    if (!tokens) return base::Fail(state::ErrNoTokensStored());
    return *tokens;
  }
  base::Status SaveTokens(const base::Context&, const state::TokenState& t) override {
    std::lock_guard lock(mu_);
    if (saveError) return base::Fail(*saveError);
    tokens = t;
    ++saves;
    return base::Ok();
  }
  base::Status ClearTokens(const base::Context&) override {
    std::lock_guard lock(mu_);
    tokens.reset();
    return base::Ok();
  }

  // Nothing below is used by the token code.
  base::Status DeleteFileState(const base::Context&, const std::string&) override { return Unused(); }
  base::Result<state::LocalOperation> EnqueueLocalOperation(const base::Context&, const state::LocalOperation&) override {
    return Unused();
  }
  base::Result<state::FileState> GetFileState(const base::Context&, const std::string&) override { return Unused(); }
  base::Result<state::ScanEntry> GetScanEntry(const base::Context&, const std::string&) override { return Unused(); }
  base::Result<std::vector<state::FileState>> ListFileStates(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Result<std::vector<state::LocalOperation>> ListLocalOperations(const base::Context&, const std::string&,
                                                                       const std::vector<std::string>&, int) override {
    return Unused();
  }
  base::Result<state::ManifestState> LoadManifestState(const base::Context&, const std::string&,
                                                       const std::string&) override {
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
  base::Status SaveManifestState(const base::Context&, const state::ManifestState&) override { return Unused(); }
  base::Status SaveSettings(const base::Context&, const state::SettingsState&) override { return Unused(); }
  base::Status UpsertFileState(const base::Context&, const state::FileState&) override { return Unused(); }
  base::Status UpsertScanEntry(const base::Context&, const state::ScanEntry&) override { return Unused(); }

 private:
  static std::unexpected<base::Error> Unused() { return base::Fail("not kept by this test store"); }
  std::mutex mu_;
};

}  // namespace brindlecove::auth::testing_support
