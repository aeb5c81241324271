/*
 * Builds each log line with a local-time prefix from the current Unix second, then writes it under
 * a mutex and flushes, so lines from several threads never interleave.
 */
#include "cmd/brindlecove-client/log.hpp"

#include <chrono>

#include "internal/base/error.hpp"
#include "internal/base/text.hpp"

namespace brindlecove::cli {

std::string LogTimePrefix(std::int64_t unixSec) {
  base::CivilTime t = base::ToCivil(unixSec, base::LocalOffsetSeconds(unixSec));
  return base::Sprintf("%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

void Logger::Print(const std::string& message) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string line = LogTimePrefix(now) + " " + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(mu_);
  out_ << line << std::flush;
}

}  // namespace brindlecove::cli
