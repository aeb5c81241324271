// The baseline the file-tree benchmarks compare against: find listing every entry with its size
// and modification time, output dropped.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace brindlecove::bench {

// Runs find over root; returns the wall time in seconds, or -1 when find cannot start.
inline double timeFind(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string printf = "%s %T@\\n";
  std::vector<char*> argv = {const_cast<char*>("find"), const_cast<char*>(root.c_str()),
                             const_cast<char*>("-printf"), printf.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace brindlecove::bench
