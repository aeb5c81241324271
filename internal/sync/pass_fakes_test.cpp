// Passes over an in-memory cloud (lister, uploader, downloader, file and folder operations) and
// the real store, so the pass's own path handling runs on every platform.
#include "internal/sync/pass.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/base/path.hpp"
#include "internal/config/config.hpp"
#include "internal/download/downloader.hpp"
#include "internal/platform/fs.hpp"
#include "internal/state/sqlite.hpp"
#include "internal/sync/engine_test_support.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::sync {
namespace {

// The cloud: files by canonical path with their content, and folders.
struct MemCloud {
  // Guards files, folders and changes while a pass runs. The tests read these fields directly
  // between passes.
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  // Log of every change the pass sent to the cloud, so tests can check that a second pass sends
  // nothing.
  std::vector<std::string> changes;  // "upload /p", "mkdir /p", "move /a /b"
  int next = 1;

  // Every entry gets the same time that write() gives local files, so size alone separates the two
  // sides. Indexing files with [] adds an empty file for an unknown path.
  RemoteEntry entry(const std::string& path) {
    RemoteEntry e;
    e.Path = path;
    e.RemoteID = "id" + path;
    e.Size = static_cast<std::int64_t>(files[path].size());
    e.MTimeUnix = 1700000000;
    e.Hash = "";  // no hash: size and time decide, as with a service that sends none
    e.MetadataETag = "etag" + path;
    return e;
  }
};

// Ignores both string arguments and returns every folder, then every file, whatever root is asked
// for.
class MemLister : public Lister {
 public:
  explicit MemLister(MemCloud& c) : c_(c) {}
  base::Result<std::vector<RemoteEntry>> List(const base::Context&, const std::string&,
                                              const std::string&) override {
    std::lock_guard lock(c_.mu);
    std::vector<RemoteEntry> out;
    for (const auto& d : c_.folders) {
      RemoteEntry e;
      e.Path = d;
      e.IsDir = true;
      out.push_back(e);
    }
    for (const auto& [p, data] : c_.files) out.push_back(c_.entry(p));
    return out;
  }

 private:
  MemCloud& c_;
};

// Builds the cloud path as "/Sync", then CurrentDir, then the name. With CurrentDir "docs/sub" and
// no FileName, a local ".../a.txt" lands at "/Sync/docs/sub/a.txt".
class MemUploader : public upload::Uploader {
 public:
  explicit MemUploader(MemCloud& c) : c_(c) {}
  base::Result<upload::Result> Upload(const base::Context&,
                                      const upload::Request& req) const override {
    auto data = platform::ReadFile(req.Path);
    if (!data) return base::Fail(data.error());
    // Upload folders are named below the sync's top-level cloud folder, which the service adds.
    std::string dir = "/Sync" + (req.CurrentDir.empty() ? "" : "/" + req.CurrentDir);
    std::string name = req.FileName.empty() ? base::BasePath(req.Path) : req.FileName;
    std::string path = dir + "/" + name;
    std::lock_guard lock(c_.mu);
    c_.files[path] = *data;
    c_.changes.push_back("upload " + path);
    upload::Result r;
    r.RemoteID = "id" + path;
    r.RemotePath = path;
    r.Size = static_cast<std::int64_t>(data->size());
    return r;
  }

 private:
  MemCloud& c_;
};

// The content is copied under the lock and written to disk after releasing it. A missing path
// gives the not-found error that the download code checks for.
class MemDownloader : public download::Downloader {
 public:
  explicit MemDownloader(MemCloud& c) : c_(c) {}
  base::Status Download(const base::Context&, const download::Request& req) const override {
    std::string data;
    {
      std::lock_guard lock(c_.mu);
      auto it = c_.files.find(req.RemotePath);
      if (it == c_.files.end()) return base::Fail(download::ErrRemoteFileNotFound());
      data = it->second;
    }
    (void)platform::MkdirAll(base::DirPath(req.LocalPath));
    return platform::WriteFile(req.LocalPath, data);
  }

 private:
  MemCloud& c_;
};

// Implements both interfaces in one object, so the FolderOperator cast in createRemoteFolders
// finds it through engine.FileOperator.
class MemFileOps : public FileOperator, public FolderOperator {
 public:
  explicit MemFileOps(MemCloud& c) : c_(c) {}
  base::Status Delete(const base::Context&, const DeleteRequest& req) override {
    std::lock_guard lock(c_.mu);
    c_.files.erase(req.Path);
    c_.changes.push_back("delete " + req.Path);
    return base::Ok();
  }
  base::Result<RemoteEntry> Move(const base::Context&, const MoveRequest& req) override {
    std::lock_guard lock(c_.mu);
    // Copies and then erases. Because [] is used, a missing source becomes an empty file at the
    // destination.
    c_.files[req.ToPath] = c_.files[req.FromPath];
    c_.files.erase(req.FromPath);
    c_.changes.push_back("move " + req.FromPath + " " + req.ToPath);
    return c_.entry(req.ToPath);
  }
  base::Result<RemoteEntry> CreateFolder(const base::Context&,
                                         const CreateFolderRequest& req) override {
    std::lock_guard lock(c_.mu);
    c_.folders.insert(req.Path);
    c_.changes.push_back("mkdir " + req.Path);
    RemoteEntry e;
    e.Path = req.Path;
    e.IsDir = true;
    return e;
  }
  base::Status DeleteFolder(const base::Context&, const DeleteFolderRequest& req) override {
    std::lock_guard lock(c_.mu);
    c_.folders.erase(req.Path);
    c_.changes.push_back("rmdir " + req.Path);
    return base::Ok();
  }

 private:
  MemCloud& c_;
};

class PassFakesTest : public ::testing::Test {
 protected:
  // Uses a real SQLite store in a scratch folder. All four upload strategies point at one fake, so
  // whichever strategy the manager picks, the upload lands in cloud.
  void SetUp() override {
    root = dir.Mkdir("local");
    auto st = state::NewSQLiteStore(dir.Sub("state/state.db"));
    ASSERT_TRUE(st) << st.error().Text();
    engine.Store = std::shared_ptr<state::Store>(std::move(*st));
    engine.Lister = std::make_shared<MemLister>(cloud);
    auto mgr = std::make_shared<upload::Manager>();
    mgr->Small = mgr->Direct = mgr->TUS = mgr->Zip = std::make_shared<MemUploader>(cloud);
    engine.Uploader = mgr;
    engine.Downloader = std::make_shared<MemDownloader>(cloud);
    engine.FileOperator = std::make_shared<MemFileOps>(cloud);
    // Turns on moves, renames, deletes and folder creation so that every rule can act.
    cfg.FileOperations.MoveEnabled = cfg.FileOperations.RenameEnabled = true;
    cfg.FileOperations.DeleteEnabled = true;
    cfg.FolderCreateEnabled = true;
  }

  // Builds a fresh SyncPass each time against the same store, with the mirror_local storage
  // policy. The pass's decisions are copied out for inspection.
  RunResult pass(std::string mode) {
    RunOptions o;
    o.Mode = std::move(mode);
    o.StoragePolicy = "mirror_local";
    SyncPass p(engine, ctx, root, "/Sync", "tok", cfg, o);
    auto r = p.run();
    decisions = p.decisions();
    return r;
  }
  std::string local(std::string_view rel) { return base::JoinPath(root, base::FromSlash(rel)); }
  // Sets the time that MemCloud::entry reports, so a local file and a cloud file with the same
  // size are taken as equal.
  void write(std::string_view rel, std::string_view data) {
    (void)platform::MkdirAll(base::DirPath(local(rel)));
    (void)platform::WriteFile(local(rel), data);
    (void)platform::SetFileTimes(local(rel), 1700000000);
  }

  testing::ScratchDir dir;
  std::string root;
  MemCloud cloud;
  Engine engine;
  config::Config cfg;
  base::Context ctx = base::Context::Background();
  std::map<std::string, FileRule> decisions;
};

// One pass must upload a nested file, create both cloud folders and download a cloud file. A
// second pass must then match both files and send nothing.
TEST_F(PassFakesTest, NestedFilesGoUpAndCloudFilesComeDown) {
  write("docs/sub/a.txt", "local a");
  cloud.files["/Sync/pics/b.jpg"] = "cloud b";
  cloud.folders.insert("/Sync/pics");
  auto res = pass("two_way");
  // Err is a status that is true on success, so this asserts that the pass succeeded.
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(cloud.files["/Sync/docs/sub/a.txt"], "local a");
  EXPECT_TRUE(cloud.folders.contains("/Sync/docs"));
  EXPECT_TRUE(cloud.folders.contains("/Sync/docs/sub"));
  EXPECT_EQ(platform::ReadFile(local("pics/b.jpg")).value_or(""), "cloud b");
  EXPECT_EQ(decisions["docs/sub/a.txt"], FileRule::kNewLocalFile);
  auto states = engine.Store->ListFileStates(ctx, root);
  ASSERT_TRUE(states);
  EXPECT_EQ(states->size(), 2u);
  for (const auto& st : *states) EXPECT_EQ(st.Status, "clean") << st.LocalPath;

  // The next pass matches both files and changes nothing.
  cloud.changes.clear();
  auto again = pass("two_way");
  ASSERT_TRUE(again.Err) << again.Err.error().Text();
  EXPECT_EQ(cloud.changes, std::vector<std::string>{});
  EXPECT_EQ(decisions["docs/sub/a.txt"], FileRule::kBothSides);
  EXPECT_EQ(decisions["pics/b.jpg"], FileRule::kBothSides);
}

TEST_F(PassFakesTest, ModesDecideWhatMayChange) {
  struct Case {
    const char* mode;
    bool localUploaded;
    bool cloudDownloaded;
  };
  for (const Case& c : {Case{"two_way", true, true}, Case{"upload_only", true, false},
                        Case{"download_only", false, true}}) {
    SCOPED_TRACE(c.mode);
    (void)platform::RemoveAll(root);
    (void)platform::MkdirAll(root);
    cloud.files.clear();
    cloud.folders.clear();
    write("mine.txt", "mine");
    cloud.files["/Sync/theirs.txt"] = "theirs";
    auto res = pass(c.mode);
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
    EXPECT_EQ(cloud.files.contains("/Sync/mine.txt"), c.localUploaded);
    EXPECT_EQ(platform::ReadFile(local("theirs.txt")).has_value(), c.cloudDownloaded);
    EXPECT_EQ(platform::ReadFile(local("mine.txt")).value_or(""), "mine");
    EXPECT_EQ(cloud.files["/Sync/theirs.txt"], "theirs");
  }
}

// The rename must appear as exactly one cloud move, and the old name must not be downloaded again.
TEST_F(PassFakesTest, RenameInASubfolderMovesTheCloudFileOnce) {
  write("docs/old.txt", "content");
  ASSERT_TRUE(pass("two_way").Err);
  ASSERT_EQ(cloud.files["/Sync/docs/old.txt"], "content");
  (void)platform::Rename(local("docs/old.txt"), local("docs/new.txt"));
  cloud.changes.clear();
  auto res = pass("two_way");
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(decisions["docs/new.txt"], FileRule::kLocalMove);
  EXPECT_EQ(cloud.changes,
            std::vector<std::string>{"move /Sync/docs/old.txt /Sync/docs/new.txt"});
  EXPECT_FALSE(platform::ReadFile(local("docs/old.txt"))) << "the old name came back";
  EXPECT_EQ(res.Report.Moved, 1);
}

// The cloud edit is longer than the local one, so sizes differ and no match is possible. Each side
// keeps its own version, and the local edit appears in the cloud under a name containing
// "(conflict ".
TEST_F(PassFakesTest, EditOnBothSidesKeepsBoth) {
  write("a.txt", "base");
  ASSERT_TRUE(pass("two_way").Err);
  write("a.txt", "local edit");
  cloud.files["/Sync/a.txt"] = "cloud edit, longer";
  auto res = pass("two_way");
  ASSERT_TRUE(res.Err) << res.Err.error().Text();
  EXPECT_EQ(res.Report.Conflicts, 1);
  EXPECT_EQ(platform::ReadFile(local("a.txt")).value_or(""), "local edit");
  EXPECT_EQ(cloud.files["/Sync/a.txt"], "cloud edit, longer");
  bool copy = false;
  for (const auto& [p, data] : cloud.files) {
    copy = copy || (p.find("(conflict ") != std::string::npos && data == "local edit");
  }
  EXPECT_TRUE(copy);
}

}  // namespace
}  // namespace brindlecove::sync
