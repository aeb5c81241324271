/*
 * A platform-neutral file-system layer covering shared error values, separator and volume helpers,
 * randomly named temporary files and folders, TempFile's write-then-rename commit, whole-file
 * reads and writes, and recursive folder creation and removal. Everything here is built from File,
 * Stat, Lstat, ListDir, Remove, Rename and fsdetail::Mkdir, so only the separator and volume rules
 * differ by platform.
 */
#include "internal/platform/fs.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "internal/platform/crypto.hpp"
#include "internal/platform/fs_internal.hpp"

namespace brindlecove::platform {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

// Each error is a single instance created on first use, which callers test for with base::Is.
const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

const Error& ErrExist() {
  static const Error e = Error::New("file already exists");
  return e;
}

const Error& ErrPermission() {
  static const Error e = Error::New("permission denied");
  return e;
}

std::chrono::system_clock::time_point FileInfo::ModTime() const {
  // Whole seconds plus the nanosecond part, then converted to the system clock's own tick, which
  // drops any finer precision.
  auto d = std::chrono::seconds(mtimeUnix) + std::chrono::nanoseconds(mtimeNsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

namespace fsdetail {

bool IsSep(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

size_t VolumeLen(std::string_view p) {
#ifdef _WIN32
  if (p.size() >= 2 && p[1] == ':') return 2;
  // \\host\share
  if (p.size() >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]) && p[2] != '.' && p[2] != '?') {
    size_t n = 3;
    while (n < p.size() && !IsSep(p[n])) ++n;
    if (n >= p.size()) return 0;
    ++n;
    while (n < p.size() && !IsSep(p[n])) ++n;
    return n;
  }
  return 0;
#else
  (void)p;
  return 0;
#endif
}

// Drops the trailing separators, then the last name, then the separators before it, except one
// right after the volume. For "/a/b/" this gives "/a", "/a" gives "/", and a bare name "a" gives
// "" (the empty volume).
std::string ParentDir(std::string_view p) {
  size_t vol = VolumeLen(p);
  size_t i = p.size();
  while (i > vol && IsSep(p[i - 1])) --i;
  while (i > vol && !IsSep(p[i - 1])) --i;
  if (i == vol) return std::string(p.substr(0, vol));
  size_t j = i;
  while (j > vol + 1 && IsSep(p[j - 1])) --j;
  return std::string(p.substr(0, j));
}

std::string JoinName(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!IsSep(out.back())) out += '/';
#ifdef _WIN32
  // The separator added on Windows is a backslash; a dir that already ends in either separator
  // gets none.
  if (!IsSep(dir.back())) out.back() = '\\';
#endif
  out += name;
  return out;
}

std::string RandomSuffix() {
  auto r = RandomBytes(6);
  if (r) return HexEncode(*r);
  // Only a broken random source gets here; a counter with the time keeps names distinct.
  static std::atomic<unsigned> counter{0};
  auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return base::Sprintf("%x%x", static_cast<std::uint64_t>(t), counter.fetch_add(1));
}

}  // namespace fsdetail

namespace {

// Splits a Go-style pattern at its last "*".
Result<std::pair<std::string, std::string>> SplitPattern(std::string_view pattern) {
  for (char c : pattern)
    if (fsdetail::IsSep(c)) return Fail(base::Sprintf("pattern %q contains a path separator", pattern));
  // The last "*" is replaced by the random part: ".a.txt.*.tmp" splits into ".a.txt." and ".tmp",
  // and a pattern without "*" gets the random part at its end.
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::pair{std::string(pattern), std::string()};
  return std::pair{std::string(pattern.substr(0, star)), std::string(pattern.substr(star + 1))};
}

std::string TempDirOr(const std::string& dir) { return dir.empty() ? TempDir() : dir; }

}  // namespace

Result<File> CreateTempFile(const std::string& dir, std::string_view pattern) {
  auto parts = SplitPattern(pattern);
  if (!parts) return Fail(parts.error());
  std::string d = TempDirOr(dir);
  // Exclusive create fails with ErrExist on a name clash, and that is the only error retried;
  // success or any other error returns at once. Mode 0600 gives only the owner read and write
  // access.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = fsdetail::JoinName(d, parts->first + fsdetail::RandomSuffix() + parts->second);
    auto f = File::Open(path, kOpenRead | kOpenWrite | kOpenCreate | kOpenExclusive, 0600);
    if (f || !base::Is(f.error(), ErrExist())) return f;
  }
  return Fail(base::Sprintf("createtemp %s: too many files with the same name", d));
}

Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern) {
  auto parts = SplitPattern(pattern);
  if (!parts) return Fail(parts.error());
  std::string d = TempDirOr(dir);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = fsdetail::JoinName(d, parts->first + fsdetail::RandomSuffix() + parts->second);
    auto st = fsdetail::Mkdir(path);
    if (st) return path;
    if (!base::Is(st.error(), ErrExist())) return Fail(st.error());
  }
  return Fail(base::Sprintf("mkdirtemp %s: too many folders with the same name", d));
}

// ---- TempFile ---------------------------------------------------------------------------

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view pattern) {
  auto f = CreateTempFile(dir, pattern);
  if (!f) return Fail(f.error());
  std::string path = f->path();
  TempFile t(std::move(*f), std::move(path));
  // Marks the file as pending, so Discard closes and deletes it unless Commit or Keep runs first.
  t.done_ = false;
  return t;
}

TempFile::TempFile(TempFile&& o) noexcept
    : file_(std::move(o.file_)), path_(std::move(o.path_)), done_(o.done_) {
  // The source is marked finished so that its destructor leaves the moved file alone.
  o.done_ = true;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // Any file this object still holds is discarded before it takes over the other one.
    Discard();
    file_ = std::move(o.file_);
    path_ = std::move(o.path_);
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() {
  if (done_) return;
  // Setting done_ first makes a second call do nothing; close and remove errors are ignored
  // because this also runs from the destructor.
  done_ = true;
  (void)file_.Close();
  (void)Remove(path_);
}

Status TempFile::Commit(const std::string& target) {
  if (done_) return Fail(base::Sprintf("commit %s: temporary file already closed", path_));
  // The file is synced before it is closed and renamed, so the data is on disk before the target
  // name points to it. If any step fails, done_ stays false and the destructor removes the
  // temporary file.
  if (auto s = file_.Sync(); !s) return s;
  if (auto s = file_.Close(); !s) return s;
  if (auto s = Rename(path_, target); !s) return s;
  done_ = true;
  return Ok();
}

Status TempFile::Keep() {
  if (done_) return Fail(base::Sprintf("keep %s: temporary file already closed", path_));
  auto s = file_.Close();
  if (!s) return s;
  done_ = true;
  return Ok();
}

// ---- whole files ------------------------------------------------------------------------

// The handle is the only platform part of these; Open and Close hold the system calls.
Result<File> File::Create(const std::string& path) {
  return Open(path, kOpenRead | kOpenWrite | kOpenCreate | kOpenTruncate);
}

File::File(File&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = kInvalid; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = kInvalid;
  }
  return *this;
}

File::~File() { (void)Close(); }

bool File::IsOpen() const { return h_ != kInvalid; }

Result<size_t> File::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = Read(buf + got, n - got);
    if (!r) return Fail(r.error());
    // A zero read means end of file, so the count returned can be less than n without an error.
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::Open(path, kOpenRead);
  if (!f) return Fail(f.error());
  std::string out;
  // The size only sets the reservation; reading goes on until a zero read, so a file whose size
  // has changed is still read to its end.
  if (auto sz = f->Size(); sz && *sz > 0) out.reserve(static_cast<size_t>(*sz));
  char buf[64 * 1024];
  for (;;) {
    auto r = f->Read(buf, sizeof buf);
    if (!r) return Fail(r.error());
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data) {
  auto f = File::Create(path);
  if (!f) return Fail(f.error());
  if (auto s = f->Write(data); !s) return s;
  // Close's status is returned, so errors that appear only on close are not lost.
  return f->Close();
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string dir = fsdetail::ParentDir(path);
  // A bare file name has an empty parent, which stands for the current folder.
  if (dir.empty()) dir = ".";
  size_t i = path.size();
  while (i > 0 && !fsdetail::IsSep(path[i - 1])) --i;
  // The temporary file goes in the target's own folder: for "dir/a.txt" the pattern is
  // ".a.txt.*.tmp", and Commit then renames that file over the target.
  auto t = TempFile::Create(dir, "." + path.substr(i) + ".*.tmp");
  if (!t) return Fail(t.error());
  if (auto s = t->Write(data); !s) return s;
  return t->Commit(path);
}

// ---- folders ----------------------------------------------------------------------------

Status MkdirAll(const std::string& path) {
  if (auto st = Stat(path); st) {
    if (st->isDir) return Ok();
    // An existing path that is not a folder fails with the platform's not-a-directory code.
    return Fail(SystemError("mkdir", path,
#ifdef _WIN32
                            267 /* ERROR_DIRECTORY */
#else
                            20 /* ENOTDIR */
#endif
                            ));
  }
  std::string parent = fsdetail::ParentDir(path);
  // Recursion stops at an empty parent, at a bare volume such as "C:", or at a root that is its
  // own parent, such as "/".
  if (!parent.empty() && parent.size() > fsdetail::VolumeLen(parent) && parent != path) {
    if (auto s = MkdirAll(parent); !s) return s;
  }
  auto s = fsdetail::Mkdir(path);
  if (!s) {
    // Someone else may have made it in between.
    if (auto st = Lstat(path); st && st->isDir) return Ok();
    return s;
  }
  return Ok();
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  auto st = Lstat(path);
  if (!st) return base::Is(st.error(), ErrNotExist()) ? Ok() : Status(Fail(st.error()));
  // A symbolic link is removed as itself, and its target is never entered.
  if (st->isDir && !st->isSymlink) {
    auto entries = ListDir(path);
    // A folder that vanished after Lstat is not an error; its entries are simply skipped.
    if (!entries && !base::Is(entries.error(), ErrNotExist())) return Fail(entries.error());
    if (entries) {
      for (const auto& e : *entries)
        if (auto s = RemoveAll(fsdetail::JoinName(path, e.name)); !s) return s;
    }
  }
  auto s = Remove(path);
  // A path that another process has already deleted still counts as removed.
  if (!s && base::Is(s.error(), ErrNotExist())) return Ok();
  return s;
}

}  // namespace brindlecove::platform
