/*
 * Starts a peer with posix_spawnp, wiring one pipe to its stdin and a second pipe to both its
 * stdout and stderr; the parent keeps the write end of the first and the read end of the second.
 * WaitFor reads that pipe into output_ and scans only whole lines past scanned_, so repeated calls
 * resume after the last line examined. Stop closes stdin, sends SIGTERM, blocks in waitpid and
 * then closes the output pipe. The destructor and move assignment both call it.
 */
#include "testing/peers/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace brindlecove::peers {

// Falls back to "." when BC_SOURCE_DIR is not defined at build time.
std::string SourceDir() {
#ifdef BC_SOURCE_DIR
  return BC_SOURCE_DIR;
#else
  return ".";
#endif
}

base::Result<PeerProcess> PeerProcess::Start(const std::vector<std::string>& argv, const std::string& cwd) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 copies onto fds 0, 1 and 2
  // do not carry the flag, so those stay open.
  if (pipe2(in, O_CLOEXEC) != 0) return base::Fail(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return base::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's ends, so a read sees end of file once the child and its
  // descendants have closed the pipe.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return base::Fail(base::Sprintf("start %s: %s", argv[0], std::strerror(rc)));
  }
  PeerProcess p;
  p.pid_ = pid;
  p.stdinFd_ = in[1];
  p.outFd_ = out[0];
  return p;
}

// Delegates to move assignment. Stop on the default state does nothing, because every fd and the
// pid are -1.
PeerProcess::PeerProcess(PeerProcess&& o) noexcept { *this = std::move(o); }

PeerProcess& PeerProcess::operator=(PeerProcess&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    stdinFd_ = std::exchange(o.stdinFd_, -1);
    outFd_ = std::exchange(o.outFd_, -1);
    output_ = std::move(o.output_);
    scanned_ = o.scanned_;
  }
  return *this;
}

PeerProcess::~PeerProcess() { Stop(); }

void PeerProcess::Stop() {
  if (stdinFd_ >= 0) close(std::exchange(stdinFd_, -1));
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (outFd_ >= 0) close(std::exchange(outFd_, -1));
}

base::Result<std::string> PeerProcess::WaitFor(const std::regex& re, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Complete lines not yet looked at.
    size_t nl;
    while ((nl = output_.find('\n', scanned_)) != std::string::npos) {
      std::string line = output_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      std::smatch m;
      // Returns the first capture group when the regex has one, otherwise the whole match.
      if (std::regex_search(line, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("peer gave no sign of life: " + output_);
    pollfd pfd{outFd_, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout loops back to the deadline check, which then fails.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = read(outFd_, buf, sizeof buf);
    // End of file or a read error means the peer is gone.
    if (got <= 0) return base::Fail("peer exited: " + output_);
    output_.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace brindlecove::peers
