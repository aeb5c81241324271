/*
 * Joins size and modification second with a colon, so size 12 and second 300 give "12:300".
 */
#include "internal/sync/fingerprint.hpp"

namespace brindlecove::sync {

std::string Fingerprint(std::int64_t size, std::int64_t mtimeUnix) {
  std::string out = std::to_string(size);
  out += ':';
  out += std::to_string(mtimeUnix);
  return out;
}

}  // namespace brindlecove::sync
