// The fingerprint of a file: its size and modification second, "size:mtime".
#pragma once

#include <cstdint>
#include <string>

namespace brindlecove::sync {

std::string Fingerprint(std::int64_t size, std::int64_t mtimeUnix);

}  // namespace brindlecove::sync
