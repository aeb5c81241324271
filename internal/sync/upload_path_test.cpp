// Where the engine's uploads land: the real uploaders against the fake service, whose upload
// folder is taken relative to the account's top-level folder. For each remote root the file must
// land at the cloud path the pass computes and records, and the next listing must show it there
// as the same file, so that the following pass neither uploads it again nor sees a duplicate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/path.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/crypto.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/http.hpp"
#include "internal/sync/conflict.hpp"
#include "internal/sync/engine_test_support.hpp"
#include "internal/sync/fingerprint.hpp"
#include "internal/sync/http_lister.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/path_rules.hpp"
#include "internal/sync/transfers.hpp"
#include "internal/upload/direct_multipart.hpp"
#include "internal/upload/manager.hpp"
#include "internal/upload/small_direct.hpp"
#include "internal/upload/tus.hpp"
#include "internal/upload/zip_stream.hpp"
#include "testing/fakeservice/harness.hpp"

namespace brindlecove::sync {
namespace {

using fakeservice::FakeServiceHarness;

std::string TestDir(const std::string& name) {
  const char* tmp = std::getenv("BC_TEST_TMPDIR");
  std::string d = std::string(tmp ? tmp : platform::TempDir()) + "/upload_path_test/" + name;
  (void)platform::RemoveAll(d);
  EXPECT_TRUE(platform::MkdirAll(d).has_value());
  return d;
}

// The cloud folder of a computed cloud path, as the pass hands it to the upload.
std::string parentOf(const std::string& p) {
  auto pos = p.rfind('/');
  return pos == std::string::npos || pos == 0 ? "/" : p.substr(0, pos);
}

struct Strategy {
  const char* name;
  config::Config cfg;
};

std::vector<Strategy> Strategies() {
  config::Config small;
  small.StorageBackend = "s3";
  small.SmallUpload.Enabled = true;
  small.SmallUpload.MaxSize = 1 << 20;
  config::Config direct;
  direct.StorageBackend = "s3";
  direct.DirectUpload.Enabled = true;
  direct.DirectUpload.MinSize = 0;
  config::Config tus;  // nothing else enabled
  return {{"small_direct", small}, {"direct_multipart", direct}, {"tus", tus}};
}

struct Case {
  const char* name;
  std::string remoteRoot;
  std::string accountRoot;         // the service's top-level folder ("upload.root")
  std::vector<std::string> seeds;  // files already in the cloud (they steer the root segment)
  std::string rel;                 // local relative path of the uploaded file
  std::string wantSegment;
  std::string want;                // where the file must land and be recorded
};

std::vector<Case> Cases() {
  return {
      {"whole tree, no segment", "/", "/", {}, "sub/up.txt", "", "/sub/up.txt"},
      {"whole tree under one folder", "/", "/R", {"/R/a.txt", "/R/b.txt"}, "R/sub/up.txt", "R",
       "/R/sub/up.txt"},
      {"whole tree, file in the segment folder", "/", "/R", {"/R/a.txt", "/R/b.txt"}, "R/up.txt",
       "R", "/R/up.txt"},
      {"root folder, top file", "/Sync", "/Sync", {"/Sync/old.txt"}, "up.txt", "Sync",
       "/Sync/up.txt"},
      {"root folder, nested file", "/Sync", "/Sync", {}, "x/y/up.txt", "Sync", "/Sync/x/y/up.txt"},
      {"deeper root", "/a/b", "/a", {"/a/b/old.txt"}, "up.txt", "a", "/a/b/up.txt"},
      {"deeper root, nested file", "/a/b", "/a", {}, "c/up.txt", "a", "/a/b/c/up.txt"},
  };
}

class UploadPath : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = FakeServiceHarness::Start();
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    svc = std::move(*h);
    client = platform::HttpClient(platform::NewTransferTransport());
  }

  // A fresh service whose account lives under accountRoot, holding the remote root folder and
  // the seed files.
  void Prepare(const Case& c) {
    ASSERT_TRUE(svc->Reset().has_value());
    fakeservice::Settings s;
    s.authRequired = false;
    s.options["upload.root"] = c.accountRoot;
    ASSERT_TRUE(svc->SetSettings(s).has_value());
    if (c.remoteRoot != "/") {
      ASSERT_TRUE(svc->MakeFolder(c.remoteRoot).has_value());
    }
    for (const auto& p : c.seeds) {
      ASSERT_TRUE(svc->PutFile(p, "seed " + p, 1700000000).has_value());
    }
  }

  // The uploaders the runner builds, over the same client for every strategy.
  std::shared_ptr<upload::Manager> Uploaders() {
    auto small = std::make_shared<upload::SmallDirectUploader>();
    small->API = client;
    small->BaseURL = svc->BaseURL();
    auto direct = std::make_shared<upload::DirectMultipartUploader>();
    direct->API = client;
    direct->BaseURL = svc->BaseURL();
    auto tus = std::make_shared<upload::TUSUploader>();
    tus->API = client;
    tus->BaseURL = svc->BaseURL();
    auto zip = std::make_shared<upload::ZipStreamUploader>();
    zip->API = client;
    zip->BaseURL = svc->BaseURL();
    auto m = std::make_shared<upload::Manager>();
    m->Small = small;
    m->Direct = direct;
    m->TUS = tus;
    m->Zip = zip;
    return m;
  }

  // The listing the pass starts from: canonical paths, as the pass gives them.
  std::vector<RemoteEntry> List(const std::string& remoteRoot) {
    HTTPLister l;
    l.API = client;
    l.BaseURL = svc->BaseURL();
    auto got = l.List(base::Context::Background(), "tok", remoteRoot);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    std::vector<RemoteEntry> out;
    if (!got) return out;
    for (auto e : *got) {
      e.Path = canonicalRemotePath(e.Path);
      if (!e.Path.empty()) out.push_back(std::move(e));
    }
    return out;
  }

  // The local file at dir/rel as the scan reports it.
  LocalFile WriteLocal(const std::string& dir, const std::string& rel, const std::string& data) {
    LocalFile f;
    f.LocalPath = dir + "/" + rel;
    EXPECT_TRUE(platform::MkdirAll(parentOf(f.LocalPath)).has_value());
    EXPECT_TRUE(platform::WriteFile(f.LocalPath, data).has_value());
    EXPECT_TRUE(setLocalFileMTime(f.LocalPath, 1710000000).has_value());
    f.Size = static_cast<std::int64_t>(data.size());
    f.MTimeUnix = 1710000000;
    f.Hash = platform::Sha256Hex(data);
    f.Fingerprint = Fingerprint(f.Size, f.MTimeUnix);
    f.RelPath = rel;
    return f;
  }

  std::unique_ptr<FakeServiceHarness> svc;
  platform::HttpClient client;
};

TEST_F(UploadPath, LandsWhereThePassRecordsIt) {
  for (const auto& strategy : Strategies()) {
    for (const auto& c : Cases()) {
      SCOPED_TRACE(std::string(strategy.name) + ": " + c.name);
      Prepare(c);
      std::string segment = inferRemoteUploadRootSegment(List(c.remoteRoot), c.remoteRoot);
      ASSERT_EQ(segment, c.wantSegment);

      const std::string data = std::string("content of ") + c.name;
      LocalFile local = WriteLocal(TestDir("lands"), c.rel, data);
      std::string remotePath = buildRemotePath(c.remoteRoot, c.rel);
      ASSERT_EQ(remotePath, c.want);

      auto store = std::make_shared<testing::FakeStore>();
      Engine e;
      e.Store = store;
      e.Uploader = Uploaders();
      auto st = uploadNormal(e, base::Context::Background(), "tok", parentOf(remotePath), segment,
                             strategy.cfg, local, std::chrono::system_clock::now());
      ASSERT_TRUE(st.has_value()) << st.error().Text();

      // Recorded and landed at the computed path.
      ASSERT_EQ(store->states.count(local.LocalPath), 1u);
      const state::FileState& rec = store->states[local.LocalPath];
      EXPECT_EQ(rec.Status, state::StatusClean);
      EXPECT_EQ(rec.RemotePath, c.want);
      auto tree = svc->Tree();
      ASSERT_TRUE(tree.has_value());
      std::vector<std::string> named;
      for (const auto& t : *tree) {
        if (!t.isDir && base::BasePath(t.path) == "up.txt") named.push_back(t.path);
      }
      ASSERT_EQ(named, std::vector<std::string>{rec.RemotePath}) << "landed elsewhere or twice";
      EXPECT_EQ(svc->GetFile(rec.RemotePath).value_or(""), data);

      // The next pass lists it at the recorded path, as the file it already has.
      auto next = List(c.remoteRoot);
      auto byRemote = fileStatesByRemote({rec});
      const RemoteEntry* listed = nullptr;
      for (const auto& en : next) {
        if (en.Path == rec.RemotePath) listed = &en;
      }
      ASSERT_NE(listed, nullptr) << "not listed under " << c.remoteRoot;
      EXPECT_EQ(byRemote.count(listed->Path), 1u);
      EXPECT_EQ(listed->RemoteID, rec.RemoteID);
      auto match = verifyRemoteContentMatch(local, *listed);
      ASSERT_TRUE(match.has_value()) << match.error().Text();
      EXPECT_TRUE(match->Equal) << "the next pass would upload it again";
    }
  }
}

// The zip stream carries no file name (the service names the file itself), so only the folder
// can be checked: it is the folder of the recorded path.
TEST_F(UploadPath, ZipStreamLandsInTheRecordedFolder) {
  config::Config zip;
  zip.Phase3.ZipEnabled = true;
  zip.Phase3.ZipThresholdFiles = 1;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Prepare(c);
    std::string segment = inferRemoteUploadRootSegment(List(c.remoteRoot), c.remoteRoot);
    LocalFile local = WriteLocal(TestDir("zip"), c.rel, "zipped");
    std::string remotePath = buildRemotePath(c.remoteRoot, c.rel);
    auto store = std::make_shared<testing::FakeStore>();
    Engine e;
    e.Store = store;
    e.Uploader = Uploaders();
    auto st = uploadNormal(e, base::Context::Background(), "tok", parentOf(remotePath), segment,
                           zip, local, std::chrono::system_clock::now());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    const std::string recorded = store->states[local.LocalPath].RemotePath;
    EXPECT_EQ(recorded, c.want);
    auto tree = svc->Tree();
    ASSERT_TRUE(tree.has_value());
    std::vector<std::string> folders;
    for (const auto& t : *tree) {
      if (!t.isDir && svc->GetFile(t.path).value_or("") == "zipped") {
        folders.push_back(parentOf(t.path));
      }
    }
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0], parentOf(recorded));
  }
}

}  // namespace
}  // namespace brindlecove::sync
