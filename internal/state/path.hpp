// Where the state database lies.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace brindlecove::state {

// %APPDATA%\Brindlecove\client.db (joined with the platform's separator); fails with
// "APPDATA not set" when the variable is empty.
base::Result<std::string> DefaultDBPath();

}  // namespace brindlecove::state
