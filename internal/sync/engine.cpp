/*
 * Each call builds one SyncPass from this engine, the context, both roots, the token, the config
 * and the moved options, then returns the RunResult of its run.
 */
#include <utility>

#include "internal/sync/engine_types.hpp"
#include "internal/sync/pass.hpp"

namespace brindlecove::sync {

RunResult Engine::RunWithOptions(const base::Context& ctx, const std::string& localRoot,
                                 const std::string& remoteRoot, const std::string& accessToken,
                                 const config::Config& cfg, RunOptions opts) {
  SyncPass pass(*this, ctx, localRoot, remoteRoot, accessToken, cfg, std::move(opts));
  return pass.run();
}

}  // namespace brindlecove::sync
