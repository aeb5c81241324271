// Rows per second of the state store's file-state writes and reads, against a real database
// file in a temporary folder. Prints figures; it checks nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/state/sqlite.hpp"

namespace {

using namespace brindlecove;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;

// Row i lies in one of 100 folders: i 1234 gives "dir34\file1234.txt" under "C:\Sync\" and under
// "/Team/", size 2234, mtime 1700001234 and the fingerprint "2234:1700001234". Two calls with the
// same n give the same paths, so a second set updates rows rather than adding them.
std::vector<state::FileState> MakeStates(int n, const std::string& status) {
  std::vector<state::FileState> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string rel = "dir" + std::to_string(i % 100) + "\\file" + std::to_string(i) + ".txt";
    out.push_back({"C:\\Sync\\" + rel, "/Team/" + rel, "id" + std::to_string(i),
                   std::string(64, 'a' + i % 6), "etag" + std::to_string(i), 1000 + i,
                   1700000000 + i, std::to_string(1000 + i) + ":" + std::to_string(1700000000 + i),
                   1760000000, status});
  }
  return out;
}

void Report(const char* what, int rows, Clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  // Rows per second is rows divided by the elapsed seconds.
  std::printf("%-46s %8d rows %9.3f s %12.0f rows/s\n", what, rows, s, rows / s);
}

template <typename F>
bool Timed(const char* what, int rows, F f) {
  auto start = Clock::now();
  bool ok = f();
  Report(what, rows, Clock::now() - start);
  return ok;
}

}  // namespace

// Under AddressSanitizer the allocator's quarantine (freed memory is never reused for a while)
// turns every one of SQLite's short-lived allocations into fresh pages and dominates the figures;
// the benchmark measures the store, so it turns the quarantine off for itself.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1]
                             : (std::filesystem::temp_directory_path() / "bc_state_bench").string();
  std::error_code ec;
  // Any store left by an earlier run is removed first, so the first batch inserts every row; the
  // error code keeps a missing folder from throwing.
  std::filesystem::remove_all(dir, ec);
  auto opened = state::NewSQLiteStore(dir + "/client.db");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    return 1;
  }
  state::SQLiteStore& store = **opened;
  const auto ctx = base::Context::Background();
  auto fail = [](const base::Error& e) {
    std::fprintf(stderr, "failed: %s\n", e.Text().c_str());
    return false;
  };

  auto first = MakeStates(kRows, "clean");
  bool ok = Timed("UpsertFileStates, one batch of 100,000 (insert)", kRows, [&] {
    auto st = store.UpsertFileStates(ctx, first);
    return st ? true : fail(st.error());
  });
  // These rows have the same paths as the first set but the status "syncing", so this pass
  // rewrites existing rows.
  auto second = MakeStates(kRows, "syncing");
  // The ok && chain skips every later stage, and its printed line, once one stage fails.
  ok = ok && Timed("UpsertFileStates, batches of 500 (update)", kRows, [&] {
    // 100,000 rows in batches of 500 make 200 calls; std::min keeps the last batch inside the
    // vector.
    for (size_t i = 0; i < second.size(); i += 500) {
      std::vector<state::FileState> batch(second.begin() + i,
                                          second.begin() + std::min(second.size(), i + 500));
      if (auto st = store.UpsertFileStates(ctx, batch); !st) return fail(st.error());
    }
    return true;
  });
  ok = ok && Timed("ListFileStates, whole table under the root", kRows, [&] {
    auto list = store.ListFileStates(ctx, "C:\\Sync");
    if (!list) return fail(list.error());
    return list->size() == static_cast<size_t>(kRows) || list->empty();
  });
  // Every tenth path of the second set is read, 10,000 single-row reads in all.
  ok = ok && Timed("GetFileState, one row at a time", kRows / 10, [&] {
    for (int i = 0; i < kRows / 10; ++i)
      if (auto f = store.GetFileState(ctx, second[i * 10].LocalPath); !f) return fail(f.error());
    return true;
  });
  std::vector<state::ScanEntry> scans;
  // The scan entries copy path, size, mtime and fingerprint from the first set, so they describe
  // the same files as the stored rows.
  for (const auto& f : first) scans.push_back({f.LocalPath, f.Size, f.MTimeUnix, f.Fingerprint, 1});
  ok = ok && Timed("UpsertScanEntries, one batch of 100,000", kRows, [&] {
    auto st = store.UpsertScanEntries(ctx, scans);
    return st ? true : fail(st.error());
  });
  // The identical entries are written a second time, which times the case where nothing about the
  // files has changed.
  ok = ok && Timed("UpsertScanEntries, unchanged files (no rewrite)", kRows, [&] {
    auto st = store.UpsertScanEntries(ctx, scans);
    return st ? true : fail(st.error());
  });
  (void)store.Close();
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
