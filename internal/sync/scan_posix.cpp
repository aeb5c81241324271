/*
 * Implements the scan's file-system interface on POSIX with opendir/readdir and lstat. ReadDir
 * lists one folder without "." and "..", and takes each entry's kind from the type the listing
 * reports. It falls back to lstat only when that type is unknown, so links come back as kLink and
 * are never followed. Lstat gives size, whole-second mtime and whether the path is a folder.
 * Attributes is always nullopt, and NativeScanFileSystem hands every caller the same shared
 * instance.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/platform/fs.hpp"
#include "internal/sync/scan.hpp"

namespace brindlecove::sync {

namespace {

// Closes a directory stream (RAII).
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

class PosixScanFileSystem : public ScanFileSystem {
 public:
  base::Result<std::vector<Entry>> ReadDir(const std::string& dir) override {
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return base::Fail(platform::SystemError("open", dir, errno));
    std::vector<Entry> out;
    for (;;) {
      // readdir returns null both at the end and on an error, so clearing errno first is the only
      // way to tell the two apart.
      errno = 0;
      dirent* e = readdir(d.get());
      if (!e) {
        if (errno != 0) return base::Fail(platform::SystemError("readdirent", dir, errno));
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      out.push_back(Entry{std::string(name), kindOf(dir, name, e->d_type)});
    }
    return out;
  }

  base::Result<Info> Lstat(const std::string& path) override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return base::Fail(platform::SystemError("lstat", path, errno));
    // Only the seconds of the modification time are kept; nanoseconds are dropped.
    return Info{static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                S_ISDIR(st.st_mode)};
  }

  std::optional<std::uint32_t> Attributes(const std::string&) override { return std::nullopt; }

 private:
  static Kind kindOf(const std::string& dir, std::string_view name, unsigned char type) {
    switch (type) {
      case DT_LNK: return Kind::kLink;
      case DT_DIR: return Kind::kDir;
      case DT_REG: return Kind::kFile;
      case DT_UNKNOWN: break;
      default: return Kind::kOther;
    }
    // Some file systems do not report the type in the listing.
    struct stat st {};
    std::string path = dir + "/" + std::string(name);
    // If even lstat fails, the entry is still reported, as a plain file.
    if (lstat(path.c_str(), &st) != 0) return Kind::kFile;
    if (S_ISLNK(st.st_mode)) return Kind::kLink;
    if (S_ISDIR(st.st_mode)) return Kind::kDir;
    return S_ISREG(st.st_mode) ? Kind::kFile : Kind::kOther;
  }
};

}  // namespace

std::shared_ptr<ScanFileSystem> NativeScanFileSystem() {
  static const std::shared_ptr<ScanFileSystem> fs = std::make_shared<PosixScanFileSystem>();
  return fs;
}

}  // namespace brindlecove::sync
