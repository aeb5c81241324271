// File-system calls on UTF-8 paths. On Windows every call goes through the wide (W) functions;
// absolute paths longer than MAX_PATH get the \\?\ prefix, so long paths work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace brindlecove::platform {

// Sentinels found with base::Is on every error of this file: "file does not exist",
// "file already exists", "permission denied".
const base::Error& ErrNotExist();
const base::Error& ErrExist();
const base::Error& ErrPermission();

// The operating system's error code (errno on Linux, GetLastError() on Windows), attached as a
// payload to every error of this file: base::As<SystemErrorCode>(err).
struct SystemErrorCode {
  long code = 0;
};

// An error for a failed system call, as "op path: system text", classified into the sentinels
// above. code is errno on Linux and a Win32 error code on Windows.
base::Error SystemError(std::string_view op, std::string_view path, long code);
// The system's own message for such a code (strerror on Linux, FormatMessage on Windows), without
// the trailing line break; "" when the system has none.
std::string SystemErrorText(long code);

struct FileInfo {
  std::int64_t size = 0;
  std::int64_t mtimeUnix = 0;  // whole Unix seconds of the last modification
  std::int64_t mtimeNsec = 0;  // 0..999999999 within that second
  bool isDir = false;
  // A symbolic link or junction (Windows: a name-surrogate reparse point).
  bool isSymlink = false;
  // Any reparse point (Windows; includes cloud placeholders); on Linux equal to isSymlink.
  bool isReparse = false;
  // Windows FILE_ATTRIBUTE_* bits (0 on Linux; hasAttributes says whether they were read).
  std::uint32_t attributes = 0;
  bool hasAttributes = false;
  std::uint32_t mode = 0;  // POSIX st_mode (0 on Windows)

  std::chrono::system_clock::time_point ModTime() const;
};

// Follows a final symbolic link (as Go's os.Stat). On Windows the attributes are those of the
// entry itself, read without opening it (a cloud placeholder is not hydrated).
base::Result<FileInfo> Stat(const std::string& path);
// Does not follow a final symbolic link (os.Lstat).
base::Result<FileInfo> Lstat(const std::string& path);

struct DirEntry {
  std::string name;  // the entry's name alone
  FileInfo info;     // of the entry itself: links are not followed
};
// The entries of a folder sorted by name, without "." and "..".
base::Result<std::vector<DirEntry>> ListDir(const std::string& path);

base::Result<std::string> ReadFile(const std::string& path);
// Creates or truncates path and writes data (not atomic; see WriteFileAtomic).
base::Status WriteFile(const std::string& path, std::string_view data);
// Writes data to a temporary file in the same folder, syncs it and renames it over path, so a
// reader sees either the old or the new content.
base::Status WriteFileAtomic(const std::string& path, std::string_view data);

// Replaces to when it exists (Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH).
base::Status Rename(const std::string& from, const std::string& to);
// Fails with ErrExist when to exists.
base::Status RenameNoReplace(const std::string& from, const std::string& to);
// Removes a file or an empty folder; ErrNotExist when missing.
base::Status Remove(const std::string& path);
// Removes path and everything under it; a missing path is not an error. Links are removed, not
// followed.
base::Status RemoveAll(const std::string& path);
// Creates path and any missing parents; an existing folder is not an error.
base::Status MkdirAll(const std::string& path);
// Sets the last modification time (the access time is left alone).
base::Status SetFileTimes(const std::string& path, std::int64_t mtimeUnix, std::int64_t mtimeNsec = 0);
// The process's current folder and path made absolute against it (lexically cleaned).
base::Result<std::string> Getwd();
base::Result<std::string> AbsPath(const std::string& path);

enum OpenFlags : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpenCreate = 1u << 2,     // create when missing
  kOpenTruncate = 1u << 3,   // empty an existing file
  kOpenExclusive = 1u << 4,  // with kOpenCreate: fail with ErrExist when the file exists
  kOpenAppend = 1u << 5,     // every write goes to the end
};

enum class Whence { kSet, kCurrent, kEnd };

// An open file. Moving transfers the handle; the destructor closes it. On Windows files are
// opened with read, write and delete sharing, so they can be renamed while open.
class File {
 public:
  // perm: POSIX permission bits for a new file (before the umask; ignored on Windows).
  static base::Result<File> Open(const std::string& path, unsigned flags = kOpenRead,
                                 unsigned perm = 0666);
  // Write, create, truncate.
  static base::Result<File> Create(const std::string& path);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const;
  const std::string& path() const { return path_; }

  // Up to n bytes from the current position; 0 at the end of the file.
  base::Result<size_t> Read(char* buf, size_t n);
  // Up to n bytes from offset, without moving the position; 0 at or after the end.
  base::Result<size_t> ReadAt(char* buf, size_t n, std::int64_t offset);
  // Reads until buf is full or the end of the file; returns the count read.
  base::Result<size_t> ReadFull(char* buf, size_t n);
  // Writes all of data at the current position.
  base::Status Write(std::string_view data);
  base::Status WriteAt(std::string_view data, std::int64_t offset);
  // Flushes data and metadata to the disk.
  base::Status Sync();
  // The new position from the start of the file.
  base::Result<std::int64_t> Seek(std::int64_t offset, Whence whence = Whence::kSet);
  base::Result<std::int64_t> Size() const;
  base::Status Truncate(std::int64_t size);
  base::Result<FileInfo> Stat() const;
  // Closes now (reporting the error); the destructor closes quietly.
  base::Status Close();

 private:
#ifdef _WIN32
  using Handle = std::intptr_t;  // a HANDLE
  static constexpr Handle kInvalid = -1;
#else
  using Handle = int;
  static constexpr Handle kInvalid = -1;
#endif
  File(Handle h, std::string path) : h_(h), path_(std::move(path)) {}
  Handle h_ = kInvalid;
  std::string path_;
};

// A new file in dir named by pattern, whose last "*" (or, without one, its end) is replaced by a
// random string. The file is removed on destruction unless Commit or Keep was called.
class TempFile {
 public:
  static base::Result<TempFile> Create(const std::string& dir, std::string_view pattern);

  TempFile() = default;
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  File& file() { return file_; }
  const std::string& path() const { return path_; }
  base::Status Write(std::string_view data) { return file_.Write(data); }

  // Syncs and closes the file and renames it over target (replacing it). Until this returns,
  // target keeps its old content. On failure the temporary file is still removed later.
  base::Status Commit(const std::string& target);
  // Closes the file and keeps it under its temporary name.
  base::Status Keep();

 private:
  TempFile(File f, std::string path) : file_(std::move(f)), path_(std::move(path)) {}
  void Discard();
  File file_;
  std::string path_;
  bool done_ = true;
};

// Go's os.CreateTemp: an open temporary file (kept; the caller removes it).
base::Result<File> CreateTempFile(const std::string& dir, std::string_view pattern);
// A new folder under dir named by pattern as above (os.MkdirTemp).
base::Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern);

// Folders of the user, as Go's os package finds them.
// Windows: %LocalAppData%; Linux: $XDG_CACHE_HOME or $HOME/.cache.
base::Result<std::string> UserCacheDir();
// Windows: %AppData% (roaming); Linux: $XDG_CONFIG_HOME or $HOME/.config.
base::Result<std::string> UserConfigDir();
// Windows: %LOCALAPPDATA%; Linux: $XDG_DATA_HOME or $HOME/.local/share.
base::Result<std::string> LocalAppDataDir();
// Windows: GetTempPathW without the trailing separator; Linux: $TMPDIR or "/tmp".
std::string TempDir();
// Windows: %USERPROFILE%; Linux: $HOME.
base::Result<std::string> HomeDir();

#ifdef _WIN32
// The UTF-16 form of a path for a W function: "/" becomes "\" and an absolute path that is too
// long for MAX_PATH gets "\\?\" (or "\\?\UNC\") in front.
std::wstring WinPath(std::string_view path);
#endif

}  // namespace brindlecove::platform
