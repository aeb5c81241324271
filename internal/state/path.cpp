/*
 * Builds the default database path by joining APPDATA, Brindlecove and client.db, and fails when
 * APPDATA is empty or unset.
 */
#include "internal/state/path.hpp"

#include "internal/base/path.hpp"
#include "internal/platform/env.hpp"

namespace brindlecove::state {

base::Result<std::string> DefaultDBPath() {
  std::string appData = platform::Getenv("APPDATA");
  if (appData.empty()) return base::Fail("APPDATA not set");
  return base::JoinPath(base::JoinPath(appData, "Brindlecove"), "client.db");
}

}  // namespace brindlecove::state
