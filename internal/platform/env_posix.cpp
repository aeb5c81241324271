/*
 * POSIX environment access through getenv, setenv and unsetenv, with the arguments checked before
 * the C calls are made.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/platform/env.hpp"

namespace brindlecove::platform {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // The value is copied straight away, because the string behind the pointer belongs to the C
  // library.
  return v ? std::string(v) : std::string();
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

base::Status Setenv(const std::string& name, const std::string& value) {
  // Names containing '=' or NUL and values containing NUL are refused up front, because c_str
  // would cut the string at the first NUL.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos)
    return base::Fail(base::Sprintf("setenv %q: invalid argument", name));
  // The last argument, 1, overwrites any existing value.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    return base::Fail(base::Sprintf("setenv %q: %s", name, std::strerror(errno)));
  return base::Ok();
}

base::Status Unsetenv(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos)
    return base::Fail(base::Sprintf("unsetenv %q: invalid argument", name));
  if (::unsetenv(name.c_str()) != 0)
    return base::Fail(base::Sprintf("unsetenv %q: %s", name, std::strerror(errno)));
  return base::Ok();
}

}  // namespace brindlecove::platform
