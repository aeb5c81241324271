// Helpers for the platform tests: a fresh folder per test under BC_TEST_TMPDIR.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/env.hpp"
#include "internal/platform/fs.hpp"

namespace brindlecove::platform::testutil {

// The folder for test files. Under Wine a Linux path is reached through drive Z:.
inline std::string TestRoot() {
  std::string root = Getenv("BC_TEST_TMPDIR");
  if (root.empty()) return TempDir();
#ifdef _WIN32
  if (root[0] == '/') root = "Z:" + root;
#endif
  return root;
}

inline std::string Join(const std::string& dir, const std::string& name) {
#ifdef _WIN32
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

// A new empty folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    auto root = TestRoot();
    EXPECT_TRUE(MkdirAll(root)) << root;
    auto d = MkdirTemp(root, "platform-*");
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    if (d) path_ = *d;
  }
  ~ScratchDir() {
    if (!path_.empty()) (void)RemoveAll(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return Join(path_, name); }

 private:
  std::string path_;
};

}  // namespace brindlecove::platform::testutil
