// The local side of a pass: every file below the sync folder that synchronisation may consider,
// the folders below it and the conflict copies the system generated; plus the name rules the
// rest of the engine shares (ignored names, generated conflict names).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/path.hpp"

namespace brindlecove::sync {

// One scanned local file (also built by other steps from cloud metadata).
struct LocalFile {
  std::string LocalPath;  // the root joined with the names walked, platform separators
  std::int64_t Size = 0;
  std::int64_t MTimeUnix = 0;
  std::string Hash;         // lower-case hex SHA-256 once a later step computed it; scan: empty
  std::string Fingerprint;  // "size:mtime"
  std::string RelPath;      // relative to the root, "/" separators
  bool CloudPlaceholder = false;

  bool operator==(const LocalFile&) const = default;
};

// One folder below the root.
struct LocalDir {
  std::string LocalPath;
  std::int64_t MTimeUnix = 0;
  std::string RelPath;  // "/" separators

  bool operator==(const LocalDir&) const = default;
};

// (files found so far, the folder just read).
using LocalScanProgressFunc = std::function<void(std::int64_t found, const std::string& current)>;

// What the scan needs from the file system; tests substitute their own.
class ScanFileSystem {
 public:
  enum class Kind { kFile, kDir, kLink, kOther };
  struct Entry {
    std::string name;
    Kind kind = Kind::kFile;
  };
  struct Info {
    std::int64_t size = 0;
    std::int64_t mtimeUnix = 0;
    bool isDir = false;
  };
  virtual ~ScanFileSystem() = default;
  // One listing of a folder, in no particular order. Kind comes from the listing itself: a
  // symbolic link or junction is kLink and is never followed; a cloud placeholder is a file.
  virtual base::Result<std::vector<Entry>> ReadDir(const std::string& dir) = 0;
  // Metadata of the path itself (a final link is not followed).
  virtual base::Result<Info> Lstat(const std::string& path) = 0;
  // The Windows FILE_ATTRIBUTE_* bits; nullopt when they cannot be read (always on Linux).
  virtual std::optional<std::uint32_t> Attributes(const std::string& path) = 0;
  // The path style of the paths it takes.
  virtual base::PathStyle Style() const { return base::NativePathStyle(); }
};

// The platform's file system.
std::shared_ptr<ScanFileSystem> NativeScanFileSystem();

// The kind of a Windows listing entry from its attributes and reparse tag: symbolic links,
// junctions and other name surrogates are links; a cloud placeholder (a reparse point without
// the name-surrogate bit) is an ordinary file or folder.
ScanFileSystem::Kind scanKindFromWindowsEntry(std::uint32_t attributes, std::uint32_t reparseTag);

// The placeholder rule on attribute bits: a recall or unpinned bit set and the pinned bit clear.
inline constexpr std::uint32_t kAttrPinned = 0x80000;
inline constexpr std::uint32_t kAttrPlaceholderMask = 0x540000;
bool isCloudPlaceholderAttributes(std::uint32_t attributes);
bool isCloudPlaceholder(ScanFileSystem& fs, const std::string& path);
bool isCloudPlaceholder(const std::string& path);

// Names the file scan skips (desktop.ini, ~$ lock files, temporary downloads, generated
// conflict copies, ...), judged on the lower-cased final element.
bool shouldIgnoreLocalScanPath(std::string_view path);
// The name a generated conflict copy was made from ("a (conflict 20240102-030405).txt" gives
// "a.txt"); case-sensitive.
std::pair<std::string, bool> stripGeneratedConflictFileName(std::string_view name);

// The worker counts: walkers 2..16 and inspectors 4..32 from the processor count.
int scanWalkers(unsigned processors);
int scanInspectors(unsigned processors);

// Every file below root that the ignore rules keep, in ascending byte order of LocalPath. The
// first folder that cannot be listed fails the scan; files that cannot be inspected are left
// out. The callback runs on one reporter task, its counts never go down, and every call has
// returned before this does.
base::Result<std::vector<LocalFile>> ScanLocalWithProgress(const std::string& root,
                                                           const LocalScanProgressFunc& progress);
base::Result<std::vector<LocalFile>> ScanLocalWithProgress(ScanFileSystem& fs,
                                                           const std::string& root,
                                                           const LocalScanProgressFunc& progress);
// Every folder below root (links neither listed nor entered), by RelPath.
base::Result<std::vector<LocalDir>> ScanLocalDirs(const std::string& root);
base::Result<std::vector<LocalDir>> ScanLocalDirs(ScanFileSystem& fs, const std::string& root);
// The generated conflict copies below root, by LocalPath.
base::Result<std::vector<LocalFile>> ScanLocalGeneratedConflictFiles(const std::string& root);
base::Result<std::vector<LocalFile>> ScanLocalGeneratedConflictFiles(ScanFileSystem& fs,
                                                                     const std::string& root);

// The inspection of one file.
base::Result<LocalFile> scanLocalFile(ScanFileSystem& fs, const std::string& root,
                                      const std::string& path);

}  // namespace brindlecove::sync
