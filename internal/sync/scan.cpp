/*
 * Builds the local side of a sync. A parallel walk collects the paths of non-link files that are
 * not on the ignore list; the paths are sorted, and a pool of inspector threads then turns each
 * path into a LocalFile, keeping the sorted order. When progress is asked for, it flows from the
 * walkers through a bounded ProgressQueue to one reporter thread, which is closed and joined
 * before the scan returns. Folders and generated conflict copies are found by a serial depth-first
 * walk instead. All file access goes through a ScanFileSystem, and each entry point has an
 * overload that uses the native one.
 */
#include "internal/sync/scan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/text.hpp"
#include "internal/sync/fingerprint.hpp"

namespace brindlecove::sync {

namespace {

// hardware_concurrency may return 0; scanWalkers and scanInspectors clamp that up to their
// minimum.
unsigned processorCount() { return std::thread::hardware_concurrency(); }

// RelPath always uses forward slashes, whatever separator the file system uses.
std::string slashRel(std::string rel) {
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// dir joined with one entry name. dir is clean and a listed name holds no separator, so the
// cleaned join is a plain concatenation except for the names "." and "..".
std::string joinName(const std::string& dir, const std::string& name, base::PathStyle style) {
  char sep = base::Separator(style);
  bool plain = name != "." && name != ".." && name.find('/') == std::string::npos &&
               (style == base::PathStyle::kPosix || name.find('\\') == std::string::npos);
  // Names that need cleaning, and an empty or "." dir, go through JoinPath. Otherwise "/a" and
  // "b.txt" give "/a/b.txt", and "/" and "b.txt" give "/b.txt" with no doubled separator.
  if (!plain || dir.empty() || dir == ".") return base::JoinPath(dir, name, style);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!base::IsSeparator(dir.back(), style)) out += sep;
  out += name;
  return out;
}

// The path relative to root when path lies below it.
bool relBelowRoot(const std::string& root, const std::string& path, base::PathStyle style,
                  std::string* rel) {
  // This is the fast path for a plain prefix: root "/r" with path "/r/x/y" gives "x/y", and root
  // "/r/" with "/r/x" gives "x". "/rx" shares the prefix but has no separator after it, so it
  // falls through to RelPath.
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0) {
    std::size_t start = root.size();
    if (base::IsSeparator(root.back(), style)) {
      *rel = path.substr(start);
      return true;
    }
    if (base::IsSeparator(path[start], style)) {
      *rel = path.substr(start + 1);
      return true;
    }
  }
  return base::RelPath(root, path, rel, style);
}

// The final element of a path in either separator style.
std::string_view finalElement(std::string_view path) {
  // Both separators are searched whatever the style, so POSIX and Windows paths both work.
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A queue of progress messages with room for 64: the walkers offer without waiting (a full
// queue drops the message); the final message waits for room.
class ProgressQueue {
 public:
  struct Message {
    std::int64_t found = 0;
    std::string current;
  };
  static constexpr std::size_t kCapacity = 64;

  // Never blocks: a walker's update is dropped when the queue is full or closed, so the walk is
  // never slowed.
  void TrySend(Message m) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= kCapacity) return;
    q_.push_back(std::move(m));
    cv_.notify_all();
  }
  void Send(Message m) {
    std::unique_lock lock(mu_);
    // Waits for room, so the final total reaches the reporter unless the queue closes meanwhile.
    cv_.wait(lock, [&] { return closed_ || q_.size() < kCapacity; });
    if (closed_) return;
    q_.push_back(std::move(m));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // nullopt once closed and drained.
  std::optional<Message> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    // After Close, the messages still queued are handed out; nullopt comes only once the queue is
    // empty.
    if (q_.empty()) return std::nullopt;
    Message m = std::move(q_.front());
    q_.pop_front();
    // Wakes a Send that may be waiting for room.
    cv_.notify_all();
    return m;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> q_;
  bool closed_ = false;
};

// The parallel walk: walkers share a FIFO queue of folders under one mutex.
class Walk {
 public:
  Walk(ScanFileSystem& fs, const std::string& root, ProgressQueue* progress)
      : fs_(fs), progress_(progress), style_(fs.Style()) {
    queue_.push_back(root);
  }

  base::Result<std::vector<std::string>> Run() {
    {
      // The walkers are jthreads scoped to this block, so leaving it joins them all before err_
      // and paths_ are read without the lock.
      std::vector<std::jthread> walkers;
      int n = scanWalkers(processorCount());
      for (int i = 0; i < n; ++i) walkers.emplace_back([this] { walker(); });
    }
    if (err_) return base::Fail(*err_);
    return std::move(paths_);
  }

 private:
  void walker() {
    for (;;) {
      std::string dir;
      {
        std::unique_lock lock(mu_);
        // done_ is set either after the last folder is read or on the first error.
        cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (done_) return;
        dir = std::move(queue_.front());
        queue_.pop_front();
        // reading_ counts folders taken but not finished, so an empty queue is not taken as the
        // end while a folder may still add subfolders.
        ++reading_;
      }
      readFolder(dir);
    }
  }

  void readFolder(const std::string& dir) {
    auto entries = fs_.ReadDir(dir);
    if (!entries) {
      std::lock_guard lock(mu_);
      // Only the first error is kept. Setting done_ stops every walker and leaves any queued
      // folders unread.
      if (!err_) err_ = entries.error();
      done_ = true;
      --reading_;
      cv_.notify_all();
      return;
    }
    std::vector<std::string> subdirs;
    std::vector<std::string> kept;
    for (const auto& e : *entries) {
      // Links are neither listed nor followed. The ignore rules apply to files only, so a folder
      // is always entered.
      if (e.kind == ScanFileSystem::Kind::kLink) continue;
      std::string path = joinName(dir, e.name, style_);
      if (e.kind == ScanFileSystem::Kind::kDir) {
        subdirs.push_back(std::move(path));
      } else if (!shouldIgnoreLocalScanPath(path)) {
        kept.push_back(std::move(path));
      }
    }
    std::int64_t found = 0;
    bool keptAny = !kept.empty();
    {
      std::lock_guard lock(mu_);
      for (auto& s : subdirs) queue_.push_back(std::move(s));
      for (auto& p : kept) paths_.push_back(std::move(p));
      found_ += static_cast<std::int64_t>(kept.size());
      found = found_;
      --reading_;
      // The walk ends when no folder is queued and none is being read. This is checked under the
      // same lock that hands out folders.
      if (queue_.empty() && reading_ == 0) {
        done_ = true;
        cv_.notify_all();
      } else if (!subdirs.empty()) {
        cv_.notify_all();
      }
    }
    // Sent after the lock is released; walkers race here, so a later message can carry a smaller
    // count.
    if (keptAny && progress_) progress_->TrySend({found, dir});
  }

  ScanFileSystem& fs_;
  ProgressQueue* progress_;
  base::PathStyle style_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> paths_;
  std::optional<base::Error> err_;
  int reading_ = 0;
  std::int64_t found_ = 0;
  bool done_ = false;
};

// Inspects the sorted paths in parallel; each result lands at its index, so the output keeps
// the sorted order. Files that cannot be inspected are left out.
std::vector<LocalFile> scanLocalCandidates(ScanFileSystem& fs, const std::string& root,
                                           const std::vector<std::string>& paths) {
  std::vector<LocalFile> out;
  if (paths.empty()) return out;
  // One slot per path lets each thread write its own index without a lock; slots left empty mark
  // files that could not be inspected.
  std::vector<std::optional<LocalFile>> results(paths.size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> inspectors;
    // No more threads than paths: 3 paths on 8 processors start 3 inspectors, not 16.
    std::size_t n = std::min<std::size_t>(paths.size(),
                                          static_cast<std::size_t>(scanInspectors(processorCount())));
    for (std::size_t i = 0; i < n; ++i) {
      inspectors.emplace_back([&] {
        for (;;) {
          // Each thread claims the next unclaimed index until all are taken; results is read only
          // after the block joins every jthread.
          std::size_t idx = next.fetch_add(1, std::memory_order_relaxed);
          if (idx >= paths.size()) return;
          if (auto f = scanLocalFile(fs, root, paths[idx])) results[idx] = std::move(*f);
        }
      });
    }
  }
  out.reserve(paths.size());
  for (auto& r : results) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

// Depth first, entries in lexical order; links neither taken nor entered. visit sees every
// other entry with its full path.
base::Status walkDepthFirst(
    ScanFileSystem& fs, const std::string& dir,
    const std::function<void(const std::string& path, const ScanFileSystem::Entry&)>& visit) {
  auto entries = fs.ReadDir(dir);
  if (!entries) return base::Fail(entries.error());
  // Sorting by name makes the visit order the same on every run.
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : *entries) {
    if (e.kind == ScanFileSystem::Kind::kLink) continue;
    std::string path = joinName(dir, e.name, fs.Style());
    visit(path, e);
    if (e.kind == ScanFileSystem::Kind::kDir) {
      // The first ReadDir failure anywhere ends the whole walk with that error.
      if (auto st = walkDepthFirst(fs, path, visit); !st) return st;
    }
  }
  return base::Ok();
}

}  // namespace

// A reparse point counts as a link only when its tag has kNameSurrogate set; other entries are
// classed by the kDirectory bit alone.
ScanFileSystem::Kind scanKindFromWindowsEntry(std::uint32_t attributes, std::uint32_t reparseTag) {
  constexpr std::uint32_t kDirectory = 0x10;
  constexpr std::uint32_t kReparsePoint = 0x400;
  constexpr std::uint32_t kNameSurrogate = 0x20000000;
  if ((attributes & kReparsePoint) != 0 && (reparseTag & kNameSurrogate) != 0) {
    return ScanFileSystem::Kind::kLink;
  }
  return (attributes & kDirectory) != 0 ? ScanFileSystem::Kind::kDir : ScanFileSystem::Kind::kFile;
}

int scanWalkers(unsigned processors) {
  // 0 processors give 2 walkers, 8 give 8 and 32 give 16.
  return static_cast<int>(std::clamp<unsigned>(processors, 2, 16));
}

int scanInspectors(unsigned processors) {
  // Twice the processor count, kept within 4 to 32: 0 processors give 4, 8 give 16 and 24 give 32.
  return static_cast<int>(std::clamp<unsigned>(processors * 2, 4, 32));
}

bool isCloudPlaceholderAttributes(std::uint32_t attributes) {
  // A file is a placeholder when any bit of kAttrPlaceholderMask is set and it is not pinned; a
  // pinned file is not a placeholder.
  return (attributes & kAttrPlaceholderMask) != 0 && (attributes & kAttrPinned) == 0;
}

bool isCloudPlaceholder(ScanFileSystem& fs, const std::string& path) {
  auto attrs = fs.Attributes(path);
  // When the attributes cannot be read, the file counts as not a placeholder.
  return attrs && isCloudPlaceholderAttributes(*attrs);
}

bool isCloudPlaceholder(const std::string& path) {
  return isCloudPlaceholder(*NativeScanFileSystem(), path);
}

std::pair<std::string, bool> stripGeneratedConflictFileName(std::string_view name) {
  std::string_view ext;
  auto dot = name.rfind('.');
  auto sep = name.find_last_of("/\\");
  // The extension starts at the last dot after the last separator, so a dot in a folder name is
  // never taken.
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    ext = name.substr(dot);
  }
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // Each marker is tried at its last occurrence in the stem, "_conflict_" before " (conflict ".
  for (std::string_view marker : {std::string_view("_conflict_"), std::string_view(" (conflict ")}) {
    auto at = stem.rfind(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = stem.substr(at + marker.size());
    // One closing parenthesis is dropped for either marker, and what remains must be 8 digits, a
    // dash and 6 digits, 15 characters in all. "a (conflict 12345678-123456).txt" gives "a.txt".
    if (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
    if (rest.size() == 15 && allDigits(rest.substr(0, 8)) && rest[8] == '-' &&
        allDigits(rest.substr(9))) {
      std::string out(stem.substr(0, at));
      out += ext;
      return {std::move(out), true};
    }
  }
  // A name with no valid marker gives an empty string and false.
  return {std::string(), false};
}

bool shouldIgnoreLocalScanPath(std::string_view path) {
  // Matching uses the lowercased final element, so "Thumbs.DB" and "Report.TMP" are ignored like
  // their lowercase forms.
  std::string n = base::ToLower(finalElement(path));
  if (n.empty() || n == ".") return true;
  static constexpr std::array<std::string_view, 3> kNames = {".ds_store", "thumbs.db",
                                                             "desktop.ini"};
  static constexpr std::array<std::string_view, 4> kPrefixes = {"~$", ".download-", ".preview-",
                                                                ".preview-index-"};
  static constexpr std::array<std::string_view, 5> kSuffixes = {".tmp", ".temp", ".crdownload",
                                                                ".download", ".partial"};
  for (auto s : kNames) {
    if (n == s) return true;
  }
  for (auto s : kPrefixes) {
    if (base::HasPrefix(n, s)) return true;
  }
  for (auto s : kSuffixes) {
    if (base::HasSuffix(n, s)) return true;
  }
  // Generated conflict copies are left out of the main scan; ScanLocalGeneratedConflictFiles
  // collects them separately.
  return stripGeneratedConflictFileName(n).second;
}

base::Result<LocalFile> scanLocalFile(ScanFileSystem& fs, const std::string& root,
                                      const std::string& path) {
  auto info = fs.Lstat(path);
  if (!info) return base::Fail(info.error());
  std::string rel;
  // A path not below root fails instead of getting a relative path that climbs out of root.
  if (!relBelowRoot(root, path, fs.Style(), &rel)) {
    return base::Fail(base::Errorf("path %q is not below %q", path, root));
  }
  LocalFile f;
  f.LocalPath = path;
  f.Size = info->size;
  f.MTimeUnix = info->mtimeUnix;
  // The fingerprint is built from size and mtime only, not from the file's contents.
  f.Fingerprint = Fingerprint(info->size, info->mtimeUnix);
  f.RelPath = slashRel(std::move(rel));
  f.CloudPlaceholder = isCloudPlaceholder(fs, path);
  return f;
}

base::Result<std::vector<LocalFile>> ScanLocalWithProgress(ScanFileSystem& fs,
                                                           const std::string& rootIn,
                                                           const LocalScanProgressFunc& progress) {
  // The walk and the relative paths use the cleaned root; the final progress message names rootIn
  // as it was passed.
  const std::string root = base::CleanPath(rootIn, fs.Style());
  std::optional<ProgressQueue> queue;
  std::jthread reporter;
  if (progress) {
    queue.emplace();
    // Captures queue and progress by reference; the join below keeps the thread from outliving
    // them.
    reporter = std::jthread([&] {
      std::int64_t last = -1;
      while (auto m = queue->Receive()) {
        // Messages from racing walkers can arrive out of order; those with a smaller count are
        // skipped, so the reported count never goes backwards.
        if (m->found < last) continue;
        last = m->found;
        progress(m->found, m->current);
      }
    });
  }
  Walk walk(fs, root, queue ? &*queue : nullptr);
  auto paths = walk.Run();
  // The queue is closed and the reporter joined on success and failure alike, before either return
  // below.
  if (queue) {
    if (paths && !paths->empty()) {
      // Carries the full count, so the last progress call reports the total even when walker
      // updates were dropped.
      queue->Send({static_cast<std::int64_t>(paths->size()), rootIn});
    }
    queue->Close();
    reporter.join();
  }
  if (!paths) return base::Fail(paths.error());
  // Sorting before inspection puts the LocalFile list in path order.
  std::sort(paths->begin(), paths->end());
  return scanLocalCandidates(fs, root, *paths);
}

base::Result<std::vector<LocalFile>> ScanLocalWithProgress(const std::string& root,
                                                           const LocalScanProgressFunc& progress) {
  return ScanLocalWithProgress(*NativeScanFileSystem(), root, progress);
}

base::Result<std::vector<LocalDir>> ScanLocalDirs(ScanFileSystem& fs, const std::string& rootIn) {
  const std::string root = base::CleanPath(rootIn, fs.Style());
  std::vector<LocalDir> dirs;
  auto st = walkDepthFirst(fs, root, [&](const std::string& path, const ScanFileSystem::Entry& e) {
    if (e.kind != ScanFileSystem::Kind::kDir) return;
    auto info = fs.Lstat(path);
    std::string rel;
    // A folder that cannot be stat'ed or placed under root is left out rather than failing the
    // scan.
    if (!info || !relBelowRoot(root, path, fs.Style(), &rel)) return;
    dirs.push_back(LocalDir{path, info->mtimeUnix, slashRel(std::move(rel))});
  });
  if (!st) return base::Fail(st.error());
  std::sort(dirs.begin(), dirs.end(),
            [](const LocalDir& a, const LocalDir& b) { return a.RelPath < b.RelPath; });
  return dirs;
}

base::Result<std::vector<LocalDir>> ScanLocalDirs(const std::string& root) {
  return ScanLocalDirs(*NativeScanFileSystem(), root);
}

base::Result<std::vector<LocalFile>> ScanLocalGeneratedConflictFiles(ScanFileSystem& fs,
                                                                     const std::string& rootIn) {
  const std::string root = base::CleanPath(rootIn, fs.Style());
  std::vector<std::string> paths;
  auto st = walkDepthFirst(fs, root, [&](const std::string& path, const ScanFileSystem::Entry& e) {
    if (e.kind == ScanFileSystem::Kind::kDir) return;
    // Matched on the entry name as it is on disk, without the ignore rules, so copies that the
    // main scan skips are found here.
    if (stripGeneratedConflictFileName(e.name).second) paths.push_back(path);
  });
  if (!st) return base::Fail(st.error());
  std::sort(paths.begin(), paths.end());
  return scanLocalCandidates(fs, root, paths);
}

base::Result<std::vector<LocalFile>> ScanLocalGeneratedConflictFiles(const std::string& root) {
  return ScanLocalGeneratedConflictFiles(*NativeScanFileSystem(), root);
}

}  // namespace brindlecove::sync
