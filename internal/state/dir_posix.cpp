/*
 * Creates the parent folder chain of a file path on POSIX. ensureDir takes the folder part, and
 * MakeDirs recurses upward until it meets an existing folder, then creates each missing level with
 * mode 0700 on the way back down.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/path.hpp"
#include "internal/state/dir.hpp"

namespace brindlecove::state {

namespace {

base::Status MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(base::Sprintf("mkdir %s: not a directory", dir));
  }
  std::string parent = base::DirPath(dir, base::PathStyle::kPosix);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  // EEXIST is accepted so that a folder created concurrently between the stat and the mkdir does
  // not count as a failure.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(base::Sprintf("mkdir %s: %s", dir, std::strerror(errno)));
  return base::Ok();
}

}  // namespace

base::Status ensureDir(const std::string& path) {
  std::string dir = base::DirPath(path, base::PathStyle::kPosix);
  if (dir == "." || dir == "/") return base::Ok();
  return MakeDirs(dir);
}

}  // namespace brindlecove::state
