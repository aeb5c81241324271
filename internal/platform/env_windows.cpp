/*
 * Windows environment access through the wide-character API, converting names and values between
 * UTF-8 and UTF-16 on each call.
 */
#include <windows.h>

#include "internal/base/utf16.hpp"
#include "internal/platform/env.hpp"

namespace brindlecove::platform {

std::optional<std::string> LookupEnv(const std::string& name) {
  std::wstring wname = base::Utf8ToWide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // 0 is both "unset" and "set to an empty value".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // When the value fits, n is its length without the terminator; otherwise n is the size needed
    // including the terminator, so the buffer is grown to n and the call is retried.
    if (n < buf.size()) {
      buf.resize(n);
      return base::WideToUtf8(buf);
    }
    buf.assign(n, L'\0');
  }
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(std::string()); }

namespace {
bool ValidName(const std::string& name) {
  // The search for '=' starts at index 1, so a leading '=' is accepted and any later one is
  // rejected.
  return !name.empty() && name.find('=', 1) == std::string::npos && name.find('\0') == std::string::npos;
}
}  // namespace

base::Status Setenv(const std::string& name, const std::string& value) {
  if (!ValidName(name) || value.find('\0') != std::string::npos)
    return base::Fail(base::Sprintf("setenv %q: invalid argument", name));
  if (!::SetEnvironmentVariableW(base::Utf8ToWide(name).c_str(), base::Utf8ToWide(value).c_str()))
    return base::Fail(base::Sprintf("setenv %q: error %d", name, static_cast<unsigned long>(::GetLastError())));
  return base::Ok();
}

base::Status Unsetenv(const std::string& name) {
  if (!ValidName(name)) return base::Fail(base::Sprintf("unsetenv %q: invalid argument", name));
  // A null value deletes the variable, and a not-found error counts as success, so unsetting twice
  // works.
  if (!::SetEnvironmentVariableW(base::Utf8ToWide(name).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    return base::Fail(base::Sprintf("unsetenv %q: error %d", name, static_cast<unsigned long>(::GetLastError())));
  return base::Ok();
}

}  // namespace brindlecove::platform
