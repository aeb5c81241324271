// Whole sync runs in "mirror_local" over a generated tree against the in-process fake service on
// loopback: the first run (everything uploads), a run with nothing changed and a run after 1%
// of the files changed locally. Each run's time is printed beside the time of
// `find <dir> -printf '%s %T@\n'` over the same tree in the same run (warm cache), with the
// peak resident memory of the process (the in-process service's copy of the files included).
//
//   sync_bench [files] [dir]   (default: 100000 files, dir $BC_BENCH_DIR or /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/find_baseline.hpp"
#include "internal/platform/fs.hpp"
#include "internal/state/sqlite.hpp"
#include "internal/sync/runner.hpp"
#include "testing/fakeservice/harness.hpp"

extern char** environ;

namespace {

using namespace brindlecove;
using Clock = std::chrono::steady_clock;

// 100 files per folder and, in filePath, 100 folders per top folder, so 100,000 files fill top0 to
// top9.
constexpr int kFilesPerFolder = 100;

// File n goes in folder n/100, which is split into a top folder and a subfolder: n 12345 is folder
// 123, so top1/folder23/file45.dat.
std::string filePath(const std::string& root, int n) {
  int folder = n / kFilesPerFolder;
  return root + "/top" + std::to_string(folder / 100) + "/folder" + std::to_string(folder % 100) +
         "/file" + std::to_string(n % kFilesPerFolder) + ".dat";
}

// Everything before the last slash; main also uses it to get the database file's folder.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool makeTree(const std::string& root, int files) {
  (void)platform::RemoveAll(root);
  std::string lastDir;
  for (int n = 0; n < files; ++n) {
    std::string path = filePath(root, n);
    std::string dir = parentOf(path);
    // Files are made in index order, so one folder's files come one after another and MkdirAll
    // runs only once per folder.
    if (dir != lastDir) {
      if (!platform::MkdirAll(dir)) return false;
      lastDir = dir;
    }
    // Each body starts with its own index, so no two files share content; file 10 holds "file 10 "
    // followed by 170 'x'.
    std::string body = "file " + std::to_string(n) + " " + std::string(static_cast<size_t>((n * 37) % 200), 'x');
    if (!platform::WriteFile(path, body)) return false;
  }
  return true;
}

// Rewrites every hundredth file with a longer body and a later modification time.
int changeOnePercent(const std::string& root, int files) {
  int changed = 0;
  // Every hundredth file, n = 0, 100, 200 and so on, so 100,000 files give 1,000 changes.
  for (int n = 0; n < files; n += 100) {
    std::string path = filePath(root, n);
    // The new body holds more than 300 bytes, longer than any body makeTree writes, so the size
    // changes as well as the content.
    if (!platform::WriteFile(path, "changed " + std::to_string(n) + std::string(300, 'y'))) continue;
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // Access and modification times are both set 10 seconds ahead of now, so the mtime differs
    // from the previous one even when the rewrite falls in the same second as the last run.
    times[0].tv_sec += 10;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    ++changed;
  }
  return changed;
}

// One unmeasured run warms the cache; then the middle of five timed runs is returned.
double medianFind(const std::string& root) {
  bench::timeFind(root);  // warm the cache
  std::vector<double> v;
  for (int i = 0; i < 5; ++i) v.push_back(bench::timeFind(root));
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The resident memory now, from /proc/self/statm.
double currentRSSMiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  int got = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  // The second field of statm is the resident page count, which the page size turns into MiB; the
  // result is 0 if the file cannot be read or parsed.
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One sync run's name, time, report, resident memory right after it and whether it succeeded.
struct Pass {
  const char* name = "";
  double secs = 0;
  double rssAfter = 0;
  sync::SyncReport report;
  bool ok = false;
};

Pass runPass(const char* name, fakeservice::FakeServiceHarness& svc, const std::string& root,
             const std::shared_ptr<state::Store>& store) {
  sync::RunOptions opts;
  opts.StoragePolicy = "mirror_local";
  auto ctx = base::Context::Background();
  auto start = Clock::now();
  auto res = sync::RunWithClientOptions(ctx, svc.BaseURL(), root, "/", std::nullopt, "", store, opts);
  Pass p;
  p.name = name;
  p.secs = std::chrono::duration<double>(Clock::now() - start).count();
  p.report = res.Report;
  // Err converts to true on success; on failure its text is printed and ok stays false.
  p.ok = static_cast<bool>(res.Err);
  if (!res.Err) std::fprintf(stderr, "%s: %s\n", name, res.Err.error().Text().c_str());
  // The service keeps a log of every request; it is not the client's memory.
  (void)svc.ClearRequests();
  // Read after the service's request log is cleared, so that log is not part of this figure.
  p.rssAfter = currentRSSMiB();
  return p;
}

void printPass(const Pass& p, double find, const char* target) {
  const auto& r = p.report;
  // The ratio prints as 0 when the find median is not positive, as when find cannot start.
  std::printf("%-10s %9.1f ms  %8.2fx find%s  %s\n", p.name, p.secs * 1000, find > 0 ? p.secs / find : 0.0,
              target, p.ok ? "ok" : "FAILED");
  std::printf("           scanned %lld, uploaded %lld, downloaded %lld, moved %lld, deleted %lld, "
              "conflicts %lld, skipped %lld\n",
              static_cast<long long>(r.Scanned), static_cast<long long>(r.Uploaded),
              static_cast<long long>(r.Downloaded), static_cast<long long>(r.Moved),
              static_cast<long long>(r.Deleted), static_cast<long long>(r.Conflicts),
              static_cast<long long>(r.Skipped));
  std::printf("           resident memory after the run: %.1f MiB\n", p.rssAfter);
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  // A missing, non-numeric, zero or negative count falls back to 100,000.
  if (files < 1) files = 100000;
  const char* env = std::getenv("BC_BENCH_DIR");
  std::string base = argc > 2 ? argv[2] : (env ? env : "/tmp");
  std::string root = base + "/sync-bench-tree";
  std::string dbPath = base + "/sync-bench-state/state.db";

  if (!makeTree(root, files)) {
    std::fprintf(stderr, "cannot create the tree under %s\n", root.c_str());
    return 1;
  }
  (void)platform::RemoveAll(parentOf(dbPath));
  auto st = state::NewSQLiteStore(dbPath);
  if (!st) {
    std::fprintf(stderr, "state store: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<state::Store> store(std::move(*st));
  auto ctx = base::Context::Background();
  // Tokens are saved before any run, so the sync finds credentials in the store; the service
  // itself is set below not to require them.
  if (auto s = store->SaveTokens(ctx, state::TokenState{"bench-device", "bench-token", "bench-refresh", 0}); !s) {
    std::fprintf(stderr, "tokens: %s\n", s.error().Text().c_str());
    return 1;
  }
  auto h = fakeservice::FakeServiceHarness::Start();
  if (!h) {
    std::fprintf(stderr, "fake service: %s\n", h.error().Text().c_str());
    return 1;
  }
  auto& svc = **h;
  (void)svc.SetSettings(fakeservice::Settings().AuthRequired(false));

  // Rounded up: 100,000 files make 1,000 folders, and 150 files make 2.
  int folders = (files + kFilesPerFolder - 1) / kFilesPerFolder;
  std::printf("sync_bench: %d files in %d folders under %s\n", files, folders, root.c_str());

  // All three runs share one store and one service, so the no-change run follows what the first
  // one recorded and uploaded; find is timed after each run, over the tree as it then stands.
  Pass first = runPass("first", svc, root, store);
  double findFirst = medianFind(root);
  Pass same = runPass("no-change", svc, root, store);
  double findSame = medianFind(root);
  int changed = changeOnePercent(root, files);
  Pass delta = runPass("1%-change", svc, root, store);
  double findDelta = medianFind(root);

  // The headline find time is the one taken after the no-change run.
  std::printf("find -printf '%%s %%T@\\n': %.1f ms (median of 5, warm)\n", findSame * 1000);
  printPass(first, findFirst, "");
  printPass(same, findSame, " (target <= 4x)");
  std::printf("           (%d files changed before the next run)\n", changed);
  printPass(delta, findDelta, "");
  double peak = static_cast<double>(peakRSSKiB()) / 1024.0;
  std::printf("peak resident memory: %.1f MiB (target < 500 MiB; the in-process service's copy of\n"
              "  the files and its request log, cleared after each run, are included)\n", peak);
  // A short first run is only noted; the exit status is 0 either way.
  if (first.report.Uploaded < files) {
    std::printf("note: the first run uploaded %lld of %d files\n",
                static_cast<long long>(first.report.Uploaded), files);
  }
  return 0;
}
