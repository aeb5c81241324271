// A Store that keeps only the token row, counts writes and can be told to fail; every other
// method fails.
#pragma once

#include <mutex>
#include <optional>

#include "internal/state/state.hpp"
#include "testing/support/unused_store.hpp"

namespace brindlecove::testsupport {

// Tests set loadError or saveError to force the token calls to fail, then read saves and Tokens()
// to see what was written; one mutex guards the row and the counter, while the other Store methods
// keep UnusedStore's failure.
class MemoryTokenStore : public UnusedStore {
 public:
  std::optional<state::TokenState> tokens;
  std::optional<base::Error> loadError;
  std::optional<base::Error> saveError;
  // Counts only saves that stored a row; a save refused by saveError leaves both the row and this
  // count unchanged.
  int saves = 0;

  // Reads the row under the same lock the overrides take, returning a copy rather than a reference
  // into the store.
  std::optional<state::TokenState> Tokens() {
    std::lock_guard lock(mu_);
    return tokens;
  }

  base::Result<state::TokenState> LoadTokens(const base::Context&) override {
    std::lock_guard lock(mu_);
    // loadError is checked before the row, so it wins even when a row is stored; with neither set,
    // a load reports state::ErrNoTokensStored.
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
    // Clearing ignores saveError and does not count as a save.
    tokens.reset();
    return base::Ok();
  }

 private:
  std::mutex mu_;
};

}  // namespace brindlecove::testsupport
