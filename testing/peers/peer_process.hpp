// A child process for tests that talk to a real peer (a TUS server, an S3 server) on loopback.
// The child's standard input is a pipe that stays open while the object lives; standard output
// and error are read together. The destructor ends and reaps the child.
#pragma once

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace brindlecove::peers {

class PeerProcess {
 public:
  // argv[0] is looked up in PATH.
  static base::Result<PeerProcess> Start(const std::vector<std::string>& argv, const std::string& cwd = "");

  PeerProcess() = default;
  PeerProcess(PeerProcess&& o) noexcept;
  PeerProcess& operator=(PeerProcess&& o) noexcept;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();

  // Reads output until a line matches re (returns its first group) or the time runs out.
  base::Result<std::string> WaitFor(const std::regex& re, std::chrono::milliseconds timeout);
  const std::string& output() const { return output_; }

 private:
  void Stop();
  int pid_ = -1;
  int stdinFd_ = -1;
  int outFd_ = -1;
  std::string output_;
  size_t scanned_ = 0;
};

// The source tree's root (for testing/peers and its node_modules).
std::string SourceDir();

}  // namespace brindlecove::peers
