/*
 * ScopedEnv records a variable's previous state, sets or unsets it, and puts the old state back on
 * destruction, so nested scopes unwind in reverse order; errors from these calls are ignored.
 */
#include "internal/platform/env.hpp"

namespace brindlecove::platform {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(LookupEnv(name_)) {
  if (value) (void)Setenv(name_, *value);
  else (void)Unsetenv(name_);
}

ScopedEnv::~ScopedEnv() {
  if (old_) (void)Setenv(name_, *old_);
  else (void)Unsetenv(name_);
}

}  // namespace brindlecove::platform
