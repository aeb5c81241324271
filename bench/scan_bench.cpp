// The local scan over a generated tree of 100,000 files in 1,000 folders, timed beside
// `find <dir> -printf '%s %T@\n'` over the same tree in the same run (warm cache).
//
//   scan_bench [dir]   (default: $BC_BENCH_DIR or /tmp, tree in <dir>/scan-bench-tree)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/find_baseline.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/scan.hpp"

extern char** environ;

namespace {

using namespace brindlecove;
using Clock = std::chrono::steady_clock;

constexpr int kTop = 10;
constexpr int kSub = 100;  // 10 x 100 = 1,000 folders
constexpr int kFilesPerFolder = 100;

bool makeTree(const std::string& root) {
  // The marker is written only after every file exists, so a tree from an earlier complete run is
  // reused as it is, while a half-built one lacks the marker and is removed and rebuilt.
  std::string marker = root + ".complete";
  if (platform::Lstat(marker)) return true;
  (void)platform::RemoveAll(root);
  for (int t = 0; t < kTop; ++t) {
    for (int s = 0; s < kSub; ++s) {
      std::string dir = root + "/top" + std::to_string(t) + "/folder" + std::to_string(s);
      if (!platform::MkdirAll(dir)) return false;
      for (int f = 0; f < kFilesPerFolder; ++f) {
        // File sizes run from 0 to 199 bytes: file 6 holds (6*37)%200 = 22 bytes, and file 0 is
        // empty.
        std::string body(static_cast<size_t>((f * 37) % 200), 'x');
        if (!platform::WriteFile(dir + "/file" + std::to_string(f) + ".dat", body)) return false;
      }
    }
  }
  return static_cast<bool>(platform::WriteFile(marker, ""));
}

double timeScan(const std::string& root, size_t* files) {
  auto start = Clock::now();
  auto r = sync::ScanLocalWithProgress(root, nullptr);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  *files = r ? r->size() : 0;
  return r ? secs : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an odd count this is the middle value; for the 7 runs it is the fourth smallest.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : (std::getenv("BC_BENCH_DIR") ? std::getenv("BC_BENCH_DIR") : "/tmp");
  std::string root = base + "/scan-bench-tree";
  if (!makeTree(root)) {
    std::fprintf(stderr, "cannot create the tree under %s\n", root.c_str());
    return 1;
  }
  // Warm the cache with one run of each.
  size_t files = 0;
  bench::timeFind(root);
  timeScan(root, &files);
  constexpr int kRuns = 7;
  std::vector<double> finds, scans;
  // The find and scan runs alternate, so both see the same cache state within each round.
  for (int i = 0; i < kRuns; ++i) {
    finds.push_back(bench::timeFind(root));
    scans.push_back(timeScan(root, &files));
  }
  double f = median(finds), s = median(scans);
  // The folder count adds the 10 top folders to the 1,000 that hold files, giving 1,010.
  std::printf("tree: %s (%d folders, %zu files kept by the scan)\n", root.c_str(), kTop * kSub + kTop,
              files);
  std::printf("find -printf '%%s %%T@\\n': %8.1f ms (median of %d)\n", f * 1000, kRuns);
  std::printf("ScanLocalWithProgress:    %8.1f ms (median of %d)\n", s * 1000, kRuns);
  // When the find median is not positive, as with -1 from a find that could not start, the ratio
  // prints as 0.
  std::printf("ratio scan/find:          %8.2f (target <= 1.25)\n", f > 0 ? s / f : 0.0);
  return 0;
}
