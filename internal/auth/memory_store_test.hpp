// A Store for the auth tests that keeps only the token row, counts writes and can be told to fail.
#pragma once

#include "testing/support/memory_token_store.hpp"

namespace brindlecove::auth::testing_support {

using testsupport::MemoryTokenStore;

}  // namespace brindlecove::auth::testing_support
