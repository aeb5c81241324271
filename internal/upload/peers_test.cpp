// The uploaders against real peers on loopback: a TUS 1.0.0 server (npm @tus/server with
// @tus/file-store, from testing/peers) and an S3 server (moto) behind the fake service's
// presigned URLs. A peer that cannot start skips its tests with the reason.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <regex>

#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/http.hpp"
#include "internal/upload/direct_multipart.hpp"
#include "internal/upload/errors.hpp"
#include "internal/upload/manager.hpp"
#include "internal/upload/small_direct.hpp"
#include "internal/upload/tus.hpp"
#include "testing/fakeservice/fake_service.hpp"
#include "testing/peers/peer_process.hpp"

namespace brindlecove {
namespace {

using peers::PeerProcess;

// The directory sits under BC_TEST_TMPDIR or the system temp directory. It is removed first so
// files from an earlier run cannot reach StoredUpload; a failed removal is ignored.
std::string Dir(const std::string& name) {
  const char* tmp = std::getenv("BC_TEST_TMPDIR");
  std::string d = std::string(tmp ? tmp : platform::TempDir()) + "/peers_test/" + name;
  (void)platform::RemoveAll(d);
  EXPECT_TRUE(platform::MkdirAll(d).has_value());
  return d;
}

// Deterministic bytes. i*131 alone repeats every 256 bytes; adding i/977 shifts the value every
// 977 bytes, so blocks at different offsets differ. The seed makes files of different tests
// differ.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) + i / 977) % 256);
  return s;
}

// A one-shot OpenSSL MD5 in lower-case hex, compared with S3 ETags below.
std::string Md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

// ---- TUS server --------------------------------------------------------------------------

struct TusPeer {
  PeerProcess proc;
  std::string base;  // "http://127.0.0.1:PORT"
  std::string dir;
};

// Empty when the peer cannot start (the reason goes to *why).
std::optional<TusPeer> StartTus(const std::string& mode, const std::string& token, std::string* why) {
  const std::string peers = peers::SourceDir() + "/testing/peers";
  if (!platform::Stat(peers + "/node_modules/@tus/server/package.json")) {
    *why = "npm packages missing in testing/peers (run scripts/setup)";
    return std::nullopt;
  }
  TusPeer t;
  // One store per mode, so the relative and absolute runs never share files.
  t.dir = Dir("tus-store-" + mode);
  auto p = PeerProcess::Start({"node", peers + "/tus-server.mjs", t.dir, mode, token}, peers);
  if (!p) {
    *why = p.error().Text();
    return std::nullopt;
  }
  auto port = p->WaitFor(std::regex(R"(^port (\d+))"), std::chrono::seconds(30));
  if (!port) {
    *why = port.error().Text();
    return std::nullopt;
  }
  t.proc = std::move(*p);
  t.base = "http://127.0.0.1:" + *port;
  return t;
}

// The bytes of the one finished upload in the store.
std::string StoredUpload(const std::string& dir) {
  auto entries = platform::ListDir(dir);
  if (!entries) return "<no store>";
  std::vector<std::string> files;
  for (const auto& e : *entries) {
    if (!base::HasSuffix(e.name, ".json") && !e.info.isDir) files.push_back(e.name);
  }
  if (files.size() != 1) return "<" + std::to_string(files.size()) + " uploads>";
  return platform::ReadFile(dir + "/" + files[0]).value_or("<unreadable>");
}

// CurrentDir "Docs" is why the fake service's tree holds the files under /Docs/<name>.
upload::Request Req(const std::string& path, std::int64_t size, const std::string& token) {
  upload::Request r;
  r.Path = path;
  r.Size = size;
  r.AccessToken = token;
  r.CurrentDir = "Docs";
  return r;
}

// 10 MiB in 4 MiB chunks takes three PATCHes (4, 4 and 2 MiB). The server runs once for each
// Location form.
TEST(TusPeer, UploadsInChunksWithBothLocationForms) {
  std::string dir = Dir("tus-src");
  const std::string content = Pattern(10 * 1024 * 1024, 1);
  ASSERT_TRUE(platform::WriteFile(dir + "/big.bin", content).has_value());
  for (std::string mode : {"relative", "absolute"}) {
    std::string why;
    auto peer = StartTus(mode, "peer-token", &why);
    // GTEST_SKIP returns from the whole test, so the absolute run is skipped too when the server
    // cannot start.
    if (!peer) GTEST_SKIP() << "TUS server unavailable: " << why;
    upload::TUSUploader u;
    u.API = platform::HttpClient(platform::NewTransferTransport());
    // This base ends in "/", unlike the other tests, so both spellings of the base URL are
    // exercised.
    u.BaseURL = peer->base + "/";
    u.ChunkSize = 4 * 1024 * 1024;
    auto got = u.Upload(base::Context::Background(), Req(dir + "/big.bin", 0, "peer-token"));
    ASSERT_TRUE(got.has_value()) << mode << ": " << got.error().Text();
    // A TUS upload yields only an upload URL, which is never reported as RemoteID.
    EXPECT_EQ(got->RemoteID, "") << "the upload URL is not a file id";
    // EXPECT_TRUE on == avoids printing both 10 MiB strings on failure, which EXPECT_EQ would do.
    EXPECT_TRUE(StoredUpload(peer->dir) == content) << mode << ": stored bytes differ";
  }
}

TEST(TusPeer, WrongTokenIsASessionError) {
  std::string why;
  auto peer = StartTus("relative", "peer-token", &why);
  if (!peer) GTEST_SKIP() << "TUS server unavailable: " << why;
  std::string dir = Dir("tus-token");
  ASSERT_TRUE(platform::WriteFile(dir + "/a.txt", "abc").has_value());
  upload::TUSUploader u;
  u.API = platform::HttpClient(platform::NewTransferTransport());
  u.BaseURL = peer->base;
  // The server expects "peer-token"; the request sends "wrong" and must fail with the session
  // error text.
  auto got = u.Upload(base::Context::Background(), Req(dir + "/a.txt", 3, "wrong"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "session expired");
}

// Before the uploader's second PATCH, sends an earlier copy of it that breaks off half-way, as
// a dropped connection would: the server keeps those bytes, answers the real PATCH 409, and the
// uploader resumes from the offset HEAD reports.
class InterruptingTransport : public platform::Transport {
 public:
  explicit InterruptingTransport(std::shared_ptr<platform::Transport> inner) : inner_(std::move(inner)) {}
  // Counts PATCHes across calls. Only the second triggers the early copy, which goes out just
  // before the real request.
  base::Result<platform::Response> RoundTrip(const base::Context& ctx, platform::Request& req) override {
    if (req.method == "PATCH" && ++patches_ == 2) Interrupt(ctx, req);
    return inner_->RoundTrip(ctx, req);
  }
  std::atomic<int> interrupted{0};

 private:
  // Reads half the declared length into prefix and rewinds the real body so the real PATCH sends
  // from its start. The early copy declares the full length, but its reader fails once the prefix
  // is used up, so the server receives only part of the bytes.
  void Interrupt(const base::Context& ctx, platform::Request& req) {
    // Without a declared length, the prefix is empty and the early copy fails at once.
    const std::int64_t len = req.contentLength.value_or(0);
    auto prefix = std::make_shared<std::string>(static_cast<size_t>(len / 2), '\0');
    size_t got = 0;
    while (got < prefix->size()) {
      auto n = req.body->Read(prefix->data() + got, prefix->size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    prefix->resize(got);
    (void)req.body->Rewind();
    // pos is shared by both lambdas, so a rewind of the early body restarts it at byte 0.
    auto pos = std::make_shared<size_t>(0);
    platform::Request early;
    early.method = req.method;
    early.url = req.url;
    early.headers = req.headers;
    early.contentLength = len;
    early.body = platform::BodyFromReader(
        [prefix, pos](char* buf, size_t n) -> base::Result<size_t> {
          // Reading past the prefix fails, the way a dropped connection ends a transfer.
          if (*pos >= prefix->size()) return base::Fail("connection dropped");
          size_t k = std::min(n, prefix->size() - *pos);
          std::copy_n(prefix->data() + *pos, k, buf);
          *pos += k;
          return k;
        },
        [pos]() {
          *pos = 0;
          return base::Ok();
        },
        len);
    auto r = inner_->RoundTrip(ctx, early);
    // Only a failed early request counts; the test expects exactly one.
    if (!r) ++interrupted;
  }

  std::shared_ptr<platform::Transport> inner_;
  std::atomic<int> patches_{0};
};

// 6 MiB in 2 MiB chunks takes three PATCHes. The second is cut after about 1 MiB, and the upload
// must still finish with identical bytes.
TEST(TusPeer, InterruptedUploadResumesAfterHead) {
  std::string why;
  auto peer = StartTus("relative", "", &why);
  if (!peer) GTEST_SKIP() << "TUS server unavailable: " << why;
  std::string dir = Dir("tus-resume");
  const std::string content = Pattern(6 * 1024 * 1024, 2);
  ASSERT_TRUE(platform::WriteFile(dir + "/r.bin", content).has_value());
  auto transport = std::make_shared<InterruptingTransport>(platform::NewTransferTransport());
  upload::TUSUploader u;
  u.API = platform::HttpClient(transport);
  u.BaseURL = peer->base;
  u.ChunkSize = 2 * 1024 * 1024;
  auto got = u.Upload(base::Context::Background(), Req(dir + "/r.bin", 0, "t"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(transport->interrupted.load(), 1);
  EXPECT_TRUE(StoredUpload(peer->dir) == content) << "stored bytes differ";
}

// ---- S3 server behind presigned URLs -------------------------------------------------------

class S3Peer : public ::testing::Test {
 protected:
  // Starts moto on port 0 and reads the chosen port from its banner within 40 s, skipping the test
  // if either step fails. The fake service runs without auth, points its storage at the bucket and
  // uses 5 MiB parts.
  void SetUp() override {
    auto p = PeerProcess::Start({"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", "0"});
    if (!p) GTEST_SKIP() << "moto server unavailable: " << p.error().Text();
    auto port = p->WaitFor(std::regex(R"(Running on http://127\.0\.0\.1:(\d+))"), std::chrono::seconds(40));
    if (!port) GTEST_SKIP() << "moto server did not start: " << port.error().Text();
    moto = std::move(*p);
    s3 = "http://127.0.0.1:" + *port;
    svc = std::make_unique<fakeservice::FakeService>();
    // The fake service is part of the test itself, so a failure here is an error, not a skip.
    ASSERT_TRUE(svc->Start().has_value());
    fakeservice::Settings s;
    s.authRequired = false;
    s.options["storage.s3"] = s3 + "/bucket";
    s.options["multipart.part_size"] = std::to_string(5 * 1024 * 1024);
    svc->ApplySettings(s);
    client = platform::HttpClient(platform::NewTransferTransport());
  }
  // Bytes and ETag of the object the fake service stored the upload under.
  std::pair<std::string, std::string> Object() {
    // The key of the completed upload in the fake service's model. If several uploads completed,
    // the last one the loop visits wins.
    std::string key;
    svc->WithState([&](fakeservice::Model& m) {
      for (const auto& [id, s] : m.uploads) {
        if (s.completed) key = id;
      }
    });
    platform::Request r;
    r.url = s3 + "/bucket/uploads/" + key;
    // Not anonymous (the server does not check the signature).
    r.headers.Set("Authorization",
                  "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=0");
    auto resp = client.Do(base::Context::Background(), r);
    // A failed request or a non-200 status gives "<missing>", which fails the byte comparison.
    if (!resp || resp->statusCode != 200) return {"<missing>", ""};
    auto body = platform::ReadBody(*resp);
    // ETag quotes are stripped for comparison with a plain hex digest.
    return {body.value_or(""), std::string(base::Trim(resp->headers.Get("ETag"), "\""))};
  }
  // The content the fake service recorded for a tree path, or "<missing>".
  std::string TreeFile(const std::string& path) {
    return svc->WithState([&](fakeservice::Model& m) {
      auto* e = m.FindByPath(path);
      return e ? e->content : std::string("<missing>");
    });
  }

  PeerProcess moto;
  std::string s3;
  std::unique_ptr<fakeservice::FakeService> svc;
  platform::HttpClient client;
};

// 300000 bytes go in a single PUT, whose S3 ETag is the hex MD5 of the bytes.
TEST_F(S3Peer, SmallUploadLandsInStorage) {
  std::string dir = Dir("s3-small");
  const std::string content = Pattern(300000, 3);
  ASSERT_TRUE(platform::WriteFile(dir + "/s.bin", content).has_value());
  upload::SmallDirectUploader u;
  u.API = client;
  u.BaseURL = svc->BaseURL();
  auto got = u.Upload(base::Context::Background(), Req(dir + "/s.bin", 300000, "tok"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto [bytes, etag] = Object();
  EXPECT_TRUE(bytes == content) << "object bytes differ";
  EXPECT_EQ(etag, Md5Hex(content));
  EXPECT_TRUE(TreeFile("/Docs/s.bin") == content);
}

// Two 5 MiB parts plus 123457 bytes make three parts.
TEST_F(S3Peer, MultipartUploadLandsInStorage) {
  std::string dir = Dir("s3-multi");
  const size_t part = 5 * 1024 * 1024;
  const std::string content = Pattern(2 * part + 123457, 4);
  ASSERT_TRUE(platform::WriteFile(dir + "/m.bin", content).has_value());
  upload::DirectMultipartUploader u;
  u.API = client;
  u.BaseURL = svc->BaseURL();
  auto got = u.Upload(base::Context::Background(), Req(dir + "/m.bin", static_cast<std::int64_t>(content.size()), "tok"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto [bytes, etag] = Object();
  EXPECT_TRUE(bytes == content) << "object bytes differ";
  std::string digests;
  // The last substr is shorter; substr clamps it to the end of the content.
  for (size_t off = 0; off < content.size(); off += part) {
    auto d = Md5Hex(std::string_view(content).substr(off, part));
    // Turns each hex digest back into 16 raw bytes, because the multipart ETag hashes the
    // concatenated binary digests.
    digests += *base::HexDecode(d);
  }
  // The S3 multipart ETag is the MD5 of the part digests plus "-" and the part count.
  EXPECT_EQ(etag, Md5Hex(digests) + "-3");
  EXPECT_TRUE(TreeFile("/Docs/m.bin") == content);
}

}  // namespace
}  // namespace brindlecove
