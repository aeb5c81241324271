// Small platform helper of the store: the database folder.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace brindlecove::state {

// Creates the parent folder of path with every missing ancestor (mode 0700 where modes exist).
base::Status ensureDir(const std::string& path);

}  // namespace brindlecove::state
