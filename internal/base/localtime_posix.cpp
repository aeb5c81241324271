/*
 * Gives the local UTC offset in seconds at a Unix time from tm_gmtoff, or 0 if conversion fails.
 */
#include <time.h>

#include "internal/base/text.hpp"

namespace brindlecove::base {

int LocalOffsetSeconds(std::int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace brindlecove::base
