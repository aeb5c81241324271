// A state::Store whose every method fails: test stores derive from it and override only the
// methods their code under test reaches.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "internal/state/state.hpp"

namespace brindlecove::testsupport {

// Each override here returns the single error built by Unused(), whatever its return type. A
// derived test store replaces only the methods its code under test calls. Any other call then
// comes back as a visible failure instead of a default value the test might accept.
// MemoryTokenStore, for example, replaces the three token methods and keeps every other failure
// from here.
class UnusedStore : public state::Store {
 public:
  // A derived store that forgets to override ClearTokens gets this error, not a silent success.
  base::Status ClearTokens(const base::Context&) override { return Unused(); }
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
  base::Result<std::vector<state::FileState>> ListFileStates(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Result<std::vector<state::LocalOperation>> ListLocalOperations(const base::Context&, const std::string&,
                                                                       const std::vector<std::string>&,
                                                                       int) override {
    return Unused();
  }
  base::Result<state::ManifestState> LoadManifestState(const base::Context&, const std::string&,
                                                       const std::string&) override {
    return Unused();
  }
  base::Result<state::SettingsState> LoadSettings(const base::Context&) override { return Unused(); }
  // For MemoryTokenStore this and the two other token methods are replaced, so only the rest reach
  // this failure.
  base::Result<state::TokenState> LoadTokens(const base::Context&) override { return Unused(); }
  // Failing rather than returning 0 keeps a call that reaches this base from looking like a
  // successful no-op.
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
  base::Status SaveTokens(const base::Context&, const state::TokenState&) override { return Unused(); }
  // Writes fail too, so a test cannot pass while its store quietly drops an upsert it never meant
  // to handle.
  base::Status UpsertFileState(const base::Context&, const state::FileState&) override { return Unused(); }
  base::Status UpsertScanEntry(const base::Context&, const state::ScanEntry&) override { return Unused(); }

 protected:
  // std::unexpected<base::Error> converts to base::Status and to each base::Result<T> above, so
  // this one value serves every override here. The fixed message tells a failing test that it
  // reached a method its store left unimplemented.
  static std::unexpected<base::Error> Unused() { return base::Fail("not used by this test store"); }
};

}  // namespace brindlecove::testsupport
