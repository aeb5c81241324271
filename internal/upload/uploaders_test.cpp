// The four uploaders against a scripted transport: wire formats, step order, errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "internal/auth/manager.hpp"
#include "internal/auth/memory_store_test.hpp"
#include "internal/base/text.hpp"
#include "internal/client/http.hpp"
#include "internal/base/url.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/http_fake.hpp"
#include "internal/upload/direct_multipart.hpp"
#include "internal/upload/errors.hpp"
#include "internal/upload/small_direct.hpp"
#include "internal/upload/tus.hpp"
#include "internal/upload/zip_stream.hpp"

namespace brindlecove::upload {
namespace {

using platform::FakeReply;
using platform::RecordedRequest;

// MakeServiceSide strips the trailing slash, so the service routes below are all under "/svc/...".
constexpr const char* kBase = "http://127.0.0.1:8123/svc/";
// The query of this presigned URL must never appear in error text. Its host differs from the
// service host.
constexpr const char* kSecretURL = "http://127.0.0.2:9000/bucket/a.txt?X-Amz-Signature=sekrit";

// BC_TEST_TMPDIR, when set, overrides the system temp dir. The MkdirAll result is ignored because
// a failed directory shows up in WriteTemp's EXPECT.
std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("BC_TEST_TMPDIR");
  std::string base = dir ? dir : platform::TempDir();
  (void)platform::MkdirAll(base + "/upload_test");
  return base + "/upload_test/" + name;
}

std::string WriteTemp(const std::string& name, const std::string& content) {
  std::string p = TempPath(name);
  EXPECT_TRUE(platform::WriteFile(p, content).has_value());
  return p;
}

// Routes match on the path alone, so the host and query string are ignored. An unparsable URL is
// used whole.
std::string PathOf(const std::string& url) {
  auto u = base::ParseURL(url);
  return u ? u->path : url;
}

// This builds a JSON reply and then adds the extra headers on top.
FakeReply Reply(int code, std::string body = "", std::map<std::string, std::string> headers = {}) {
  FakeReply r = FakeReply::Json(code, std::move(body));
  for (const auto& [k, v] : headers) r.headers.Set(k, v);
  return r;
}

// A transport whose replies are chosen by "METHOD path" (first match), with a counter per key.
struct Script {
  // The handler captures this, so a Script must stay at the address where it was constructed.
  std::shared_ptr<platform::FakeTransport> transport = std::make_shared<platform::FakeTransport>();
  std::map<std::string, std::function<FakeReply(const RecordedRequest&, int n)>> routes;
  // Counts are keyed by the route that matched. Requests served by a "METHOD *" wildcard share one
  // counter, and a key appears only once its route has been hit.
  std::map<std::string, int> counts;

  Script() {
    transport->SetHandler([this](const RecordedRequest& r) -> base::Result<FakeReply> {
      std::string key = r.method + " " + PathOf(r.url);
      auto it = routes.find(key);
      // An exact "METHOD path" route wins over the method's wildcard.
      if (it == routes.end()) it = routes.find(r.method + " *");
      // An unmatched request gets a 599 reply whose body names the missing key, so the failing
      // test shows which request had no route.
      if (it == routes.end()) return Reply(599, "no route " + key);
      // The post-increment passes the number of earlier calls, so the first call sees 0.
      return it->second(r, counts[it->first]++);
    });
  }
  platform::HttpClient Client() const { return platform::HttpClient(transport); }
  // Returns the recorded requests of one method, in the order they were sent.
  std::vector<RecordedRequest> Of(const std::string& method) const {
    std::vector<RecordedRequest> out;
    for (auto& r : transport->Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
};

// By default a request carries the token "tok" and the directory "Docs".
Request MakeRequest(const std::string& path, std::int64_t size, std::string dir = "Docs") {
  Request r;
  r.Path = path;
  r.Size = size;
  r.AccessToken = "tok";
  r.CurrentDir = std::move(dir);
  return r;
}

const base::Context& Ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

// ---- small direct --------------------------------------------------------------------------

SmallDirectUploader Small(const Script& s) {
  // No TokenManager is set, so these uploads rely on the request's AccessToken.
  SmallDirectUploader u;
  u.API = s.Client();
  u.BaseURL = kBase;
  return u;
}

std::string InitReply(const std::string& entries) { return R"({"files":[)" + entries + "]}"; }

TEST(SmallDirect, MainPathPicksTheNamedEntryAndSendsNoToken) {
  Script s;
  s.routes["POST /svc/api/uploads/small/init-batch"] = [](auto&, int) {
    // The named entry comes second and has an empty method. Its headers use lower-case names and
    // include content-length and authorization, both of which must not reach the PUT.
    return Reply(200, InitReply(R"({"name":"other.txt","url":"http://127.0.0.3/x","method":"PUT"},)"
                                R"({"name":"a.txt","url":")" + std::string(kSecretURL) +
                                R"(","method":"","headers":{"content-type":"text/plain","x-amz-meta-k":"v","content-length":"999","authorization":"x"}})"));
  };
  s.routes["PUT /bucket/a.txt"] = [](auto&, int) { return Reply(200, "", {{"ETag", "\"e\""}}); };
  s.routes["POST /svc/api/uploads/small/complete"] = [](auto&, int) {
    return Reply(200, R"({"file":{"id":"f-9","path":"/Docs/a.txt"}})", {{"X-Brindlecove-Remote-ID", "hdr"}});
  };
  auto path = WriteTemp("small.txt", "hello");
  Request req = MakeRequest(path, 5);
  req.FileName = "a.txt";
  auto got = Small(s).Upload(Ctx(), req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The id comes from the complete reply's body, not from the X-Brindlecove-Remote-ID header.
  EXPECT_EQ(got->RemoteID, "f-9");
  EXPECT_EQ(got->RemotePath, "/Docs/a.txt");

  auto posts = s.Of("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, R"({"files":[{"currentdir":"Docs","name":"a.txt","size":5}]})");
  EXPECT_EQ(posts[0].headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(posts[0].headers.Get("Content-Type"), "application/json");
  // The complete call names the file only.
  EXPECT_EQ(posts[1].body, R"({"files":[{"name":"a.txt"}]})");
  auto puts = s.Of("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].url, kSecretURL);
  EXPECT_FALSE(puts[0].headers.Has("Authorization"));
  EXPECT_EQ(puts[0].body, "hello");
  EXPECT_EQ(puts[0].contentLength, 5);
  // The header names arrive in canonical form, which is how "content-type" and "x-amz-meta-k" are
  // looked up here.
  EXPECT_EQ(puts[0].headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(puts[0].headers.Get("X-Amz-Meta-K"), "v");
}

TEST(SmallDirect, BaseNameAnnouncedAndFirstEntryWhenNoneMatches) {
  Script s;
  s.routes["POST /svc/api/uploads/small/init-batch"] = [](auto&, int) {
    // Neither entry matches the base name "base name.bin", so the first entry's URL must be used.
    return Reply(200, InitReply(R"({"name":"zzz","url":"http://127.0.0.2/first"},{"name":"yyy","url":"http://127.0.0.2/second"})"));
  };
  s.routes["PUT *"] = [](auto&, int) { return Reply(200); };
  s.routes["POST /svc/api/uploads/small/complete"] = [](auto&, int) { return Reply(200, "{}"); };
  auto path = WriteTemp("base name.bin", "abc");
  auto got = Small(s).Upload(Ctx(), MakeRequest(path, 3, ""));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // No id from the service: the file name is not passed off as one.
  EXPECT_EQ(got->RemoteID, "");
  EXPECT_EQ(s.Of("PUT").at(0).url, "http://127.0.0.2/first");
  // Here an empty directory stays "" in the JSON, unlike TUS metadata, which sends "/".
  EXPECT_EQ(s.Of("POST").at(0).body, R"({"files":[{"currentdir":"","name":"base name.bin","size":3}]})");
}

TEST(SmallDirect, RefusesBadEntriesBeforeSending) {
  struct Case {
    const char* name;
    std::string entry;
    std::string wantText;
  } cases[] = {
      {"lower-case put", R"({"name":"f","url":"http://127.0.0.2/x","method":"put"})", "unexpected presigned method: put"},
      {"POST", R"({"name":"f","url":"http://127.0.0.2/x","method":"POST"})", "unexpected presigned method: POST"},
      {"file scheme", R"({"name":"f","url":"file:///etc/passwd"})", "presigned URL must be an http or https URL"},
      {"ftp scheme", R"({"name":"f","url":"ftp://127.0.0.2/x"})", "presigned URL must be an http or https URL"},
      {"CRLF in a header value", R"({"name":"f","url":"http://127.0.0.2/x","headers":{"X-A":"v\r\nX-Injected: 1"}})",
       "invalid presigned header"},
      {"LF in a header name", R"({"name":"f","url":"http://127.0.0.2/x","headers":{"X-A\nB":"v"}})",
       "invalid presigned header"},
  };
  auto path = WriteTemp("f", "x");
  // Each case gets its own Script, so PUT counts and errors do not carry over between cases.
  for (const auto& c : cases) {
    Script s;
    std::string entry = c.entry;
    s.routes["POST /svc/api/uploads/small/init-batch"] = [entry](auto&, int) { return Reply(200, InitReply(entry)); };
    auto got = Small(s).Upload(Ctx(), MakeRequest(path, 1));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(base::Contains(got.error().Text(), c.wantText)) << c.name << ": " << got.error().Text();
    EXPECT_TRUE(s.Of("PUT").empty()) << c.name;
    // A StatusCode of 0 shows these are validation errors, not HTTP status errors.
    EXPECT_EQ(StatusCode(got.error()), 0) << c.name;
  }
}

TEST(SmallDirect, StepFailures) {
  struct Case {
    const char* name;
    int initCode, putCode, completeCode;
    int wantCode;
    std::string wantText;
  } cases[] = {
      {"init 403 quotes the whole body", 403, 200, 200, 403,
       "upload failed during small upload init /api/uploads/small/init-batch with status 403: denied"},
      {"presigned 401 is not refreshed", 200, 401, 200, 401,
       "upload failed during small upload presigned PUT with status 401: denied"},
      {"complete 502", 200, 200, 502, 502,
       "upload failed during small upload complete /api/uploads/small/complete with status 502: denied"},
  };
  auto path = WriteTemp("s", "xyz");
  for (const auto& c : cases) {
    Script s;
    s.routes["POST /svc/api/uploads/small/init-batch"] = [&](auto&, int) {
      // The init failure body has a leading space and a trailing newline, yet the expected text
      // ends with ": denied", so the body appears trimmed in the message.
      return c.initCode == 200 ? Reply(200, InitReply(R"({"name":"s","url":"http://127.0.0.2/p"})")) : Reply(c.initCode, " denied\n");
    };
    s.routes["PUT /p"] = [&](auto&, int) { return Reply(c.putCode, c.putCode == 200 ? "" : "denied"); };
    s.routes["POST /svc/api/uploads/small/complete"] = [&](auto&, int) {
      return Reply(c.completeCode, c.completeCode == 200 ? "{}" : "denied");
    };
    auto got = Small(s).Upload(Ctx(), MakeRequest(path, 3));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(StatusCode(got.error()), c.wantCode) << c.name;
    EXPECT_EQ(got.error().Text(), c.wantText) << c.name;
    // No case sends more than the one PUT.
    EXPECT_LE(s.Of("PUT").size(), 1u) << c.name;
  }
}

TEST(SmallDirect, TransportErrorHidesThePresignedQuery) {
  Script s;
  s.routes["POST /svc/api/uploads/small/init-batch"] = [](auto&, int) {
    return Reply(200, InitReply(R"({"name":"a","url":")" + std::string(kSecretURL) + R"("})"));
  };
  // This replaces the handler installed by the Script constructor. The PUT fails at the transport
  // level with the full URL, including its query, in the message.
  s.transport->SetHandler([&](const RecordedRequest& r) -> base::Result<FakeReply> {
    if (r.method == "PUT") return base::Fail(base::Sprintf("Put %q: connection refused", r.url));
    // Calls the init route directly because the replaced handler no longer does route lookup.
    return s.routes["POST /svc/api/uploads/small/init-batch"](r, 0);
  });
  auto path = WriteTemp("a", "1");
  auto got = Small(s).Upload(Ctx(), MakeRequest(path, 1));
  ASSERT_FALSE(got.has_value());
  // The query value must be gone from the error while the underlying cause is kept.
  EXPECT_FALSE(base::Contains(got.error().Text(), "sekrit")) << got.error().Text();
  EXPECT_TRUE(base::Contains(got.error().Text(), "connection refused")) << got.error().Text();
}

TEST(SmallDirect, FileShorterThanAnnouncedFails) {
  Script s;
  s.routes["POST /svc/api/uploads/small/init-batch"] = [](auto&, int) {
    return Reply(200, InitReply(R"({"name":"short","url":"http://127.0.0.2/p"})"));
  };
  s.routes["PUT /p"] = [](auto&, int) { return Reply(200); };
  auto path = WriteTemp("short", "abc");
  // 10 bytes are announced but the file holds 3, so the file-section body fails during the PUT.
  auto got = Small(s).Upload(Ctx(), MakeRequest(path, 10));
  ASSERT_FALSE(got.has_value());
  // Only the init POST was sent. A failed PUT is never followed by complete.
  EXPECT_TRUE(s.Of("POST").size() == 1u) << "no confirmation after a failed PUT";
}

TEST(SmallDirect, NeedsAToken) {
  Script s;
  // The path "x" never has to exist, because the missing token is caught before the file is opened
  // or anything is sent.
  Request req = MakeRequest("x", 1);
  req.AccessToken.clear();
  EXPECT_EQ(Small(s).Upload(Ctx(), req).error().Text(), "access token required for small direct upload");
  EXPECT_EQ(s.transport->RequestCount(), 0u);
}

// ---- multipart -----------------------------------------------------------------------------

DirectMultipartUploader Multipart(const Script& s) {
  DirectMultipartUploader u;
  u.API = s.Client();
  u.BaseURL = kBase;
  return u;
}

void MultipartRoutes(Script& s, std::string initBody, std::function<FakeReply(const RecordedRequest&, int)> put = nullptr) {
  s.routes["POST /svc/api/uploads/init"] = [initBody](auto&, int) { return Reply(200, initBody); };
  s.routes["POST /svc/api/uploads/sign-part"] = [](const RecordedRequest& r, int) {
    // The part number is cut out of the request body. For example,
    // {"part_number":2,"upload_id":"u1"} split on ":" gives 2,"upload_id", and splitting that on
    // "," gives "2".
    auto n = base::Split(r.body, ":").at(1);  // {"part_number":N,...
    return Reply(200, R"({"url":"http://127.0.0.2/part/)" + std::string(base::Split(n, ",").at(0)) + "\"}");
  };
  s.routes["PUT *"] = put ? put : [](const RecordedRequest& r, int) {
    // The ETag is made from the URL path, so "/part/3" answers with "\"etag-3\"", quotes included.
    return Reply(200, "", {{"ETag", "\"etag-" + std::string(base::TrimPrefix(PathOf(r.url), "/part/")) + "\""}});
  };
  s.routes["POST /svc/api/uploads/complete"] = [](auto&, int) { return Reply(200, R"({"upload_id":"u1"})"); };
}

TEST(DirectMultipart, SignsMissingPartsFirstThenSendsSectionsAndCompletes) {
  Script s;
  // part_size 4 and size 10 need 3 parts. Only part 1 comes presigned, so parts 2 and 3 must be
  // signed before any PUT.
  MultipartRoutes(s, R"({"upload_id":"u1","part_size":4,"parts":[{"part_number":1,"url":"http://127.0.0.2/part/1"}]})");
  auto path = WriteTemp("mp", "0123456789");
  auto got = Multipart(s).Upload(Ctx(), MakeRequest(path, 10));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The upload id is not a file id.
  EXPECT_EQ(got->RemoteID, "");

  std::vector<std::string> order;
  for (auto& r : s.transport->Requests()) order.push_back(r.method + " " + PathOf(r.url));
  EXPECT_EQ(order, (std::vector<std::string>{"POST /svc/api/uploads/init", "POST /svc/api/uploads/sign-part",
                                             "POST /svc/api/uploads/sign-part", "PUT /part/1", "PUT /part/2",
                                             "PUT /part/3", "POST /svc/api/uploads/complete"}));
  auto posts = s.Of("POST");
  EXPECT_EQ(posts[0].body, R"({"currentdir":"Docs","filename":"mp","size":10})");
  EXPECT_EQ(posts[1].body, R"({"part_number":2,"upload_id":"u1"})");
  EXPECT_EQ(posts[2].body, R"({"part_number":3,"upload_id":"u1"})");
  // The quotes around each ETag are gone in the complete body, and the parts are listed in order.
  EXPECT_EQ(posts[3].body,
            R"({"parts":[{"PartNumber":1,"ETag":"etag-1"},{"PartNumber":2,"ETag":"etag-2"},{"PartNumber":3,"ETag":"etag-3"}],"upload_id":"u1"})");
  auto puts = s.Of("PUT");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].body, "0123");
  EXPECT_EQ(puts[1].body, "4567");
  EXPECT_EQ(puts[2].body, "89");
  // The last section holds the remaining 2 bytes and declares exactly 2.
  EXPECT_EQ(puts[2].contentLength, 2);
  for (auto& p : puts) EXPECT_FALSE(p.headers.Has("Authorization"));
}

TEST(DirectMultipart, PartMath) {
  struct Case {
    std::int64_t size, part, want;
  } cases[] = {{0, 4, 0}, {1, 4, 1}, {4, 4, 1}, {5, 4, 2}, {10485760, 4194304, 3},
               {INT64_MAX, INT64_MAX, 1}, {INT64_MAX, 1LL << 62, 2}};
  // The expected values are the ceiling of size over part. For example, 10485760/4194304 = 2.5,
  // which gives 3. The INT64_MAX cases require an answer with no overflow: 1 for equal values, and
  // 2 for 2^62 parts.
  for (const auto& c : cases) EXPECT_EQ(PartCount(c.size, c.part), c.want) << c.size << "/" << c.part;
}

TEST(DirectMultipart, Failures) {
  struct Case {
    const char* name;
    std::string init;
    std::int64_t size;
    std::function<FakeReply(const RecordedRequest&, int)> put;
    std::string wantText;
    int wantCode;
    size_t wantPuts;
    bool wantComplete;
  } cases[] = {
      {"part size 0 signs and sends nothing", R"({"upload_id":"u","part_size":0,"parts":[{"part_number":1,"url":"http://127.0.0.2/part/1"}]})",
       10, nullptr, "invalid multipart part size 0", 0, 0, false},
      {"no upload id", R"({"part_size":4,"parts":[{"part_number":1,"url":"http://127.0.0.2/part/1"}]})", 10, nullptr,
       "missing upload ID or presigned parts", 0, 0, false},
      {"missing ETag on part 2", R"({"upload_id":"u","part_size":4,"parts":[{"part_number":1,"url":"http://127.0.0.2/part/1"}]})",
       10, [](const RecordedRequest& r, int) {
         // Part 2's reply has no ETag. Part 1 answers with a quoted "x".
         return PathOf(r.url) == "/part/2" ? Reply(200) : Reply(200, "", {{"ETag", "\"x\""}});
       },
       "missing ETag for part 2", 0, 2, false},
      {"503 on part 2", R"({"upload_id":"u","part_size":4,"parts":[{"part_number":1,"url":"http://127.0.0.2/part/1"}]})",
       10, [](const RecordedRequest& r, int) {
         // An unquoted ETag is accepted for the parts that succeed. Part 2's 503 ends the upload
         // after two PUTs.
         return PathOf(r.url) == "/part/2" ? Reply(503, "busy") : Reply(200, "", {{"ETag", "x"}});
       },
       "upload failed during direct multipart presigned PUT part 2 with status 503: busy", 503, 2, false},
  };
  auto path = WriteTemp("mpf", "0123456789");
  for (const auto& c : cases) {
    Script s;
    MultipartRoutes(s, c.init, c.put);
    auto got = Multipart(s).Upload(Ctx(), MakeRequest(path, c.size));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.wantText) << c.name;
    EXPECT_EQ(StatusCode(got.error()), c.wantCode) << c.name;
    EXPECT_EQ(s.Of("PUT").size(), c.wantPuts) << c.name;
    // Because counts gets a key only when a route is hit, a nonzero count means complete was
    // posted at least once.
    EXPECT_EQ(s.counts.count("POST /svc/api/uploads/complete") > 0, c.wantComplete) << c.name;
  }
}

TEST(DirectMultipart, ExtraListedPartsAndEmptyFile) {
  Script s;
  MultipartRoutes(s, R"({"upload_id":"u1","part_size":4,"parts":[)"
                     R"({"part_number":1,"url":"http://127.0.0.2/part/1"},{"part_number":2,"url":"http://127.0.0.2/part/2"},)"
                     R"({"part_number":3,"url":"http://127.0.0.2/part/3"},{"part_number":4,"url":"http://127.0.0.2/part/4"},)"
                     R"({"part_number":5,"url":"http://127.0.0.2/part/5"}]})");
  auto path = WriteTemp("mp3", "0123456789");
  ASSERT_TRUE(Multipart(s).Upload(Ctx(), MakeRequest(path, 10)).has_value());
  // The init lists five parts, but a 10-byte file at part size 4 uses only three, and no signing
  // is needed.
  EXPECT_EQ(s.Of("PUT").size(), 3u);
  EXPECT_EQ(s.counts.count("POST /svc/api/uploads/sign-part"), 0u);

  Script empty;
  MultipartRoutes(empty, R"({"upload_id":"u1","part_size":4,"parts":[{"part_number":1,"url":"http://127.0.0.2/part/1"}]})");
  auto epath = WriteTemp("mp0", "");
  ASSERT_TRUE(Multipart(empty).Upload(Ctx(), MakeRequest(epath, 0)).has_value());
  EXPECT_TRUE(empty.Of("PUT").empty());
  // An empty file sends no PUT and completes with an empty parts list.
  EXPECT_EQ(empty.Of("POST").back().body, R"({"parts":[],"upload_id":"u1"})");
}

// ---- TUS -----------------------------------------------------------------------------------

TUSUploader Tus(const Script& s, std::int64_t chunk) {
  TUSUploader u;
  u.API = s.Client();
  u.BaseURL = kBase;
  u.ChunkSize = chunk;
  return u;
}

// A TUS server in the script: stores bytes, can be told to misbehave on a given PATCH.
struct TusServer {
  std::string stored;
  std::string location = "/files/abc";
  std::function<std::optional<FakeReply>(const RecordedRequest&, int n)> patchOverride;
  std::function<std::optional<FakeReply>(int n)> headOverride;

  void Install(Script& s) {
    s.routes["POST /svc/upload_file"] = [this](auto&, int) { return Reply(201, "", {{"Location", location}}); };
    // With no override, a PATCH is appended only when its Upload-Offset equals the bytes stored so
    // far. Any other offset gets a 409. A successful PATCH answers 204 with the new offset.
    s.routes["PATCH *"] = [this](const RecordedRequest& r, int n) {
      if (patchOverride) {
        // An override that returns nullopt falls through to the normal PATCH behaviour.
        if (auto o = patchOverride(r, n)) return *o;
      }
      auto off = base::ParseInt(r.headers.Get("Upload-Offset"));
      if (!off || *off != static_cast<std::int64_t>(stored.size())) return Reply(409, "offset mismatch");
      stored += r.body;
      return Reply(204, "", {{"Upload-Offset", std::to_string(stored.size())}});
    };
    s.routes["HEAD *"] = [this](auto&, int n) {
      if (headOverride) {
        if (auto o = headOverride(n)) return *o;
      }
      // HEAD reports how many bytes have been stored so far.
      return Reply(200, "", {{"Upload-Offset", std::to_string(stored.size())}});
    };
  }
};

TEST(TUS, ChunksAtTheRightOffsets) {
  Script s;
  TusServer srv;
  srv.Install(s);
  auto path = WriteTemp("tus10", "0123456789");
  auto got = Tus(s, 4).Upload(Ctx(), MakeRequest(path, 10));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(srv.stored, "0123456789");
  EXPECT_EQ(got->RemoteID, "");  // the upload URL is not a file id
  auto patches = s.Of("PATCH");
  ASSERT_EQ(patches.size(), 3u);
  std::vector<std::string> offsets;
  for (auto& p : patches) {
    offsets.push_back(p.headers.Get("Upload-Offset"));
    // The relative Location "/files/abc" replaces the base's "/svc/" path on the same host and
    // port.
    EXPECT_EQ(p.url, "http://127.0.0.1:8123/files/abc");
    EXPECT_EQ(p.headers.Get("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(p.headers.Get("Content-Type"), "application/offset+octet-stream");
    EXPECT_EQ(p.headers.Get("Authorization"), "Bearer tok");
  }
  // A chunk size of 4 over 10 bytes gives offsets 0, 4 and 8, and the last chunk is 2 bytes.
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "4", "8"}));
  EXPECT_EQ(patches[2].contentLength, 2);
  auto create = s.Of("POST").at(0);
  EXPECT_EQ(create.headers.Get("Upload-Length"), "10");
  EXPECT_EQ(create.headers.Get("Upload-Metadata"), "filename " + base::Base64Encode("tus10") + ",currentdir " +
                                                       base::Base64Encode("Docs"));
  EXPECT_EQ(create.headers.Get("Tus-Resumable"), "1.0.0");
}

TEST(TUS, WholeFileInOnePatchAndEmptyFile) {
  Script s;
  TusServer srv;
  srv.Install(s);
  auto path = WriteTemp("tusone", "abcdef");
  // With Size 0 the length comes from the file, which is 6 bytes. An empty directory is sent as
  // "/".
  Request req = MakeRequest(path, 0, "");  // Size 0: the length comes from the file system
  ASSERT_TRUE(Tus(s, 0).Upload(Ctx(), req).has_value());
  EXPECT_EQ(s.Of("PATCH").size(), 1u);
  EXPECT_EQ(s.Of("POST").at(0).headers.Get("Upload-Length"), "6");
  EXPECT_EQ(s.Of("POST").at(0).headers.Get("Upload-Metadata"),
            "filename " + base::Base64Encode("tusone") + ",currentdir " + base::Base64Encode("/"));

  Script e;
  TusServer esrv;
  esrv.Install(e);
  auto epath = WriteTemp("tusempty", "");
  auto got = Tus(e, 4).Upload(Ctx(), MakeRequest(epath, 0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(e.Of("POST").at(0).headers.Get("Upload-Length"), "0");
  // An empty file creates an upload of length 0 and sends no PATCH.
  EXPECT_TRUE(e.Of("PATCH").empty());
}

TEST(TUS, PatchReplies) {
  struct Case {
    const char* name;
    std::function<std::optional<FakeReply>(const RecordedRequest&, int)> patch;
    std::string wantError;  // "" for success
    size_t wantHeads;
  } cases[] = {
      {"same offset as sent",
       [](const RecordedRequest&, int n) -> std::optional<FakeReply> {
         if (n == 0) return Reply(204, "", {{"Upload-Offset", "0"}});  // handled below
         return std::nullopt;
       },
       "tus patch made no progress: offset remained 0", 0},
      {"missing Upload-Offset asks HEAD", [](const RecordedRequest& r, int n) -> std::optional<FakeReply> {
         (void)r;
         // The first reply has no Upload-Offset, so HEAD is asked. Nothing was stored, so HEAD
         // says 0, which equals the offset sent and fails as no progress.
         if (n == 0) return Reply(204);
         return std::nullopt;
       },
       "tus patch made no progress: offset remained 0", 1},
      {"offset beyond the length", [](const RecordedRequest&, int) -> std::optional<FakeReply> {
         return Reply(204, "", {{"Upload-Offset", "11"}});
       },
       "tus patch returned invalid offset 11 beyond file length 10", 0},
      {"unreadable offset", [](const RecordedRequest&, int) -> std::optional<FakeReply> {
         return Reply(204, "", {{"Upload-Offset", "abc"}});
       },
       "invalid Upload-Offset: parsing \"abc\": invalid syntax", 0},
      {"other status", [](const RecordedRequest&, int) -> std::optional<FakeReply> { return Reply(500, "boom"); },
       "upload failed during TUS patch /upload_file with status 500: boom", 0},
  };
  auto path = WriteTemp("tusp", "0123456789");
  for (const auto& c : cases) {
    Script s;
    TusServer srv;
    srv.patchOverride = c.patch;
    srv.Install(s);
    auto got = Tus(s, 4).Upload(Ctx(), MakeRequest(path, 10));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.wantError) << c.name;
    EXPECT_EQ(s.Of("HEAD").size(), c.wantHeads) << c.name;
  }
}

TEST(TUS, PartialAcceptanceAndHeadRecovery) {
  Script s;
  TusServer srv;
  // First PATCH: the server keeps only 2 of 4 bytes; second: no offset header (HEAD answers).
  srv.patchOverride = [&](const RecordedRequest& r, int n) -> std::optional<FakeReply> {
    // The first PATCH keeps only "01" and reports 2. The next PATCH is therefore sent from offset
    // 2 with the chunk "2345".
    if (n == 0) {
      srv.stored += r.body.substr(0, 2);
      return Reply(204, "", {{"Upload-Offset", "2"}});
    }
    if (n == 1) {
      srv.stored += r.body;
      // The second reply has no offset but does carry an id. HEAD then reports 6, and the final
      // chunk "6789" goes out from 6.
      return Reply(204, R"({"id":"tus-file-1"})");
    }
    return std::nullopt;
  };
  srv.Install(s);
  auto path = WriteTemp("tuspart", "0123456789");
  auto got = Tus(s, 4).Upload(Ctx(), MakeRequest(path, 10));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(srv.stored, "0123456789");
  // The id from the second reply survives the merge with the third reply, which has no id.
  EXPECT_EQ(got->RemoteID, "tus-file-1");
  std::vector<std::string> offsets;
  for (auto& p : s.Of("PATCH")) offsets.push_back(p.headers.Get("Upload-Offset"));
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "2", "6"}));
  EXPECT_EQ(s.Of("HEAD").size(), 1u);
}

TEST(TUS, ConflictResumesOnceFromTheServerOffset) {
  struct Case {
    const char* name;
    int conflictsAt;        // PATCH index answered 409 (also every later one when repeat)
    bool repeat;
    std::string headOffset;  // "" for the real one
    std::string wantError;
    std::string wantStored;
  } cases[] = {
      {"409 on the third chunk resumes", 2, false, "", "", "0123456789"},
      {"second 409 ends the upload", 2, true, "", "upload failed during TUS patch /upload_file with status 409: offset mismatch", ""},
      {"negative HEAD offset", 2, false, "-1", "tus head returned invalid offset -1 for file length 10", ""},
      {"HEAD offset beyond the file", 2, false, "11", "tus head returned invalid offset 11 for file length 10", ""},
  };
  auto path = WriteTemp("tus409", "0123456789");
  for (const auto& c : cases) {
    Script s;
    TusServer srv;
    srv.patchOverride = [&](const RecordedRequest&, int n) -> std::optional<FakeReply> {
      // n counts PATCHes across both PatchFile calls. For example, with conflictsAt 2, the PATCH
      // at offset 8 gets a 409 after 8 bytes are stored, and HEAD's 8 leads to a resend of "89".
      if (n == c.conflictsAt || (c.repeat && n > c.conflictsAt)) return Reply(409, "offset mismatch");
      return std::nullopt;
    };
    if (!c.headOffset.empty()) {
      srv.headOverride = [&](int) -> std::optional<FakeReply> { return Reply(200, "", {{"Upload-Offset", c.headOffset}}); };
    }
    srv.Install(s);
    auto got = Tus(s, 4).Upload(Ctx(), MakeRequest(path, 10));
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(srv.stored, c.wantStored) << c.name;
      // The only HEAD is the one after the 409, because every other reply carried its offset.
      EXPECT_EQ(s.Of("HEAD").size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.wantError) << c.name;
    }
    if (!c.headOffset.empty()) {
      // A HEAD offset outside 0..10 fails before any resumed PATCH, which leaves just the three
      // original PATCHes.
      EXPECT_EQ(s.Of("PATCH").size(), 3u) << c.name << ": no PATCH after a bad HEAD";
    }
  }
}

TEST(TUS, LocationResolutionAndTokenScope) {
  struct Case {
    std::string base, location, want;  // want "" means refused
  } cases[] = {
      {"http://127.0.0.1:8123/svc/", "http://127.0.0.1:8123/up/1", "http://127.0.0.1:8123/up/1"},
      {"http://127.0.0.1:8123/svc/", "/files/1", "http://127.0.0.1:8123/files/1"},
      {"http://127.0.0.1:8123/svc//", "files/1", "http://127.0.0.1:8123/svc/files/1"},
      {"http://127.0.0.1:8123/svc", "http://127.0.0.2:8123/files/1", ""},
      {"http://127.0.0.1:8123/svc", "http://127.0.0.1:9999/files/1", ""},
      {"https://127.0.0.1:8123/svc", "http://127.0.0.1:8123/files/1", ""},
      {"https://127.0.0.1/svc", "//127.0.0.3/files/1", ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveUploadLocation(c.base, c.location);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.base << " + " << c.location;
    } else {
      ASSERT_TRUE(got.has_value()) << c.location << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A create reply naming another host: nothing is sent there.
  Script s;
  TusServer srv;
  // Create fails when the Location names another host, so neither PATCH nor HEAD is ever sent
  // there.
  srv.location = "http://127.0.0.9:80/steal";
  srv.Install(s);
  auto path = WriteTemp("tusloc", "01");
  auto got = Tus(s, 0).Upload(Ctx(), MakeRequest(path, 2));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(s.Of("PATCH").empty());
  EXPECT_TRUE(s.Of("HEAD").empty());
}

TEST(TUS, CreateFailures) {
  Script s;
  // A 201 without a Location header is an error, not a success with an empty URL.
  s.routes["POST /svc/upload_file"] = [](auto&, int) { return Reply(201); };
  auto path = WriteTemp("tusc", "01");
  EXPECT_EQ(Tus(s, 0).Upload(Ctx(), MakeRequest(path, 2)).error().Text(), "tus create missing Location header");
  Script t;
  t.routes["POST /svc/upload_file"] = [](auto&, int) { return Reply(507, "full"); };
  auto got = Tus(t, 0).Upload(Ctx(), MakeRequest(path, 2));
  EXPECT_EQ(StatusCode(got.error()), 507);
  // The 507 status survives into the error, with the trimmed body "full".
  EXPECT_EQ(got.error().Text(), "upload failed during TUS create /upload_file with status 507: full");
}

// ---- zip stream ----------------------------------------------------------------------------

TEST(ZipStream, SendsTheFileWithTheBatchHeader) {
  Script s;
  s.routes["POST /svc/api/uploads/zip-stream"] = [](auto&, int) {
    // Neither the reply's id nor its X-Brindlecove-Remote-ID header may end up in the result.
    return Reply(200, R"({"id":"batch-7","batch_id":"b"})", {{"X-Brindlecove-Remote-ID", "nope"}});
  };
  ZipStreamUploader u;
  u.API = s.Client();
  u.BaseURL = kBase;
  auto path = WriteTemp("zip5", "12345");
  Request req = MakeRequest(path, 5);
  req.BatchFiles = 1;
  req.BatchBytes = 5;
  auto got = u.Upload(Ctx(), req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Result{});  // a batch id is no file id
  auto r = s.transport->LastRequest();
  EXPECT_EQ(r.body, "12345");
  EXPECT_EQ(r.contentLength, 5);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
  // value_or("") turns a bad base64 value into a plain mismatch instead of a crash. batch_id is ""
  // because the request sets none.
  EXPECT_EQ(base::Base64Decode(r.headers.Get("X-Zip-Metadata")).value_or(""),
            R"({"batch_id":"","total_files":1,"total_bytes":5,"current_dir":"Docs"})");

  Script f;
  f.routes["POST /svc/api/uploads/zip-stream"] = [](auto&, int) { return Reply(413, "too big"); };
  u.API = f.Client();
  auto failed = u.Upload(Ctx(), req);
  EXPECT_EQ(StatusCode(failed.error()), 413);
  // 413 is kept as the status code, and "too big" is quoted in the text.
  EXPECT_EQ(failed.error().Text(), "upload failed during zip stream /api/uploads/zip-stream with status 413: too big");
}


// ---- one refresh after a 401 ------------------------------------------------------------

// A manager whose token "old" is refused once; the refresh endpoint hands out "new".
struct Refreshing {
  auth::testing_support::MemoryTokenStore store;
  std::shared_ptr<auth::TokenManager> tm;

  explicit Refreshing(Script& s) {
    // The stored access token is "old", which RefuseOld turns away.
    store.tokens = state::TokenState{"dev", "old", "refresh-1", 0};
    // The auth client uses the same scripted transport, so the refresh POST is recorded alongside
    // the upload requests.
    auto c = client::New("http://127.0.0.1:8123/svc", s.Client());
    tm = auth::NewTokenManager(&store, auth::NewService(*c));
    s.routes["POST /api/clients/token/refresh"] = [](auto&, int) {
      return Reply(200, R"({"access_token":"new","token_type":"Bearer","expires_in":3600})");
    };
  }
};

// Wraps a route: a request with the old token gets 401.
std::function<FakeReply(const RecordedRequest&, int)> RefuseOld(std::function<FakeReply(const RecordedRequest&, int)> f) {
  return [f](const RecordedRequest& r, int n) {
    // Any request still carrying the old token gets a 401. Every other request reaches the wrapped
    // route.
    if (r.headers.Get("Authorization") == "Bearer old") return Reply(401, "expired");
    return f(r, n);
  };
}

TEST(Refresh, TheRepeatedRequestCarriesTheSameBody) {
  auto path = WriteTemp("refresh.bin", "0123456789");
  // Zip stream: the whole file again from its first byte.
  {
    Script s;
    Refreshing r(s);
    s.routes["POST /svc/api/uploads/zip-stream"] = RefuseOld([](auto&, int) { return Reply(200, "{}"); });
    ZipStreamUploader u;
    u.API = s.Client();
    u.BaseURL = kBase;
    u.TokenManager = r.tm;
    Request req = MakeRequest(path, 10);
    // Clearing the request token makes the manager supply "old", and the 401 is then answered by a
    // refresh.
    req.AccessToken.clear();
    ASSERT_TRUE(u.Upload(Ctx(), req).has_value());
    auto posts = s.Of("POST");
    // The three POSTs are the refused one with the old token, the refresh, and the repeat with the
    // new token.
    ASSERT_EQ(posts.size(), 3u);  // refused, refresh, repeated
    EXPECT_EQ(posts[0].body, "0123456789");
    EXPECT_EQ(posts[2].body, "0123456789");
    EXPECT_EQ(posts[2].headers.Get("Authorization"), "Bearer new");
  }
  // TUS: the refused chunk is sent again from the same offset.
  {
    Script s;
    Refreshing r(s);
    TusServer srv;
    srv.Install(s);
    auto patch = s.routes["PATCH *"];
    int refused = 0;
    s.routes["PATCH *"] = [&, patch](const RecordedRequest& q, int n) {
      // Only the second PATCH is refused, and only once. The refused call still bumps n, so the
      // repeated PATCH reaches the server's normal handler.
      if (n == 1 && refused++ == 0) return Reply(401, "expired");
      return patch(q, n);
    };
    TUSUploader u = Tus(s, 4);
    u.TokenManager = r.tm;
    ASSERT_TRUE(u.Upload(Ctx(), MakeRequest(path, 10)).has_value());
    EXPECT_EQ(srv.stored, "0123456789");
    auto patches = s.Of("PATCH");
    ASSERT_EQ(patches.size(), 4u);
    EXPECT_EQ(patches[1].headers.Get("Upload-Offset"), "4");
    EXPECT_EQ(patches[2].headers.Get("Upload-Offset"), "4");
    // The repeat carries the same offset 4 and the same four bytes, because the builder makes a
    // new file-section body for each attempt.
    EXPECT_EQ(patches[2].body, "4567");
  }
  // A refused presigned PUT is not refreshed: no token goes there, so there is nothing to renew.
  {
    Script s;
    Refreshing r(s);
    s.routes["POST /svc/api/uploads/small/init-batch"] = RefuseOld([](auto&, int) {
      return Reply(200, InitReply(R"({"name":"refresh.bin","url":"http://127.0.0.2/p"})"));
    });
    // Storage answers 401 for the PUT whatever token the service calls used.
    s.routes["PUT /p"] = [](auto&, int) { return Reply(401, "signature expired"); };
    SmallDirectUploader u = Small(s);
    u.TokenManager = r.tm;
    auto got = u.Upload(Ctx(), MakeRequest(path, 10));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(StatusCode(got.error()), 401);
    // Exactly one PUT is sent, and its 401 is returned with that status instead of being
    // refreshed.
    EXPECT_EQ(s.Of("PUT").size(), 1u);
    auto posts = s.Of("POST");
    ASSERT_EQ(posts.size(), 3u);
    // The first and third POSTs carry identical bodies, so a repeated service request sends the
    // same JSON.
    EXPECT_EQ(posts[0].body, posts[2].body);
  }
}

}  // namespace
}  // namespace brindlecove::upload
