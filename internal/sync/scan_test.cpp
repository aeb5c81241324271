/*
 * Tests the scan's name rules and worker counts with table cases, then runs the three scans over a
 * generated tree. They go through TestFS, which wraps the native file system to inject attribute
 * bits, listing failures, metadata failures and extra link entries. The ScanTree fixture records
 * in want the relative paths the file scan must return. Each test changes one thing on the TestFS
 * or on disk and compares against want. ScanEmpty covers an empty and a missing root with the
 * native file system directly.
 */
#include "internal/sync/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/text.hpp"
#include "internal/sync/engine_test_support.hpp"

namespace brindlecove::sync {
namespace {

using Kind = ScanFileSystem::Kind;

// The real file system with simulated attributes, listing failures, files that vanish after
// the walk and extra (link) entries.
class TestFS : public ScanFileSystem {
 public:
  // Attribute bits reported for an exact path, overriding the real ones.
  std::map<std::string, std::uint32_t> attrs;
  // Folders whose listing fails with listErr_.
  std::set<std::string> failList;
  // Paths whose Lstat fails, as if removed between listing and inspection.
  std::set<std::string> vanish;
  // Entries appended to a folder's real listing; they need not exist on disk.
  std::map<std::string, std::vector<Entry>> extra;

  base::Result<std::vector<Entry>> ReadDir(const std::string& dir) override {
    if (failList.count(dir)) return base::Fail(listError());
    auto out = real_->ReadDir(dir);
    if (!out) return out;
    if (auto it = extra.find(dir); it != extra.end()) {
      out->insert(out->end(), it->second.begin(), it->second.end());
    }
    return out;
  }
  base::Result<Info> Lstat(const std::string& path) override {
    if (vanish.count(path)) return base::Fail(base::Error::New("vanished"));
    return real_->Lstat(path);
  }
  std::optional<std::uint32_t> Attributes(const std::string& path) override {
    if (auto it = attrs.find(path); it != attrs.end()) return it->second;
    return real_->Attributes(path);
  }
  const base::Error& listError() const { return listErr_; }

 private:
  std::shared_ptr<ScanFileSystem> real_ = NativeScanFileSystem();
  base::Error listErr_ = base::Error::New("access denied");
};

// The relative paths, sorted (the scan orders by LocalPath, whose separators differ by platform).
std::vector<std::string> rels(const std::vector<LocalFile>& files) {
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(f.RelPath);
  std::sort(out.begin(), out.end());
  return out;
}

// The rule lower-cases only the final element, so "dir/Thumbs.DB" and "x.TMP" match, and
// backslashes also separate elements. A conflict suffix with a short stamp such as "(conflict
// 2024)" is kept. An empty final element, as in "", "." or "dir/", counts as ignored.
TEST(ScanNames, IgnoreRules) {
  struct Case {
    const char* path;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"a.txt", false},
      {"dir/Thumbs.DB", true},
      {"desktop.ini", true},
      {".DS_Store", true},
      {"~$budget.xlsx", true},
      {"movie.mp4.partial", true},
      {"x.TMP", true},
      {"x.temp", true},
      {"x.crdownload", true},
      {"x.download", true},
      {".download-abc", true},
      {".preview-1", true},
      {".preview-index-2", true},
      {"a\\b\\report (conflict 20240102-030405).pdf", true},
      {"x (Conflict 20240102-030405).txt", true},
      {"photo_CONFLICT_20240102-030405.jpg", true},
      {"notes (conflict 2024).txt", false},
      {"download.txt", false},
      {"tmp", false},
      {"", true},
      {".", true},
      {"dir/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldIgnoreLocalScanPath(c.path), c.ignored) << c.path;
}

// A stamp is eight digits, a hyphen and six digits, after " (conflict " or "_conflict_". Only the
// last stamp is removed, and a folder prefix survives. Unlike the ignore rule this is
// case-sensitive, so "Conflict" is not stripped.
TEST(ScanNames, GeneratedConflictNames) {
  struct Case {
    const char* name;
    const char* source;  // nullptr: not a conflict name
  };
  const std::vector<Case> cases = {
      {"report (conflict 20240102-030405).pdf", "report.pdf"},
      {"photo_conflict_20240102-030405.jpg", "photo.jpg"},
      {"a (conflict 1) (conflict 20240102-030405)", "a (conflict 1)"},
      {"dir/x (conflict 20240102-030405).txt", "dir/x.txt"},
      {"notes (conflict 2024).txt", nullptr},
      {"x (conflict 2024010-0304051).txt", nullptr},
      {"x (conflict 2024010a-030405).txt", nullptr},
      {"x (conflict 20240102_030405).txt", nullptr},
      {"x (Conflict 20240102-030405).txt", nullptr},
      {"plain.txt", nullptr},
  };
  for (const auto& c : cases) {
    auto [name, ok] = stripGeneratedConflictFileName(c.name);
    EXPECT_EQ(ok, c.source != nullptr) << c.name;
    if (c.source) {
      EXPECT_EQ(name, c.source) << c.name;
    }
  }
}

TEST(ScanNames, PlaceholderAttributes) {
  struct Case {
    std::uint32_t attrs;
    bool placeholder;
  };
  // Traced against kAttrPlaceholderMask and kAttrPinned: 0x400420 has a mask bit and no pinned
  // bit, so it is a placeholder. 0x480000 has a mask bit but also 0x80000, so it is not, and
  // 0x80000 or 0x20 alone has no mask bit.
  const std::vector<Case> cases = {
      {0x400000, true}, {0x100000, true}, {0x40000, true},   {0x400420, true},
      {0x480000, false}, {0x80000, false}, {0x20, false},     {0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCloudPlaceholderAttributes(c.attrs), c.placeholder) << std::hex << c.attrs;
  }
}

TEST(ScanNames, WindowsEntryKinds) {
  struct Case {
    const char* name;
    std::uint32_t attrs;
    std::uint32_t tag;
    Kind want;
  };
  // The placeholder and deduplicated cases are reparse points whose tags are not name surrogates,
  // so they stay files or folders. The last case shows a tag is ignored when the attributes do not
  // mark a reparse point.
  const std::vector<Case> cases = {
      {"plain file", 0x20, 0, Kind::kFile},
      {"plain folder", 0x10, 0, Kind::kDir},
      {"symbolic link to a file", 0x420, 0xA000000C, Kind::kLink},
      {"symbolic link to a folder", 0x410, 0xA000000C, Kind::kLink},
      {"junction", 0x410, 0xA0000003, Kind::kLink},
      {"cloud placeholder file", 0x400420, 0x9000001A, Kind::kFile},
      {"cloud placeholder folder", 0x410, 0x9000301A, Kind::kDir},
      {"deduplicated file", 0x420, 0x80000013, Kind::kFile},
      {"tag without reparse attribute", 0x20, 0xA000000C, Kind::kFile},
  };
  for (const auto& c : cases) EXPECT_EQ(scanKindFromWindowsEntry(c.attrs, c.tag), c.want) << c.name;
}

TEST(ScanNames, WorkerCounts) {
  // With 6 processors the expected counts are 6 walkers and 12 inspectors; 0 and 64 land on the
  // lower and upper bounds.
  EXPECT_EQ(scanWalkers(0), 2);
  EXPECT_EQ(scanWalkers(6), 6);
  EXPECT_EQ(scanWalkers(64), 16);
  EXPECT_EQ(scanInspectors(0), 4);
  EXPECT_EQ(scanInspectors(6), 12);
  EXPECT_EQ(scanInspectors(64), 32);
}

// A generated tree: 20 folders of 15 files, ignored names beside them, simulated placeholders.
class ScanTree : public ::testing::Test {
 protected:
  // Folder d is placed under d(d % 4), so d0..d3 each hold five of sub0..sub19, giving 4 + 20
  // folders plus empty and empty/deeper. File fN has N bytes and mtime 1700000000 + N, which is
  // why f3 is checked as size 3 and mtime 1700000003. want ends with 301 paths and none of the
  // three ignored names per folder.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    for (int d = 0; d < 20; ++d) {
      std::string folder = "d" + std::to_string(d % 4) + "/sub" + std::to_string(d);
      for (int f = 0; f < 15; ++f) {
        std::string rel = folder + "/f" + std::to_string(f) + ".txt";
        dir.Write(rel, std::string(static_cast<size_t>(f), 'x'), 1700000000 + f);
        want.push_back(rel);
      }
      dir.Write(folder + "/Thumbs.DB", "t");
      dir.Write(folder + "/~$lock.docx", "l");
      dir.Write(folder + "/x (conflict 20240102-030405).txt", "c");
    }
    dir.Write("top.txt", "top", 1700000100);
    want.push_back("top.txt");
    dir.Mkdir("empty/deeper");
    std::sort(want.begin(), want.end());
    fs.attrs[dir.Sub("d1/sub1/f3.txt")] = 0x400000;        // dehydrated placeholder
    fs.attrs[dir.Sub("d1/sub1/f4.txt")] = 0x480000;        // pinned: not a placeholder
  }

  testing::ScratchDir dir;
  TestFS fs;
  std::vector<std::string> want;
};

TEST_F(ScanTree, ListsKeptFilesInByteOrder) {
  auto files = ScanLocalWithProgress(fs, dir.path(), nullptr);
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(rels(*files), want);
  std::vector<std::string> paths;
  for (auto& f : *files) paths.push_back(f.LocalPath);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  const LocalFile* f3 = nullptr;
  for (auto& f : *files) {
    EXPECT_TRUE(f.Hash.empty());
    EXPECT_EQ(f.Fingerprint, std::to_string(f.Size) + ":" + std::to_string(f.MTimeUnix));
    EXPECT_EQ(f.CloudPlaceholder, f.RelPath == "d1/sub1/f3.txt") << f.RelPath;
    if (f.RelPath == "d1/sub1/f3.txt") f3 = &f;
  }
  ASSERT_NE(f3, nullptr);
  EXPECT_EQ(f3->Size, 3);
  EXPECT_EQ(f3->MTimeUnix, 1700000003);
  EXPECT_EQ(f3->LocalPath, dir.Sub("d1/sub1/f3.txt"));
}

TEST_F(ScanTree, ProgressCountsNeverGoDownAndEndWithTotal) {
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::string>> calls;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // The inside counter detects two callbacks running at once, while the mutex only guards the
  // calls vector. The final call must report all 301 files and name the root.
  auto files = ScanLocalWithProgress(fs, dir.path(), [&](std::int64_t found, const std::string& cur) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mu);
      calls.emplace_back(found, cur);
    }
    inside.fetch_sub(1);
  });
  ASSERT_TRUE(files);
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(overlapped.load());
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(calls.back().first, static_cast<std::int64_t>(want.size()));
  EXPECT_EQ(calls.back().second, dir.path());
}

TEST_F(ScanTree, FailingFolderFailsTheWholeScan) {
  fs.failList.insert(dir.Sub("d2/sub6"));
  int calls = 0;
  auto files = ScanLocalWithProgress(fs, dir.path(), [&](std::int64_t, const std::string&) { ++calls; });
  ASSERT_FALSE(files);
  // base::Is finds the injected error in what the scan returns, so one deep folder's listing
  // failure reaches the caller of both scans.
  EXPECT_TRUE(base::Is(files.error(), fs.listError()));
  auto dirs = ScanLocalDirs(fs, dir.path());
  ASSERT_FALSE(dirs);
  EXPECT_TRUE(base::Is(dirs.error(), fs.listError()));
  auto conflicts = ScanLocalGeneratedConflictFiles(fs, dir.path());
  EXPECT_FALSE(conflicts);
}

TEST_F(ScanTree, VanishedFileIsLeftOutSilently) {
  fs.vanish.insert(dir.Sub("d0/sub0/f1.txt"));
  auto files = ScanLocalWithProgress(fs, dir.path(), nullptr);
  ASSERT_TRUE(files);
  // Only the file whose Lstat fails is missing, and the scan still succeeds.
  EXPECT_EQ(files->size(), want.size() - 1);
  for (auto& f : *files) EXPECT_NE(f.RelPath, "d0/sub0/f1.txt");
}

TEST_F(ScanTree, LinksAreNeverListedOrEntered) {
  // A listing that reports links (as a junction or symbolic link would be reported).
  fs.extra[dir.Sub("d0")] = {{"linked-folder", Kind::kLink}, {"linked-file.txt", Kind::kLink}};
  // None of these names exist on disk, so entering one as a folder would make ReadDir fail and the
  // dirs scan with it. Success shows the kLink entries were skipped by kind alone.
  fs.extra[dir.path()] = {{"loop", Kind::kLink}};
  auto files = ScanLocalWithProgress(fs, dir.path(), nullptr);
  ASSERT_TRUE(files);
  EXPECT_EQ(rels(*files), want);
  auto dirs = ScanLocalDirs(fs, dir.path());
  ASSERT_TRUE(dirs);
  for (auto& d : *dirs) EXPECT_FALSE(base::Contains(d.RelPath, "link")) << d.RelPath;
}

#ifndef _WIN32
// Followed links would repeat d1 below d0/to-d1 and list top.txt twice. Exactly 20 conflict
// copies, one per sub-folder, shows d1's copies were counted once.
TEST_F(ScanTree, RealSymbolicLinksAreNotFollowed) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(dir.Sub("d1"), dir.Sub("d0/to-d1"), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::create_symlink(dir.Sub("top.txt"), dir.Sub("top-link.txt"), ec);
  ASSERT_FALSE(ec) << ec.message();
  auto files = ScanLocalWithProgress(dir.path(), nullptr);
  ASSERT_TRUE(files);
  EXPECT_EQ(rels(*files), want);
  auto dirs = ScanLocalDirs(dir.path());
  ASSERT_TRUE(dirs);
  for (auto& d : *dirs) EXPECT_FALSE(base::Contains(d.RelPath, "to-d1")) << d.RelPath;
  auto conflicts = ScanLocalGeneratedConflictFiles(dir.path());
  ASSERT_TRUE(conflicts);
  EXPECT_EQ(conflicts->size(), 20u);
}
#endif

TEST_F(ScanTree, FoldersInRelPathOrder) {
  auto dirs = ScanLocalDirs(fs, dir.path());
  ASSERT_TRUE(dirs) << dirs.error().Text();
  std::vector<std::string> got;
  for (auto& d : *dirs) got.push_back(d.RelPath);
  // 4 parents, 20 sub-folders, empty and empty/deeper; byte order puts d0 first.
  ASSERT_EQ(got.size(), 4u + 20u + 2u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got.front(), "d0");
  EXPECT_TRUE(std::count(got.begin(), got.end(), "empty/deeper"));
  // A folder whose metadata cannot be read is not listed but is still walked.
  fs.vanish.insert(dir.Sub("d3"));
  // d3's kind comes from the root's listing, which TestFS leaves intact; only the Lstat of d3
  // itself fails.
  dirs = ScanLocalDirs(fs, dir.path());
  ASSERT_TRUE(dirs);
  got.clear();
  for (auto& d : *dirs) got.push_back(d.RelPath);
  EXPECT_FALSE(std::count(got.begin(), got.end(), "d3"));
  EXPECT_TRUE(std::count(got.begin(), got.end(), "d3/sub3"));
}

TEST_F(ScanTree, GeneratedConflictCopiesAreCaseSensitive) {
  // This spelling must be absent from the 20 conflict results and from the files as well.
  dir.Write("d0/y (Conflict 20240102-030405).txt", "u");
  auto conflicts = ScanLocalGeneratedConflictFiles(fs, dir.path());
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->size(), 20u);
  for (auto& f : *conflicts) {
    EXPECT_TRUE(base::HasSuffix(f.RelPath, "/x (conflict 20240102-030405).txt")) << f.RelPath;
  }
  auto files = ScanLocalWithProgress(fs, dir.path(), nullptr);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), want.size());  // both spellings are skipped by the file scan
}

TEST(ScanEmpty, EmptyFolderGivesNoFilesAndNoCallback) {
  testing::ScratchDir dir;
  int calls = 0;
  // No files found means no progress call at all, not a final call with zero.
  auto files = ScanLocalWithProgress(dir.path(), [&](std::int64_t, const std::string&) { ++calls; });
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  EXPECT_EQ(calls, 0);
  auto dirs = ScanLocalDirs(dir.path());
  ASSERT_TRUE(dirs);
  EXPECT_TRUE(dirs->empty());
}

TEST(ScanEmpty, MissingRootFails) {
  testing::ScratchDir dir;
  // The root itself cannot be listed, which fails the scan like any other folder.
  EXPECT_FALSE(ScanLocalWithProgress(dir.Sub("missing"), nullptr));
  EXPECT_FALSE(ScanLocalDirs(dir.Sub("missing")));
}

}  // namespace
}  // namespace brindlecove::sync
