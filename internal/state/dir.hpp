// Small platform helpers of the store: the database folder and the environment.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace brindlecove::state {

// Creates the parent folder of path with every missing ancestor (mode 0700 where modes exist).
base::Status ensureDir(const std::string& path);
// The value of an environment variable in UTF-8, "" when unset.
std::string getenvUTF8(const char* name);

}  // namespace brindlecove::state
