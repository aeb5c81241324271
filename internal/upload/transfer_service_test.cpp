// Downloads and the four upload strategies against the fake service over loopback (in process on
// the host build, the standalone service under Wine), with faults on single steps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/download/downloader.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/http.hpp"
#include "internal/upload/direct_multipart.hpp"
#include "internal/upload/errors.hpp"
#include "internal/upload/manager.hpp"
#include "internal/upload/small_direct.hpp"
#include "internal/upload/tus.hpp"
#include "internal/upload/zip_stream.hpp"
#include "testing/fakeservice/harness.hpp"

namespace brindlecove {
namespace {

using fakeservice::Fault;
using fakeservice::FakeServiceHarness;

// Gives each test a fresh directory under BC_TEST_TMPDIR, or the platform temp dir when that is
// unset. Leftovers are removed first, and that result is ignored because the directory may not
// exist yet.
std::string Dir(const std::string& name) {
  const char* tmp = std::getenv("BC_TEST_TMPDIR");
  std::string d = std::string(tmp ? tmp : platform::TempDir()) + "/transfer_service_test/" + name;
  (void)platform::RemoveAll(d);
  EXPECT_TRUE(platform::MkdirAll(d).has_value());
  return d;
}

std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  // Byte i is (i*31 + seed) mod 251, so i = 1 with seed 0 gives 31. The pattern repeats every 251
  // bytes, which makes bytes written at a wrong offset show up as a content mismatch.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) % 251);
  return s;
}

class TransferService : public ::testing::Test {
 protected:
  // Every test starts its own fake service with authentication turned off. Downloads and uploads
  // share a client built on the transfer transport.
  void SetUp() override {
    auto h = FakeServiceHarness::Start();
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    svc = std::move(*h);
    fakeservice::Settings s;
    s.authRequired = false;
    ASSERT_TRUE(svc->SetSettings(s).has_value());
    client = platform::HttpClient(platform::NewTransferTransport());
  }
  // Each call sends a Settings object with only this one option set.
  void SetOption(const std::string& k, const std::string& v) {
    fakeservice::Settings s;
    s.options[k] = v;
    ASSERT_TRUE(svc->SetSettings(s).has_value());
  }
  download::HTTPDownloader Downloader() {
    download::HTTPDownloader d;
    d.API = client;
    // The downloader's base URL ends in a slash, while the uploaders below get the bare URL.
    d.BaseURL = svc->BaseURL() + "/";
    return d;
  }
  // Builds a Manager with all four strategies, sharing one client and base URL. tusChunk is passed
  // straight through as the TUS chunk size.
  upload::Manager Uploaders(std::int64_t tusChunk = 0) {
    auto small = std::make_shared<upload::SmallDirectUploader>();
    small->API = client;
    small->BaseURL = svc->BaseURL();
    auto direct = std::make_shared<upload::DirectMultipartUploader>();
    direct->API = client;
    direct->BaseURL = svc->BaseURL();
    auto tus = std::make_shared<upload::TUSUploader>();
    tus->API = client;
    tus->BaseURL = svc->BaseURL();
    tus->ChunkSize = tusChunk;
    auto zip = std::make_shared<upload::ZipStreamUploader>();
    zip->API = client;
    zip->BaseURL = svc->BaseURL();
    upload::Manager m;
    m.Small = small;
    m.Direct = direct;
    m.TUS = tus;
    m.Zip = zip;
    return m;
  }
  upload::Request Req(const std::string& path, std::int64_t size, const std::string& dir) {
    upload::Request r;
    r.Path = path;
    r.Size = size;
    // Authentication is off in these tests, so the fixed token "tok" only has to be non-empty.
    r.AccessToken = "tok";
    r.FileName = base::BasePath(path);
    r.CurrentDir = dir;
    return r;
  }
  // The id the service gave the file at path, checking its bytes.
  std::string Landed(const std::string& path, const std::string& want) {
    // Checks the stored bytes first, then looks the path up in the service tree for its id. It
    // returns "" when the tree cannot be read or the path is not in it.
    auto got = svc->GetFile(path);
    EXPECT_TRUE(got.has_value()) << path;
    EXPECT_TRUE(got && *got == want) << path << ": content differs";
    auto tree = svc->Tree();
    if (!tree) return "";
    for (const auto& e : *tree) {
      if (e.path == path) return e.id;
    }
    return "";
  }

  std::vector<fakeservice::LoggedRequest> Log() {
    auto r = svc->Requests();
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<fakeservice::LoggedRequest>{};
  }

  std::unique_ptr<FakeServiceHarness> svc;
  platform::HttpClient client;
};

TEST_F(TransferService, DownloadTriesTheFormsUntilOneIsServed) {
  const std::string content = Pattern(300000);
  ASSERT_TRUE(svc->PutFile("/Docs/Q1 report.bin", content).has_value());
  SetOption("download.forms", "filename");
  std::string dir = Dir("forms");
  ASSERT_TRUE(platform::WriteFile(dir + "/r.bin", "old").has_value());
  // The id "f_unknown" does not exist, so the service has to find the file by some other form of
  // the request.
  download::Request req{"tok", "/Docs/Q1 report.bin", "f_unknown", dir + "/r.bin"};
  auto st = Downloader().Download(base::Context::Background(), req);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // The file written as "old" has to end up replaced by the served content.
  EXPECT_EQ(platform::ReadFile(dir + "/r.bin").value_or(""), content);
  std::vector<std::string> queries;
  for (const auto& r : Log()) {
    if (r.path == "/api/files/download") queries.push_back(r.query);
  }
  // id, file_id, path and path-relative get 400; the filename form is served.
  ASSERT_EQ(queries.size(), 5u);
  // The parent folder becomes currentdir, and the space in the file name is encoded as '+'.
  EXPECT_EQ(queries.back(), "currentdir=Docs&filename=Q1+report.bin");
}

TEST_F(TransferService, DownloadOfAGoneFileIsNotFound) {
  download::Request req{"tok", "/nope.txt", "", Dir("gone") + "/nope.txt"};
  auto st = Downloader().Download(base::Context::Background(), req);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), download::ErrRemoteFileNotFound())) << st.error().Text();
}

TEST_F(TransferService, InterruptedDownloadLeavesTheOldFile) {
  ASSERT_TRUE(svc->PutFile("/big.bin", Pattern(200000)).has_value());
  Fault f;
  // The service sends 100000 of the 200000 bytes and then drops the connection mid-download.
  f.truncate = 100000;
  f.cutConnection = true;
  ASSERT_TRUE(svc->SetFault("download", f).has_value());
  std::string dir = Dir("cut");
  ASSERT_TRUE(platform::WriteFile(dir + "/big.bin", "previous version").has_value());
  auto st = Downloader().Download(base::Context::Background(), download::Request{"tok", "/big.bin", "", dir + "/big.bin"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(platform::ReadFile(dir + "/big.bin").value_or(""), "previous version");
  EXPECT_EQ(platform::ListDir(dir).value().size(), 1u) << "no temporary file left behind";
}

TEST_F(TransferService, StreamRangeDeliversTheRequestedBytes) {
  const std::string content = Pattern(100000, 3);
  ASSERT_TRUE(svc->PutFile("/s.bin", content).has_value());
  // The same slice has to arrive both with Range requests and with them disabled.
  for (bool disable : {false, true}) {
    download::StreamRangeOptions opts;
    opts.Offset = 12345;
    opts.Length = 40000;
    opts.ChunkSize = 16384;
    opts.DisableRange = disable;
    std::string got;
    std::int64_t next = opts.Offset;
    // Each chunk has to start exactly where the previous one ended, with the first starting at
    // Offset 12345.
    opts.OnChunk = [&](std::int64_t off, std::string_view b) {
      EXPECT_EQ(off, next);
      next += static_cast<std::int64_t>(b.size());
      got.append(b);
      return base::Ok();
    };
    auto st = Downloader().StreamRange(base::Context::Background(), download::Request{"tok", "/s.bin", "", ""}, opts);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(got, content.substr(12345, 40000)) << "disable=" << disable;
  }
}

// Every config built here uses the s3 backend, so small and direct uploads can be chosen.
config::Config S3Config(bool small, std::int64_t maxSize, bool direct, std::int64_t minSize) {
  config::Config c;
  c.StorageBackend = "s3";
  c.SmallUpload.Enabled = small;
  c.SmallUpload.MaxSize = maxSize;
  c.DirectUpload.Enabled = direct;
  c.DirectUpload.MinSize = minSize;
  return c;
}

TEST_F(TransferService, SmallUploadThroughPresignedPut) {
  std::string dir = Dir("small");
  const std::string content = Pattern(70000, 5);
  ASSERT_TRUE(platform::WriteFile(dir + "/photo.jpg", content).has_value());
  // SmallMaxSize is 1 MiB, which is at least 70000, so DecideStrategy picks small direct. The
  // trailing 1 and 70000 are the file count and the byte total.
  auto got = Uploaders().Upload(base::Context::Background(), S3Config(true, 1 << 20, false, 0),
                                Req(dir + "/photo.jpg", 70000, "Pictures"), 1, 70000);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->RemoteID, Landed("/Pictures/photo.jpg", content));
  EXPECT_EQ(got->RemotePath, "/Pictures/photo.jpg");
  // Only the presigned storage PUT uses the PUT method here, so every logged PUT is checked.
  for (const auto& r : Log()) {
    if (r.method == "PUT") {
      EXPECT_EQ(r.Header("Authorization"), "") << "the presigned PUT carries no token";
    }
  }
}

TEST_F(TransferService, MultipartUploadSignsAndCompletes) {
  // With 65536-byte parts, 200000 = 3 × 65536 + 3392, which gives four parts.
  SetOption("multipart.part_size", "65536");
  std::string dir = Dir("multi");
  const std::string content = Pattern(200000, 7);  // 4 parts, the last one short
  ASSERT_TRUE(platform::WriteFile(dir + "/video.mp4", content).has_value());
  // Small upload is off, and the direct minimum of 1000 is below 200000, so direct multipart is
  // chosen.
  auto got = Uploaders().Upload(base::Context::Background(), S3Config(false, 0, true, 1000),
                                Req(dir + "/video.mp4", 200000, "Movies"), 1, 200000);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->RemoteID, Landed("/Movies/video.mp4", content));
  int signs = 0;
  for (const auto& r : Log()) signs += r.path == "/api/uploads/sign-part";
  EXPECT_EQ(signs, 3);
}

TEST_F(TransferService, TUSUploadInChunksAndAfterAConflict) {
  std::string dir = Dir("tus");
  const std::string content = Pattern(50000, 9);
  ASSERT_TRUE(platform::WriteFile(dir + "/notes.txt", content).has_value());
  // The third PATCH is answered 409: the uploader asks HEAD and goes on from there.
  Fault conflict;
  conflict.status = 409;
  // With after = 2, the first two PATCHes succeed. At 16384-byte chunks, the 50000 bytes need four
  // PATCHes: three full and one of 848 bytes.
  conflict.after = 2;
  ASSERT_TRUE(svc->SetFault("tus.patch", conflict).has_value());
  auto got = Uploaders(16384).Upload(base::Context::Background(), config::Config{}, Req(dir + "/notes.txt", 0, ""), 1, 50000);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->RemoteID, Landed("/notes.txt", content));
  int heads = 0;
  for (const auto& r : Log()) heads += r.method == "HEAD";
  // Exactly one HEAD shows the uploader asked for the offset once, after the 409, and then carried
  // on from there.
  EXPECT_EQ(heads, 1);
}

TEST_F(TransferService, ZipStreamAndItsFallback) {
  std::string dir = Dir("zip");
  ASSERT_TRUE(platform::WriteFile(dir + "/a.txt", "hello").has_value());
  config::Config cfg;
  cfg.Phase3.ZipEnabled = true;
  // With a threshold of one file and one file announced, the zip stream is chosen.
  cfg.Phase3.ZipThresholdFiles = 1;
  auto got = Uploaders().Upload(base::Context::Background(), cfg, Req(dir + "/a.txt", 5, "Docs"), 1, 5);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->RemoteID, "") << "a zip batch reports no file id";

  // 413 on the zip stream: TUS takes over and the file lands under its own name.
  Fault tooBig;
  tooBig.status = 413;
  // 413 is a fallback status for the zip stream. Without the s3 backend, FallbackMode gives TUS.
  ASSERT_TRUE(svc->SetFault("zip", tooBig).has_value());
  auto fell = Uploaders().Upload(base::Context::Background(), cfg, Req(dir + "/a.txt", 5, "Docs"), 1, 5);
  ASSERT_TRUE(fell.has_value()) << fell.error().Text();
  EXPECT_EQ(fell->RemoteID, Landed("/Docs/a.txt", "hello"));
}

TEST_F(TransferService, SmallUploadFallsBackOnAFailedStep) {
  struct Case {
    const char* route;
    int status;
    bool fallsBack;
  } cases[] = {{"small.init", 403, true}, {"small.put", 503, true}, {"small.complete", 400, true}, {"small.put", 500, false}};
  std::string dir = Dir("fallback");
  ASSERT_TRUE(platform::WriteFile(dir + "/f.bin", "12345678").has_value());
  for (const auto& c : cases) {
    // Reset runs between cases, and authentication is turned off again before the next fault is
    // set.
    ASSERT_TRUE(svc->Reset().has_value());
    fakeservice::Settings s;
    s.authRequired = false;
    ASSERT_TRUE(svc->SetSettings(s).has_value());
    Fault f;
    f.status = c.status;
    ASSERT_TRUE(svc->SetFault(c.route, f).has_value());
    // SmallMaxSize 100 is at least 8 and direct upload is off, so small direct goes first. A
    // fallback can only reach TUS because EligibleDirect is false.
    auto got = Uploaders().Upload(base::Context::Background(), S3Config(true, 100, false, 0), Req(dir + "/f.bin", 8, ""), 1, 8);
    ASSERT_EQ(got.has_value(), c.fallsBack) << c.route << " " << c.status;
    if (!c.fallsBack) {
      // When there is no fallback, the original error comes back with the injected status.
      EXPECT_EQ(upload::StatusCode(got.error()), c.status);
      continue;
    }
    bool sawTus = false;
    // A request to /upload_file shows that TUS took over.
    for (const auto& r : Log()) sawTus = sawTus || r.path == "/upload_file";
    EXPECT_TRUE(sawTus) << c.route;
    EXPECT_EQ(got->RemoteID, Landed("/f.bin", "12345678")) << c.route;
  }
}

}  // namespace
}  // namespace brindlecove
