// Where tests keep their files: a folder under BC_TEST_TMPDIR, in the form the platform's calls
// take.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brindlecove::testsupport {

// BC_TEST_TMPDIR, else "brindlecove-test" in the system's temporary folder: never the current
// folder, so a run outside CTest leaves no files in the checkout.
inline std::string TestRoot() {
  const char* root = std::getenv("BC_TEST_TMPDIR");
  std::string base = root && *root
                         ? std::string(root)
                         : (std::filesystem::temp_directory_path() / "brindlecove-test").string();
#ifdef _WIN32
  // The build hands its Linux path to the Wine process: reach it through Wine's drive Z:.
  if (!base.empty() && base[0] == '/') base = "Z:" + base;
#endif
  return base;
}

// dir and name joined by the platform's separator.
inline std::string Join(const std::string& dir, const std::string& name) {
#ifdef _WIN32
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

// TestRoot()/name, emptied of anything an earlier run left there.
inline std::string FreshDir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(TestRoot()) / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

}  // namespace brindlecove::testsupport
