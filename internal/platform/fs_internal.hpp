// Helpers shared by the portable and the platform parts of fs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace brindlecove::platform::fsdetail {

bool IsSep(char c);
// The length of a leading volume name ("C:", "\\host\share"; 0 on Linux).
size_t VolumeLen(std::string_view p);
// The folder part of p without trailing separators ("" when p has no separator).
std::string ParentDir(std::string_view p);
std::string JoinName(std::string_view dir, std::string_view name);
// Creates one folder; ErrExist when something is there.
base::Status Mkdir(const std::string& path);
// 12 random lower-case hex digits for temporary names.
std::string RandomSuffix();

}  // namespace brindlecove::platform::fsdetail
