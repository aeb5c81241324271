// Log lines on standard error, each prefixed with the local date and time
// ("2006/01/02 15:04:05 ").
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace brindlecove::cli {

class Logger {
 public:
  explicit Logger(std::ostream& out) : out_(out) {}
  // Writes one line (a trailing newline is added when missing).
  void Print(const std::string& message);

 private:
  std::ostream& out_;
  std::mutex mu_;
};

// "YYYY/MM/DD HH:MM:SS" in local time for the given Unix time.
std::string LogTimePrefix(std::int64_t unixSec);

}  // namespace brindlecove::cli
