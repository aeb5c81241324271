// Windows system libraries loaded by name at first use from System32. A missing library or
// function is an ordinary error and the process goes on.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace brindlecove::platform {

#ifdef _WIN32
class SystemLibrary {
 public:
  // Loads e.g. "crypt32.dll" with LOAD_LIBRARY_SEARCH_SYSTEM32.
  static base::Result<SystemLibrary> Load(const std::string& name);
  SystemLibrary(SystemLibrary&&) noexcept;
  SystemLibrary& operator=(SystemLibrary&&) noexcept;
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;
  ~SystemLibrary();
  // The address of an exported function, as a typed pointer.
  template <typename Fn>
  base::Result<Fn> Get(const char* symbol) const {
    auto p = Proc(symbol);
    if (!p) return base::Fail(p.error());
    return reinterpret_cast<Fn>(*p);
  }
  const std::string& name() const { return name_; }

 private:
  SystemLibrary(void* h, std::string name) : handle_(h), name_(std::move(name)) {}
  base::Result<void (*)()> Proc(const char* symbol) const;
  void* handle_ = nullptr;
  std::string name_;
};
#endif

}  // namespace brindlecove::platform
