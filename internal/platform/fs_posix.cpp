/*
 * Implements the Linux side of the fs.hpp calls with POSIX and Linux system calls. Each failure
 * goes through SystemError, which builds an "op path: strerror" message, wraps it in ErrNotExist,
 * ErrExist or ErrPermission according to errno, and attaches the raw code as a SystemErrorCode
 * payload. Stat, Lstat, ListDir and File::Stat all fill FileInfo through FromStat. File wraps a
 * single descriptor: each method checks IsOpen, directly or through Stat, and Open and the read
 * and write loops retry on EINTR. The user-folder functions read the environment through Getenv.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/platform/env.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/fs_internal.hpp"

namespace brindlecove::platform {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// strerror's text has no trailing line break, so it is returned as it is.
std::string SystemErrorText(long code) { return std::strerror(static_cast<int>(code)); }

Error SystemError(std::string_view op, std::string_view path, long code) {
  std::string text = base::Sprintf("%s %s: %s", op, path, SystemErrorText(code));
  const Error* kind = nullptr;
  // ENOTEMPTY counts as "exists", so Remove on a folder with content reports ErrExist. Codes not
  // listed here get a plain error with no sentinel.
  switch (code) {
    case ENOENT: kind = &ErrNotExist(); break;
    case EEXIST:
    case ENOTEMPTY: kind = &ErrExist(); break;
    case EACCES:
    case EPERM: kind = &ErrPermission(); break;
    default: break;
  }
  // The code is attached in both branches, so base::As<SystemErrorCode> works even on unclassified
  // errors.
  Error e = kind ? Error::Wrap(std::move(text), *kind) : Error::New(std::move(text));
  return e.WithPayload(SystemErrorCode{code});
}

namespace {

// Reads errno when called, so it must come right after the failing call, before anything else can
// overwrite errno.
Error Errno(std::string_view op, std::string_view path) { return SystemError(op, path, errno); }

// st_mtim is the nanosecond timestamp of Linux's struct stat. attributes and hasAttributes keep
// their defaults (0 and false) because they only exist on Windows.
FileInfo FromStat(const struct stat& st) {
  FileInfo fi;
  fi.size = static_cast<std::int64_t>(st.st_size);
  fi.mtimeUnix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  fi.mtimeNsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  fi.isReparse = fi.isSymlink;
  fi.mode = st.st_mode;
  return fi;
}

// Lets unique_ptr call closedir on every return path out of ListDir.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(Errno("stat", path));
  return FromStat(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Errno("lstat", path));
  return FromStat(st);
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  if (!d) return Fail(Errno("open", path));
  std::vector<DirEntry> out;
  int fd = ::dirfd(d.get());
  for (;;) {
    // readdir returns null both at the end and on error, and only a changed errno tells the two
    // apart, so errno is cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Fail(Errno("readdirent", path));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // fstatat resolves the name relative to the open folder's descriptor, so no full path is
    // built. AT_SYMLINK_NOFOLLOW describes a link itself rather than its target, which matches the
    // DirEntry contract.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we were listing
      return Fail(Errno("lstat", fsdetail::JoinName(path, name)));
    }
    out.push_back(DirEntry{std::move(name), FromStat(st)});
  }
  // A plain byte-wise comparison, so the order does not depend on the locale or on the order
  // readdir happens to return.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Fail(SystemError("rename", from + " " + to, errno));
  return Ok();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the existence check and the rename a single atomic step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  // EINVAL or ENOSYS means the flag or the call is unsupported; any other errno is a real failure
  // and is returned as it is.
  if (err != EINVAL && err != ENOSYS) return Fail(SystemError("rename", from + " " + to, err));
  // File systems without RENAME_NOREPLACE: check, then rename (a small race is accepted there).
  if (Lstat(to)) return Fail(SystemError("rename", from + " " + to, EEXIST));
  return Rename(from, to);
}

// unlink is tried first because most paths are files; rmdir handles folders. If both fail, e holds
// unlink's error unless the check below picks rmdir's.
Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return Ok();
  int e1 = errno;
  // Report the rmdir error only when the path is a folder.
  if (e1 != ENOTDIR) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) e = e1;
  }
  return Fail(SystemError("remove", path, e));
}

namespace fsdetail {
Status Mkdir(const std::string& path) {
  // 0777 is narrowed by the process umask; an existing entry gives EEXIST, which SystemError
  // classes as ErrExist.
  if (::mkdir(path.c_str(), 0777) != 0) return Fail(Errno("mkdir", path));
  return Ok();
}
}  // namespace fsdetail

Status SetFileTimes(const std::string& path, std::int64_t mtimeUnix, std::int64_t mtimeNsec) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  // UTIME_OMIT in the first slot leaves the access time unchanged, and tv_sec is then ignored. The
  // second slot is the modification time, which may be negative.
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(mtimeUnix);
  ts[1].tv_nsec = static_cast<long>(mtimeNsec);
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return Fail(Errno("chtimes", path));
  return Ok();
}

Result<std::string> Getwd() {
  // Starts at 4096 bytes and doubles on ERANGE. On success the string is cut at the terminating
  // NUL, which drops the unused tail of zeros.
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return Fail(Errno("getwd", ""));
    buf.resize(buf.size() * 2);
  }
}

// ---- File -------------------------------------------------------------------------------

Result<File> File::Open(const std::string& path, unsigned flags, unsigned perm) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec by child processes.
  int of = O_CLOEXEC;
  // kOpenAppend alone already counts as writing. Example: kOpenRead|kOpenAppend gives
  // O_RDWR|O_APPEND, and kOpenAppend alone gives O_WRONLY|O_APPEND.
  bool w = flags & (kOpenWrite | kOpenAppend);
  if (w && (flags & kOpenRead)) of |= O_RDWR;
  else if (w) of |= O_WRONLY;
  else of |= O_RDONLY;
  if (flags & kOpenCreate) of |= O_CREAT;
  if (flags & kOpenTruncate) of |= O_TRUNC;
  if (flags & kOpenExclusive) of |= O_EXCL;
  if (flags & kOpenAppend) of |= O_APPEND;
  int fd;
  do {
    // perm is only used by the kernel when O_CREAT actually creates the file, and it is narrowed
    // by the umask.
    fd = ::open(path.c_str(), of, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Errno("open", path));
  return File(fd, path);
}

namespace {
Status NotOpen(const std::string& path) { return Fail(base::Sprintf("%s: file already closed", path)); }
}  // namespace

Result<size_t> File::Read(char* buf, size_t n) {
  if (!IsOpen()) return Fail(NotOpen(path_).error());
  for (;;) {
    // Does a single read, so a short count is possible before the end; only 0 means the end of the
    // file.
    ssize_t r = ::read(h_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(Errno("read", path_));
  }
}

Result<size_t> File::ReadAt(char* buf, size_t n, std::int64_t offset) {
  if (!IsOpen()) return Fail(NotOpen(path_).error());
  size_t got = 0;
  // Unlike Read, this keeps calling pread until n bytes are read or pread returns 0. pread never
  // moves the file position.
  while (got < n) {
    ssize_t r = ::pread(h_, buf + got, n - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("read", path_));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Status File::Write(std::string_view data) {
  if (!IsOpen()) return NotOpen(path_);
  while (!data.empty()) {
    // write may write fewer bytes than asked; the loop drops what was written and sends the rest,
    // until data is empty.
    ssize_t r = ::write(h_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", path_));
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return Ok();
}

Status File::WriteAt(std::string_view data, std::int64_t offset) {
  if (!IsOpen()) return NotOpen(path_);
  while (!data.empty()) {
    ssize_t r = ::pwrite(h_, data.data(), data.size(), static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", path_));
    }
    data.remove_prefix(static_cast<size_t>(r));
    // The offset has to advance together with the data, or a partial write would be followed by
    // rewriting the same bytes.
    offset += r;
  }
  return Ok();
}

Status File::Sync() {
  if (!IsOpen()) return NotOpen(path_);
  if (::fsync(h_) != 0) return Fail(Errno("sync", path_));
  return Ok();
}

Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  if (!IsOpen()) return Fail(NotOpen(path_).error());
  int w = whence == Whence::kSet ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  // lseek accepts a position past the end; a later write there leaves a gap that reads back as
  // zeros.
  off_t r = ::lseek(h_, static_cast<off_t>(offset), w);
  if (r < 0) return Fail(Errno("seek", path_));
  return static_cast<std::int64_t>(r);
}

Result<std::int64_t> File::Size() const {
  // Goes through fstat on the open descriptor, so it reports the current size even after the path
  // was renamed or removed.
  auto st = Stat();
  if (!st) return Fail(st.error());
  return st->size;
}

Status File::Truncate(std::int64_t size) {
  if (!IsOpen()) return NotOpen(path_);
  if (::ftruncate(h_, static_cast<off_t>(size)) != 0) return Fail(Errno("truncate", path_));
  return Ok();
}

Result<FileInfo> File::Stat() const {
  if (!IsOpen()) return Fail(NotOpen(path_).error());
  struct stat st{};
  if (::fstat(h_, &st) != 0) return Fail(Errno("stat", path_));
  return FromStat(st);
}

Status File::Close() {
  if (!IsOpen()) return Ok();
  // The handle is marked invalid before close, so neither a failed Close nor the destructor can
  // close the same number again.
  int fd = h_;
  h_ = kInvalid;
  // Linux closes the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return Fail(Errno("close", path_));
  return Ok();
}

// ---- user folders -----------------------------------------------------------------------

namespace {
Result<std::string> XdgDir(const char* var, const char* fallback) {
  std::string dir = Getenv(var);
  if (!dir.empty()) {
    // An empty variable counts as unset and falls back to HOME, but a relative one is an error,
    // not a fallback.
    if (dir[0] != '/') return Fail(base::Sprintf("path in $%s is relative", var));
    return dir;
  }
  std::string home = Getenv("HOME");
  if (home.empty()) return Fail(base::Sprintf("neither $%s nor $HOME are defined", var));
  // fallback starts with "/", so HOME "/home/u" with "/.config" gives "/home/u/.config".
  return home + fallback;
}
}  // namespace

Result<std::string> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", "/.cache"); }
Result<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", "/.config"); }
Result<std::string> LocalAppDataDir() { return XdgDir("XDG_DATA_HOME", "/.local/share"); }

// Only an empty or unset TMPDIR falls back; its value is otherwise returned without any check.
std::string TempDir() {
  std::string d = Getenv("TMPDIR");
  return d.empty() ? "/tmp" : d;
}

Result<std::string> HomeDir() {
  std::string h = Getenv("HOME");
  if (h.empty()) return Fail("$HOME is not defined");
  return h;
}

}  // namespace brindlecove::platform
