/*
 * Creates the parent folder chain of a file path on Windows using wide-character calls. MakeDirs
 * recurses up to the first existing folder or a volume root, then creates each missing level on
 * the way back.
 */
#include <windows.h>

#include "internal/base/path.hpp"
#include "internal/base/utf16.hpp"
#include "internal/platform/fs.hpp"
#include "internal/state/dir.hpp"

namespace brindlecove::state {

namespace {

std::string LastErrorText(DWORD code) {
  std::string text = platform::SystemErrorText(static_cast<long>(code));
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Treats a path as a root when nothing but at most one separator follows its volume name; for
// example, "C:\" has volume "C:" and rest "\", so it is a root.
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
  // ERROR_ALREADY_EXISTS is tolerated so that a folder created by someone else after the attribute
  // check still counts as success.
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

}  // namespace brindlecove::state
