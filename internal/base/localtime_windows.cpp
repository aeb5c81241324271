/*
 * Gives the local UTC offset in seconds at a Unix time. The time becomes a UTC FILETIME, is
 * converted to local time by the current zone rules, and the tick difference is divided back into
 * seconds. Any failed conversion yields 0.
 */
#include <windows.h>

#include "internal/base/text.hpp"

namespace brindlecove::base {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;

std::int64_t FileTimeTicks(const FILETIME& ft) {
  return (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

int LocalOffsetSeconds(std::int64_t unixSec) {
  // Seconds become 100-ns ticks since 1601, so Unix time 0 is exactly kEpochDelta ticks.
  std::int64_t ticks = unixSec * 10000000LL + kEpochDelta;
  FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utcSys, localSys;
  if (!FileTimeToSystemTime(&utc, &utcSys)) return 0;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utcSys, &localSys)) return 0;
  FILETIME local;
  if (!SystemTimeToFileTime(&localSys, &local)) return 0;
  return static_cast<int>((FileTimeTicks(local) - ticks) / 10000000LL);
}

}  // namespace brindlecove::base
