/*
 * Implements the scan's file-system interface on Windows with the FindFirstFileExW/FindNextFileW
 * enumeration and GetFileAttributes calls. ReadDir turns one enumeration into entries whose kind
 * comes, through scanKindFromWindowsEntry, from the attributes and reparse tag in the listing
 * itself. Lstat converts the split 64-bit size and the FILETIME write time to whole Unix seconds.
 * Attributes passes the raw bits through, and NativeScanFileSystem returns one shared instance.
 */
#include <windows.h>

#include "internal/base/utf16.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/scan.hpp"

namespace brindlecove::sync {

namespace {

constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;

// The two 32-bit halves form 100 ns ticks, which are shifted to the Unix epoch and divided
// rounding down. For 0.5 s before 1970, t = -5000000 gives s = 0 with a negative remainder, so the
// result is -1.
std::int64_t unixSeconds(const FILETIME& ft) {
  std::int64_t t = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  t -= kFileTimeUnixEpoch;
  std::int64_t s = t / kFileTimeTicksPerSecond;
  if (t % kFileTimeTicksPerSecond < 0) --s;  // floor for times before 1970
  return s;
}

// Closes a find handle (RAII).
struct FindCloser {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~FindCloser() {
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
};

ScanFileSystem::Kind kindOf(const WIN32_FIND_DATAW& d) {
  // dwReserved0 holds the reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set.
  return scanKindFromWindowsEntry(d.dwFileAttributes, d.dwReserved0);
}

class WindowsScanFileSystem : public ScanFileSystem {
 public:
  base::Result<std::vector<Entry>> ReadDir(const std::string& dir) override {
    std::string pattern = dir;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW data{};
    FindCloser find;
    find.h = FindFirstFileExW(platform::WinPath(pattern).c_str(), FindExInfoBasic, &data,
                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find.h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) return std::vector<Entry>{};  // an empty volume root
      return base::Fail(platform::SystemError("FindFirstFile", dir, static_cast<long>(code)));
    }
    std::vector<Entry> out;
    do {
      std::wstring_view name(data.cFileName);
      // In a do-while, continue still jumps to the FindNextFileW condition, so skipping "." and
      // ".." does not end the loop.
      if (name == L"." || name == L"..") continue;
      out.push_back(Entry{base::WideToUtf8(name), kindOf(data)});
    } while (FindNextFileW(find.h, &data));
    // ERROR_NO_MORE_FILES is the normal end of the enumeration; any other code means the listing
    // broke off, and the partial result is discarded.
    DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) {
      return base::Fail(platform::SystemError("FindNextFile", dir, static_cast<long>(code)));
    }
    return out;
  }

  base::Result<Info> Lstat(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(platform::WinPath(path).c_str(), GetFileExInfoStandard, &d)) {
      return base::Fail(
          platform::SystemError("GetFileAttributesEx", path, static_cast<long>(GetLastError())));
    }
    Info info;
    info.size = (static_cast<std::int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    info.mtimeUnix = unixSeconds(d.ftLastWriteTime);
    info.isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return info;
  }

  std::optional<std::uint32_t> Attributes(const std::string& path) override {
    DWORD a = GetFileAttributesW(platform::WinPath(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return static_cast<std::uint32_t>(a);
  }
};

}  // namespace

std::shared_ptr<ScanFileSystem> NativeScanFileSystem() {
  static const std::shared_ptr<ScanFileSystem> fs = std::make_shared<WindowsScanFileSystem>();
  return fs;
}

}  // namespace brindlecove::sync
