// Helpers for the platform tests: a fresh folder per test under BC_TEST_TMPDIR.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/env.hpp"
#include "internal/platform/fs.hpp"
#include "testing/support/test_dir.hpp"

namespace brindlecove::platform::testutil {

using testsupport::Join;
using testsupport::TestRoot;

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
