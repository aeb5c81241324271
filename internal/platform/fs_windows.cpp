#include <windows.h>

#include <algorithm>
#include <cstring>

#include "internal/base/utf16.hpp"
#include "internal/platform/env.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/fs_internal.hpp"

namespace brindlecove::platform {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// Turns the integer kept in File back into a Win32 handle; File::Open stores it the other way with
// reinterpret_cast.
HANDLE Hd(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Falls back to a message with the bare code when the system has no text for it, so the part after
// the colon is never left empty.
std::string SystemText(DWORD code) {
  std::string text = SystemErrorText(static_cast<long>(code));
  if (text.empty()) text = base::Sprintf("Windows error %d", static_cast<unsigned long>(code));
  return text;
}

}  // namespace

std::string SystemErrorText(long code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the buffer and writes its address
  // into buf, hence the cast of &buf. Language 0 lets the system choose, and IGNORE_INSERTS keeps
  // placeholders from being expanded without arguments.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // System messages end with a line break, which the loop below strips along with trailing spaces
  // so the text fits inside one-line errors.
  std::string text;
  if (n && buf) text = base::WideToUtf8(std::wstring_view(buf, n));
  // The allocated buffer must be released with LocalFree whether or not the conversion ran.
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Example: a missing file with op "open" and path "a.txt" gives "open a.txt: <system text>". That
// message is wrapped around ErrNotExist so matching on that kind succeeds, and the raw code rides
// along as a SystemErrorCode payload.
Error SystemError(std::string_view op, std::string_view path, long code) {
  DWORD c = static_cast<DWORD>(code);
  std::string text = base::Sprintf("%s %s: %s", op, path, SystemText(c));
  const Error* kind = nullptr;
  // Codes not listed here produce a plain error with no kind, so only these codes match the shared
  // not-exist, exist and permission errors. A folder that is not empty counts as exists.
  switch (c) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: kind = &ErrNotExist(); break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_DIR_NOT_EMPTY: kind = &ErrExist(); break;
    case ERROR_ACCESS_DENIED: kind = &ErrPermission(); break;
    default: break;
  }
  Error e = kind ? Error::Wrap(std::move(text), *kind) : Error::New(std::move(text));
  return e.WithPayload(SystemErrorCode{code});
}

namespace {

// Must be called right after the failing Win32 call, since any call in between may overwrite the
// thread's last-error value.
Error LastError(std::string_view op, std::string_view path) {
  return SystemError(op, path, static_cast<long>(::GetLastError()));
}

constexpr size_t kShortPathLimit = 248;  // CreateDirectoryW's limit is MAX_PATH - 12

// True when w starts with p; compare clamps the length, so a w shorter than p simply does not
// match.
bool HasPrefix(const std::wstring& w, std::wstring_view p) { return w.compare(0, p.size(), p) == 0; }

}  // namespace

std::wstring WinPath(std::string_view path) {
  std::wstring w = base::Utf8ToWide(path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  if (w.size() < kShortPathLimit || HasPrefix(w, L"\\\\?\\") || HasPrefix(w, L"\\\\.\\")) return w;
  // The \\?\ form is taken literally, so the path is made absolute and cleaned first.
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  // The first call, with a zero-size buffer, returns the needed length including the terminator.
  // Zero means the path cannot be resolved, and the unprefixed form is passed on so the real call
  // reports the error.
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  // The second call returns the length without the terminator. A value not smaller than the buffer
  // means the needed size grew between the two calls, so the unprefixed path is used instead.
  if (n == 0 || n >= full.size()) return w;
  // Drops the terminating null that the first length counted.
  full.resize(n);
  if (HasPrefix(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

namespace {

// Example: a tick count equal to the constant maps to 0, and one more tick maps to 100 ns. Times
// before 1970 give negative values.
std::int64_t FileTimeToUnixNs(const FILETIME& ft) {
  std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100 ns ticks since 1601-01-01.
  return (static_cast<std::int64_t>(t) - 116444736000000000LL) * 100;
}

FILETIME UnixNsToFileTime(std::int64_t ns) {
  // Inverse of FileTimeToUnixNs. The division truncates toward zero, so nanoseconds below one 100
  // ns tick are dropped.
  std::uint64_t t = static_cast<std::uint64_t>(ns / 100 + 116444736000000000LL);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

// Splits the value into whole seconds and a remainder kept in [0, 1e9). Example: -1 ns first gives
// sec 0 and rem -1, and the correction turns that into sec -1 and rem 999999999.
void SetTime(FileInfo& fi, const FILETIME& ft) {
  std::int64_t ns = FileTimeToUnixNs(ft);
  std::int64_t sec = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  fi.mtimeUnix = sec;
  fi.mtimeNsec = rem;
}

// Tests one bit of the reparse tag. FromAttributes treats a reparse point as a symlink only when
// that bit is set, so other reparse points are reported as plain files or folders.
bool IsNameSurrogate(DWORD tag) { return (tag & 0x20000000u) != 0; }

// Folders always report size 0. reparseTag is only looked at when the reparse-point attribute is
// set; callers pass 0 when they have no tag, which makes isSymlink false.
FileInfo FromAttributes(DWORD attrs, DWORD sizeHigh, DWORD sizeLow, const FILETIME& mtime, DWORD reparseTag) {
  FileInfo fi;
  fi.attributes = attrs;
  fi.hasAttributes = true;
  fi.isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  fi.isReparse = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  fi.isSymlink = fi.isReparse && IsNameSurrogate(reparseTag);
  fi.size = fi.isDir ? 0 : static_cast<std::int64_t>((static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow);
  SetTime(fi, mtime);
  return fi;
}

// The reparse tag of a reparse point, read from its directory entry.
DWORD ReparseTag(const std::wstring& wpath) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(wpath.c_str(), &fd);
  // A failed lookup yields tag 0, so the entry is then not treated as a symlink.
  if (h == INVALID_HANDLE_VALUE) return 0;
  ::FindClose(h);
  // For a reparse point the find data carries the reparse tag in dwReserved0; otherwise that field
  // is not used here, hence 0.
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
}

// Owns one handle and closes it on scope exit. Copying is deleted so the handle is closed exactly
// once, and both INVALID_HANDLE_VALUE and null count as no handle.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) ::CloseHandle(h_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

// Reads the attributes of whatever the handle is open on and passes tag 0, so the result never
// reports a symlink. Stat relies on this to describe a link's target.
Result<FileInfo> InfoFromHandle(HANDLE h, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!::GetFileInformationByHandle(h, &bi)) return Fail(LastError("stat", path));
  return FromAttributes(bi.dwFileAttributes, bi.nFileSizeHigh, bi.nFileSizeLow, bi.ftLastWriteTime, 0);
}

}  // namespace

namespace {
// Shared by Lstat and Stat; op only names the operation in the error message. The directory entry
// is consulted for the tag only when the attributes show a reparse point, which saves a find call
// for ordinary files.
Result<FileInfo> AttributesOf(const std::string& path, std::string_view op) {
  std::wstring w = WinPath(path);
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return Fail(LastError(op, path));
  DWORD tag = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ReparseTag(w) : 0;
  return FromAttributes(d.dwFileAttributes, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime, tag);
}
}  // namespace

// Describes the entry itself, without following a symlink.
Result<FileInfo> Lstat(const std::string& path) { return AttributesOf(path, "lstat"); }

// For a symlink (a name-surrogate reparse point) the path is opened without
// FILE_FLAG_OPEN_REPARSE_POINT, so the system follows the link and the handle describes the
// target. Any other result, including a failure, comes straight from the attribute lookup.
Result<FileInfo> Stat(const std::string& path) {
  auto fi = AttributesOf(path, "stat");
  if (!fi || !fi->isSymlink) return fi;
  // FILE_READ_ATTRIBUTES is enough for GetFileInformationByHandle, and FILE_FLAG_BACKUP_SEMANTICS
  // is what lets CreateFileW open a folder. The full share mask avoids failing on files that
  // others hold open.
  ScopedHandle h(::CreateFileW(WinPath(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return Fail(LastError("stat", path));
  return InfoFromHandle(h.get(), path);
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  // Example: "C:\data" and "C:\data\" both become the pattern "C:\data\*".
  std::wstring pattern = WinPath(path);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  // FindExInfoBasic skips the short 8.3 names, and FIND_FIRST_EX_LARGE_FETCH asks for bigger
  // batches per call.
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // An empty drive root has no "." entry: that is an empty folder, not a missing one.
    if (code == ERROR_FILE_NOT_FOUND) {
      // Only an existing folder turns this failure into an empty list; otherwise the original find
      // error is reported.
      if (auto st = Stat(path); st && st->isDir) return out;
    }
    return Fail(SystemError("open", path, static_cast<long>(code)));
  }
  for (;;) {
    std::wstring_view name(fd.cFileName);
    // The "." and ".." entries are left out of the listing.
    if (name != L"." && name != L"..") {
      DWORD tag = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
      out.push_back(DirEntry{base::WideToUtf8(name), FromAttributes(fd.dwFileAttributes, fd.nFileSizeHigh,
                                                                    fd.nFileSizeLow, fd.ftLastWriteTime, tag)});
    }
    // The find handle is closed only here, once enumeration ends by exhaustion or error.
    // ERROR_NO_MORE_FILES is the normal end.
    if (!::FindNextFileW(h, &fd)) {
      DWORD code = ::GetLastError();
      ::FindClose(h);
      if (code != ERROR_NO_MORE_FILES) return Fail(SystemError("readdir", path, static_cast<long>(code)));
      break;
    }
  }
  // Sorted by the UTF-8 names byte by byte, so the order does not depend on what the file system
  // returns.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// MOVEFILE_REPLACE_EXISTING overwrites an existing target, and MOVEFILE_WRITE_THROUGH makes the
// call return only after the move is flushed to disk. Both paths appear in an error message,
// separated by a space.
Status Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(WinPath(from).c_str(), WinPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(LastError("rename", from + " " + to));
  return Ok();
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, and SystemError maps
// that failure to ErrExist.
Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(WinPath(from).c_str(), WinPath(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return Fail(LastError("rename", from + " " + to));
  return Ok();
}

// Tries the path as a file and then as a folder. When the two calls fail with different codes, the
// attributes decide which error is reported: a folder gets the RemoveDirectoryW error, a missing
// path gets the attribute lookup's error, and otherwise the DeleteFileW error stands. When both
// codes match, that shared code is reported.
Status Remove(const std::string& path) {
  std::wstring w = WinPath(path);
  if (::DeleteFileW(w.c_str())) return Ok();
  // Saved before RemoveDirectoryW overwrites the last-error value.
  DWORD e = ::GetLastError();
  if (::RemoveDirectoryW(w.c_str())) return Ok();
  DWORD e1 = ::GetLastError();
  if (e1 != e) {
    DWORD a = ::GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      e = ::GetLastError();
    } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
      e = e1;
    } else if (a & FILE_ATTRIBUTE_READONLY) {
      // A read-only file cannot be deleted until the flag is cleared.
      if (::SetFileAttributesW(w.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
        // After the flag is cleared the delete is retried once; if clearing fails, the first
        // DeleteFileW error is kept.
        if (::DeleteFileW(w.c_str())) return Ok();
        e = ::GetLastError();
      }
    }
  }
  return Fail(SystemError("remove", path, static_cast<long>(e)));
}

namespace fsdetail {
// Creates one folder level. An existing path fails with ERROR_ALREADY_EXISTS, which maps to
// ErrExist, and a missing parent fails as not-exist.
Status Mkdir(const std::string& path) {
  if (!::CreateDirectoryW(WinPath(path).c_str(), nullptr)) return Fail(LastError("mkdir", path));
  return Ok();
}
}  // namespace fsdetail

// Only the last-write time changes; the null creation and access pointers leave those times as
// they are. Example: mtimeUnix 1 and mtimeNsec 50 give 1000000050 ns, which becomes 10000000 ticks
// before the epoch offset is added.
Status SetFileTimes(const std::string& path, std::int64_t mtimeUnix, std::int64_t mtimeNsec) {
  // FILE_WRITE_ATTRIBUTES is the access SetFileTime needs, and backup semantics lets folders be
  // opened too.
  ScopedHandle h(::CreateFileW(WinPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return Fail(LastError("chtimes", path));
  FILETIME ft = UnixNsToFileTime(mtimeUnix * 1000000000 + mtimeNsec);
  if (!::SetFileTime(h.get(), nullptr, nullptr, &ft)) return Fail(LastError("chtimes", path));
  return Ok();
}

Result<std::string> Getwd() {
  // Uses the same two-call pattern as WinPath: the first call returns the size with the
  // terminator, the second the length without it.
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return Fail(LastError("getwd", ""));
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  // A second length not below the buffer size means the folder changed between the calls and the
  // buffer is now too small.
  if (n == 0 || n >= buf.size()) return Fail(LastError("getwd", ""));
  buf.resize(n);
  return base::WideToUtf8(buf);
}

// ---- File -------------------------------------------------------------------------------

Result<File> File::Open(const std::string& path, unsigned flags, unsigned /*perm*/) {
  // Read access is the default when no flag asks for read or write.
  DWORD access = 0;
  if (flags & kOpenRead) access |= GENERIC_READ;
  // Append opens with FILE_APPEND_DATA but not general write access, so each write lands at the
  // end of the file. Append wins over kOpenWrite when both are given.
  if (flags & kOpenAppend) access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  else if (flags & kOpenWrite) access |= GENERIC_WRITE;
  if (access == 0) access = GENERIC_READ;
  DWORD disp = OPEN_EXISTING;
  // The creation mode is checked in this order. Create with exclusive fails if the file exists,
  // create with truncate empties or creates it, and create alone opens or creates it. Truncate
  // alone, or no flag at all, needs an existing file.
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) disp = CREATE_NEW;
  else if ((flags & kOpenCreate) && (flags & kOpenTruncate)) disp = CREATE_ALWAYS;
  else if (flags & kOpenCreate) disp = OPEN_ALWAYS;
  else if (flags & kOpenTruncate) disp = TRUNCATE_EXISTING;
  // perm is ignored on this platform. All share modes are granted so other handles can keep
  // reading, writing, renaming or deleting the file while it is open.
  HANDLE h = ::CreateFileW(WinPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disp, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError("open", path));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

namespace {

// Returned by every File method except Close once the handle is closed.
Error NotOpen(const std::string& path) { return Error::New(base::Sprintf("%s: file already closed", path)); }

// Caps a single ReadFile or WriteFile call at 1 GiB so the count always fits the DWORD the API
// takes. Larger requests are split by the loops below, or returned short by Read.
constexpr DWORD kMaxIo = 1u << 30;

// Moves the handle's file pointer relative to method and returns the new absolute position. With
// offset 0 and FILE_CURRENT it only reports where the pointer is.
Result<std::int64_t> Position(HANDLE h, std::int64_t off, DWORD method, const std::string& path) {
  LARGE_INTEGER d, out;
  d.QuadPart = off;
  if (!::SetFilePointerEx(h, d, &out, method)) return Fail(LastError("seek", path));
  return static_cast<std::int64_t>(out.QuadPart);
}

// Splits a 64-bit offset into the two 32-bit halves OVERLAPPED uses; for example, offset
// 0x100000005 gives OffsetHigh 1 and Offset 5.
OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return ov;
}

}  // namespace

// Reads once from the current position and may return fewer than n bytes. A result of 0 means end
// of data, which includes a closed pipe reported as ERROR_BROKEN_PIPE.
Result<size_t> File::Read(char* buf, size_t n) {
  if (!IsOpen()) return Fail(NotOpen(path_));
  DWORD got = 0;
  if (!::ReadFile(Hd(h_), buf, static_cast<DWORD>(std::min<size_t>(n, kMaxIo)), &got, nullptr)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(SystemError("read", path_, static_cast<long>(e)));
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::ReadAt(char* buf, size_t n, std::int64_t offset) {
  if (!IsOpen()) return Fail(NotOpen(path_));
  // A positioned read on a synchronous handle moves the file pointer: put it back afterwards.
  auto cur = Position(Hd(h_), 0, FILE_CURRENT, path_);
  // If the current position cannot be read, nothing is read at all.
  if (!cur) return Fail(cur.error());
  size_t total = 0;
  Result<size_t> result = size_t{0};
  while (total < n) {
    // Each chunk names its own offset, so after a short chunk the next pass continues at offset
    // plus total.
    OVERLAPPED ov = At(offset + static_cast<std::int64_t>(total));
    DWORD got = 0;
    if (!::ReadFile(Hd(h_), buf + total, static_cast<DWORD>(std::min<size_t>(n - total, kMaxIo)), &got, &ov)) {
      DWORD e = ::GetLastError();
      // Reaching end of file stops the loop with what was read so far. Other errors also restore
      // the file pointer before they are returned.
      if (e == ERROR_HANDLE_EOF) break;
      result = Fail(SystemError("read", path_, static_cast<long>(e)));
      break;
    }
    // A zero-byte success also means end of file; without this check the loop would spin forever
    // at the end.
    if (got == 0) break;
    total += got;
  }
  (void)Position(Hd(h_), *cur, FILE_BEGIN, path_);
  if (!result) return result;
  // Less than n only when the file ended first.
  return total;
}

// Loops because WriteFile may write fewer bytes than asked, and each call is also capped at
// kMaxIo.
Status File::Write(std::string_view data) {
  if (!IsOpen()) return Fail(NotOpen(path_));
  while (!data.empty()) {
    DWORD put = 0;
    if (!::WriteFile(Hd(h_), data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), kMaxIo)), &put, nullptr))
      return Fail(LastError("write", path_));
    data.remove_prefix(put);
  }
  return Ok();
}

// Same shape as ReadAt: each chunk writes at an explicit offset, and the saved pointer is restored
// whether or not a chunk failed.
Status File::WriteAt(std::string_view data, std::int64_t offset) {
  if (!IsOpen()) return Fail(NotOpen(path_));
  auto cur = Position(Hd(h_), 0, FILE_CURRENT, path_);
  if (!cur) return Fail(cur.error());
  Status result = Ok();
  while (!data.empty()) {
    OVERLAPPED ov = At(offset);
    DWORD put = 0;
    if (!::WriteFile(Hd(h_), data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), kMaxIo)), &put, &ov)) {
      result = Fail(LastError("write", path_));
      break;
    }
    data.remove_prefix(put);
    offset += put;
  }
  (void)Position(Hd(h_), *cur, FILE_BEGIN, path_);
  return result;
}

Status File::Sync() {
  if (!IsOpen()) return Fail(NotOpen(path_));
  // Asks the system to write the file's cached data and metadata to the device.
  if (!::FlushFileBuffers(Hd(h_))) return Fail(LastError("sync", path_));
  return Ok();
}

Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  if (!IsOpen()) return Fail(NotOpen(path_));
  // kSet maps to FILE_BEGIN, kCurrent to FILE_CURRENT, and any other value to FILE_END.
  DWORD m = whence == Whence::kSet ? FILE_BEGIN : whence == Whence::kCurrent ? FILE_CURRENT : FILE_END;
  return Position(Hd(h_), offset, m, path_);
}

Result<std::int64_t> File::Size() const {
  if (!IsOpen()) return Fail(NotOpen(path_));
  LARGE_INTEGER sz;
  if (!::GetFileSizeEx(Hd(h_), &sz)) return Fail(LastError("stat", path_));
  return static_cast<std::int64_t>(sz.QuadPart);
}

// Sets the end of file to size, which shrinks or extends the file.
Status File::Truncate(std::int64_t size) {
  if (!IsOpen()) return Fail(NotOpen(path_));
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(Hd(h_), FileEndOfFileInfo, &info, sizeof info))
    return Fail(LastError("truncate", path_));
  return Ok();
}

// Works from the open handle, so the result describes what the handle refers to and never reports
// a symlink.
Result<FileInfo> File::Stat() const {
  if (!IsOpen()) return Fail(NotOpen(path_));
  return InfoFromHandle(Hd(h_), path_);
}

// Closing twice is allowed: the second call finds no handle and succeeds.
Status File::Close() {
  if (!IsOpen()) return Ok();
  HANDLE h = Hd(h_);
  // The handle is marked closed before CloseHandle runs, so even after a failed close the same
  // value is never closed again.
  h_ = kInvalid;
  if (!::CloseHandle(h)) return Fail(LastError("close", path_));
  return Ok();
}

// ---- user folders -----------------------------------------------------------------------

namespace {
// An unset variable and an empty one are treated alike: both give an error naming the variable in
// its shown form.
Result<std::string> EnvDir(const char* var, const char* shown) {
  std::string d = Getenv(var);
  if (d.empty()) return Fail(base::Sprintf("%s is not defined", shown));
  return d;
}
}  // namespace

Result<std::string> UserCacheDir() { return EnvDir("LocalAppData", "%LocalAppData%"); }
Result<std::string> UserConfigDir() { return EnvDir("AppData", "%AppData%"); }
Result<std::string> LocalAppDataDir() { return EnvDir("LOCALAPPDATA", "%LOCALAPPDATA%"); }

// Falls back to a fixed path when the system call fails or reports a length too large for buf.
std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  // The call returns the length without the terminator when it fits, or the size it needs when the
  // buffer is too small. That is why a value above MAX_PATH + 1 counts as failure.
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  // Drop the trailing separator, except for a drive root ("C:\").
  if (w.size() > 3 && w.back() == L'\\') w.pop_back();
  return base::WideToUtf8(w);
}

Result<std::string> HomeDir() { return EnvDir("USERPROFILE", "%userprofile%"); }

}  // namespace brindlecove::platform
