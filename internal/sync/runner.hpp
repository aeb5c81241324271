// One complete sync run: checks its arguments, builds the service objects of the run over one
// shared token manager and runs one pass of the engine.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/http.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/engine_types.hpp"

namespace brindlecove::sync {

// One complete sync run. Report holds the pass's counters, also when Err is a failure (a
// failure before the pass's local-folder phase, or of the runner itself, leaves every counter
// at zero). httpClient may be empty: a client on a new transfer transport is made then. An
// empty remote root runs the pass on "/".
RunResult RunWithClientOptions(const base::Context& ctx, const std::string& baseURL,
                               const std::string& localRoot, const std::string& remoteRoot,
                               std::optional<platform::HttpClient> httpClient,
                               const std::string& accessToken,
                               std::shared_ptr<state::Store> store, RunOptions opts);

// Whether a queued local delete ("queued", "running" or "retrying") waits for localRoot.
base::Result<bool> hasPendingLocalDeleteOperations(const base::Context& ctx, state::Store& store,
                                                   const std::string& localRoot);

}  // namespace brindlecove::sync
