#include <windows.h>

#include "internal/base/path.hpp"
#include "internal/base/utf16.hpp"
#include "internal/state/dir.hpp"

namespace brindlecove::state {

namespace {

std::string LastErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = base::WideToUtf8(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

bool IsRoot(const std::string& dir) {
  std::string vol = base::VolumeName(dir, base::PathStyle::kWindows);
  std::string rest = dir.substr(vol.size());
  return rest.empty() || rest == "\\" || rest == "/";
}

base::Status MakeDirs(const std::string& dir) {
  std::wstring w = base::Utf8ToWide(dir);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Ok();
    return base::Fail(base::Sprintf("mkdir %s: not a directory", dir));
  }
  std::string parent = base::DirPath(dir, base::PathStyle::kWindows);
  if (parent != dir && parent != "." && !IsRoot(parent)) {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS)
      return base::Fail(base::Sprintf("mkdir %s: %s", dir, LastErrorText(err)));
  }
  return base::Ok();
}

}  // namespace

base::Status ensureDir(const std::string& path) {
  std::string dir = base::DirPath(path, base::PathStyle::kWindows);
  if (dir == "." || IsRoot(dir)) return base::Ok();
  return MakeDirs(dir);
}

std::string getenvUTF8(const char* name) {
  std::wstring wname = base::Utf8ToWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return base::WideToUtf8(buf);
}

}  // namespace brindlecove::state
