// Kept apart from fs.cpp so that only callers of AbsPath link the lexical path functions.
#include "internal/base/path.hpp"
#include "internal/platform/fs.hpp"

namespace brindlecove::platform {

base::Result<std::string> AbsPath(const std::string& path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  auto wd = Getwd();
  if (!wd) return base::Fail(wd.error());
  return base::JoinPath(*wd, path);
}

}  // namespace brindlecove::platform
