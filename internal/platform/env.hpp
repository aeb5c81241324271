// Environment variables in UTF-8 (the wide functions on Windows).
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.hpp"

namespace brindlecove::platform {

// The value, or "" when unset (os.Getenv).
std::string Getenv(const std::string& name);
// The value, or nullopt when unset (os.LookupEnv). A variable set to "" is found.
std::optional<std::string> LookupEnv(const std::string& name);
base::Status Setenv(const std::string& name, const std::string& value);
base::Status Unsetenv(const std::string& name);

// Sets (or, with nullopt, unsets) a variable and restores the old state on destruction. For
// tests; the environment is process-wide, so tests using it must not run in parallel.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brindlecove::platform
