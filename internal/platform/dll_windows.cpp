/*
 * Windows implementation of SystemLibrary: Load opens a module from the system folder only, each
 * object owns its module handle and frees it once, and Proc looks up exported functions by name.
 */
#include <windows.h>

#include "internal/base/utf16.hpp"
#include "internal/platform/dll.hpp"

namespace brindlecove::platform {

base::Result<SystemLibrary> SystemLibrary::Load(const std::string& name) {
  std::wstring wide = base::Utf8ToWide(name);
  // LOAD_LIBRARY_SEARCH_SYSTEM32 limits the search to System32, so a file with the same name in
  // the application folder or the current folder is not picked up.
  HMODULE h = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h) {
    DWORD code = ::GetLastError();
    return base::Fail(base::Sprintf("load %s: %s not found in the system folder (error %d)", name, name,
                                    static_cast<unsigned long>(code)));
  }
  return SystemLibrary(h, name);
}

SystemLibrary::SystemLibrary(SystemLibrary&& o) noexcept : handle_(o.handle_), name_(std::move(o.name_)) {
  // Nulling the source handle keeps the two destructors from freeing the same module.
  o.handle_ = nullptr;
}

SystemLibrary& SystemLibrary::operator=(SystemLibrary&& o) noexcept {
  if (this != &o) {
    if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = o.handle_;
    name_ = std::move(o.name_);
    o.handle_ = nullptr;
  }
  return *this;
}

SystemLibrary::~SystemLibrary() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

base::Result<void (*)()> SystemLibrary::Proc(const char* symbol) const {
  // A moved-from object ends up here, because its handle was nulled.
  if (!handle_) return base::Fail(base::Sprintf("%s: library not loaded", name_));
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(handle_), symbol);
  if (!p) return base::Fail(base::Sprintf("%s: function %s not found", name_, symbol));
  return reinterpret_cast<void (*)()>(p);
}

}  // namespace brindlecove::platform
