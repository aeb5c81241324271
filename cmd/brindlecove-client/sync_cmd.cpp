#include "cmd/brindlecove-client/commands.hpp"

namespace brindlecove::cli {

base::Status SyncCmd(Env& env) {
  if (env.flags.localRoot.empty()) return base::Fail("-local-root is required for sync");
  auto store = openStore();
  if (!store) return base::Fail(store.error());
  return base::Fail("sync is not available in this build yet");
}

}  // namespace brindlecove::cli
