/*
 * Tests the order of the query forms and the download and streaming paths against a fake transport
 * that queues or computes replies. Each case builds a fresh Fixture, so queued replies and the
 * request count never carry over between cases. The file tests check the target's content and that
 * no temporary file is left behind. The stream tests record each chunk's offset and size and check
 * that its bytes match the served content.
 */
#include "internal/download/downloader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/text.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/http_fake.hpp"

namespace brindlecove::download {
namespace {

using platform::FakeReply;
using platform::RecordedRequest;

// Only used to build URLs. Requests go to the fake transport installed by Fixture.
constexpr const char* kEndpoint = "http://127.0.0.1:1/api/files/download";

// BC_TEST_TMPDIR can move the scratch root. The folder is wiped and recreated so that the
// file-count checks see only this run's files.
std::string TempDir(const std::string& name) {
  const char* dir = std::getenv("BC_TEST_TMPDIR");
  std::string d = std::string(dir ? dir : platform::TempDir().c_str()) + "/download_test/" + name;
  (void)platform::RemoveAll(d);
  EXPECT_TRUE(platform::MkdirAll(d).has_value());
  return d;
}

// Reduces each attempt to "name query", with nothing after the name when the URL has no '?'.
std::vector<std::string> Queries(const std::vector<DownloadAttempt>& attempts) {
  std::vector<std::string> out;
  for (const auto& a : attempts) {
    auto q = a.url.find('?');
    out.push_back(a.name + " " + (q == std::string::npos ? "" : a.url.substr(q + 1)));
  }
  return out;
}

// The cases show several rules. "report.txt" has no path-relative form, because it equals the
// path, and no absolute forms, because its folder is empty. "/report.txt" gains only the relative
// form. An ID alone gives just the two ID forms. The last case shows the cleaned forms differing
// from the raw path.
TEST(DownloadAttempts, QueryFormsInOrder) {
  struct Case {
    std::string id, path;
    std::vector<std::string> want;
  } cases[] = {
      {"abc", "/Docs/Q1 report.pdf",
       {"id id=abc", "file_id file_id=abc", "path path=%2FDocs%2FQ1+report.pdf", "path-relative path=Docs%2FQ1+report.pdf",
        "filename/currentdir currentdir=Docs&filename=Q1+report.pdf",
        "filename/currentdir-absolute currentdir=%2FDocs&filename=Q1+report.pdf",
        "filename/currentdir-absolute-trailing currentdir=%2FDocs%2F&filename=Q1+report.pdf"}},
      {"", "report.txt", {"path path=report.txt", "filename/currentdir currentdir=&filename=report.txt"}},
      {"", "/report.txt",
       {"path path=%2Freport.txt", "path-relative path=report.txt", "filename/currentdir currentdir=&filename=report.txt"}},
      {"x1", "", {"id id=x1", "file_id file_id=x1"}},
      {"", "a//b/./c.txt",
       {"path path=a%2F%2Fb%2F.%2Fc.txt", "path-relative path=a%2Fb%2Fc.txt",
        "filename/currentdir currentdir=a%2Fb&filename=c.txt",
        "filename/currentdir-absolute currentdir=%2Fa%2Fb&filename=c.txt",
        "filename/currentdir-absolute-trailing currentdir=%2Fa%2Fb%2F&filename=c.txt"}},
  };
  for (const auto& c : cases) {
    Request req;
    req.RemoteID = c.id;
    req.RemotePath = c.path;
    EXPECT_EQ(Queries(DownloadAttempts(kEndpoint, req)), c.want) << c.path;
  }
  // A key already on the endpoint is kept, keys stay sorted.
  Request req;
  req.RemoteID = "z";
  EXPECT_EQ(DownloadAttempts("http://h/api/files/download?v=2", req).at(0).url, "http://h/api/files/download?id=z&v=2");
}

// The doubled trailing slash on BaseURL checks that the slashes are stripped before the endpoint
// path is added.
struct Fixture {
  std::shared_ptr<platform::FakeTransport> transport = std::make_shared<platform::FakeTransport>();
  HTTPDownloader d;
  Fixture() {
    d.API = platform::HttpClient(transport);
    d.BaseURL = "http://127.0.0.1:1//";
  }
};

// The ID "id9" plus "/d/f.txt" yields 7 forms: id, file_id, path, path-relative,
// filename/currentdir and both absolute forms. That is why the all-400 and mixed cases expect 7
// requests.
TEST(Download, StatusSequences) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    bool wantOK;
    bool wantNotFound;
    std::string wantText;
    size_t wantRequests;
  } cases[] = {
      {"404 then 200 writes the file", {FakeReply::Text(404, "no"), FakeReply::Text(200, "new content")}, true, false, "", 2},
      {"404 then 500 is a plain error",
       {FakeReply::Text(404, ""), FakeReply::Text(500, " broke \n")},
       false, false,
       "download failed for \"/d/f.txt\" after 2 attempt(s): id => 404 Not Found; file_id => 500 Internal Server Error: broke",
       2},
      {"all 400 is a plain error",
       std::vector<FakeReply>(7, FakeReply::Text(400, "")), false, false, "", 7},
      {"404 and 400 is not found",
       {FakeReply::Text(404, ""), FakeReply::Text(400, ""), FakeReply::Text(404, ""), FakeReply::Text(404, ""),
        FakeReply::Text(404, ""), FakeReply::Text(404, ""), FakeReply::Text(404, "")},
       false, true, "", 7},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& r : c.replies) f.transport->Enqueue(r);
    std::string dir = TempDir("seq");
    ASSERT_TRUE(platform::WriteFile(dir + "/f.txt", "old").has_value());
    Request req{"tok", "/d/f.txt", "id9", dir + "/f.txt"};
    auto got = f.d.Download(base::Context::Background(), req);
    EXPECT_EQ(got.has_value(), c.wantOK) << c.name;
    EXPECT_EQ(f.transport->RequestCount(), c.wantRequests) << c.name;
    // On any failure the earlier content "old" must remain.
    EXPECT_EQ(platform::ReadFile(dir + "/f.txt").value_or(""), c.wantOK ? "new content" : "old") << c.name;
    if (!c.wantOK) {
      EXPECT_EQ(base::Is(got.error(), ErrRemoteFileNotFound()), c.wantNotFound) << c.name << ": " << got.error().Text();
      if (!c.wantText.empty()) {
        EXPECT_EQ(got.error().Text(), c.wantText) << c.name;
      }
    }
    // Only f.txt may remain, which shows the temporary file was committed or removed.
    EXPECT_EQ(platform::ListDir(dir).value().size(), 1u) << c.name << ": no temporary file left";
  }
}

// The ID-only request makes 2 attempts. The server's reason phrase differs, yet the 404 codes
// alone make the result not-found. The empty RemotePath is quoted as "".
TEST(Download, NotFoundIsDecidedByTheCodeNotTheReasonText) {
  Fixture f;
  FakeReply bare = FakeReply::Text(404, "");
  bare.reason = "Gone Away";  // a server's own phrase; an HTTP/2 reply would carry none
  f.transport->Enqueue(bare);
  f.transport->Enqueue(FakeReply::Text(404, ""));
  auto got = f.d.Download(base::Context::Background(), Request{"tok", "", "abc", TempDir("nf") + "/x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrRemoteFileNotFound())) << got.error().Text();
  EXPECT_TRUE(base::HasPrefix(got.error().Text(), "remote file not found: download failed for \"\" after 2 attempt(s)"));

  // A 500 whose body quotes "404 Not Found" is not a not-found.
  Fixture g;
  // The 500 stops the loop at once, and its body text plays no part in the not-found decision.
  g.transport->Enqueue(FakeReply::Text(500, "upstream said 404 Not Found"));
  auto other = g.d.Download(base::Context::Background(), Request{"tok", "", "abc", TempDir("nf2") + "/x"});
  EXPECT_FALSE(base::Is(other.error(), ErrRemoteFileNotFound()));
}

// The body fails after 50000 of the announced 100000 bytes. The old content and the folder's
// single file must survive.
TEST(Download, InterruptedBodyKeepsTheOldFile) {
  Fixture f;
  FakeReply cut = FakeReply::Text(200, std::string(50000, 'n'));
  cut.contentLength = 100000;
  cut.bodyError = base::Error::New("unexpected EOF");
  f.transport->Enqueue(cut);
  std::string dir = TempDir("cut");
  ASSERT_TRUE(platform::WriteFile(dir + "/keep.bin", "precious").has_value());
  auto got = f.d.Download(base::Context::Background(), Request{"tok", "/keep.bin", "", dir + "/keep.bin"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(platform::ReadFile(dir + "/keep.bin").value_or(""), "precious");
  EXPECT_EQ(platform::ListDir(dir).value().size(), 1u);
}

// Only the path form is built, since there is no ID, and it succeeds. The recorded URL shows the
// base slashes stripped and the path query-encoded.
TEST(Download, CreatesMissingFoldersAndChecksInputs) {
  Fixture f;
  f.transport->Enqueue(FakeReply::Text(200, "deep"));
  std::string dir = TempDir("deep");
  ASSERT_TRUE(f.d.Download(base::Context::Background(), Request{"tok", "/a", "", dir + "/x/y/z.txt"}).has_value());
  EXPECT_EQ(platform::ReadFile(dir + "/x/y/z.txt").value_or(""), "deep");
  auto r = f.transport->LastRequest();
  EXPECT_EQ(r.headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(r.url, "http://127.0.0.1:1/api/files/download?path=%2Fa");

  // Both input errors come back before any reply is needed.
  EXPECT_EQ(f.d.Download(base::Context::Background(), Request{"", "/a", "", "x"}).error().Text(),
            "access token required for download");
  EXPECT_EQ(f.d.Download(base::Context::Background(), Request{"t", "", "", "x"}).error().Text(), "remote path required");
}

// A transport error is returned as is, not as a "download failed" summary, after a single request.
TEST(Download, TransportErrorStopsAtOnce) {
  Fixture f;
  f.transport->EnqueueError(base::Error::New("connection refused"));
  auto got = f.d.Download(base::Context::Background(), Request{"tok", "/a", "id", TempDir("te") + "/a"});
  EXPECT_TRUE(base::HasSuffix(got.error().Text(), "connection refused")) << got.error().Text();
  EXPECT_FALSE(base::Contains(got.error().Text(), "download failed"));
  EXPECT_EQ(f.transport->RequestCount(), 1u);
}

// A server holding content; honours Range unless told not to.
FakeReply Serve(const RecordedRequest& r, const std::string& content, bool honourRange, std::int64_t shiftStart = 0) {
  std::string range = r.headers.Get("Range");
  if (range.empty() || !honourRange) return FakeReply::Text(200, content);
  auto want = std::string(base::TrimPrefix(range, "bytes="));
  auto dash = want.find('-');
  std::int64_t a = *base::ParseInt(want.substr(0, dash));
  std::int64_t b = *base::ParseInt(want.substr(dash + 1));
  std::int64_t n = static_cast<std::int64_t>(content.size());
  if (b >= n) b = n - 1;
  a += shiftStart;
  FakeReply rep = FakeReply::Text(206, content.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
  rep.headers.Set("Content-Range", base::Sprintf("bytes %d-%d/%d", a, b, n));
  return rep;
}

TEST(StreamRange, Table) {
  std::string content;
  // 300 bytes cycling a..z, so a chunk read from the wrong place fails the content check in
  // OnChunk.
  for (int i = 0; i < 300; ++i) content.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    const char* name;
    std::int64_t offset, length;
    int chunk;
    bool disable;
    bool honourRange;
    std::int64_t shift;
    // An empty string expects a request with no Range header, as in the disabled and
    // read-to-the-end cases.
    std::string wantRange;  // "-" for no request at all
    std::vector<std::pair<std::int64_t, size_t>> wantChunks;
    std::string wantError;
  } cases[] = {
      {"length 0 sends nothing", 0, 0, 0, false, true, 0, "-", {}, ""},
      {"server ignores Range: skip locally", 100, 10, 0, false, false, 0, "bytes=100-109", {{100, 10}}, ""},
      {"ranged in chunks", 10, 25, 10, false, true, 0, "bytes=10-34", {{10, 10}, {20, 10}, {30, 5}}, ""},
      {"disabled range streams the whole body", 0, -1, 128, true, true, 0, "", {{0, 128}, {128, 128}, {256, 44}}, ""},
      {"negative offset counts as 0", -5, 3, 0, false, true, 0, "bytes=0-2", {{0, 3}}, ""},
      {"length -1 to the end", 290, -1, 4, false, true, 0, "", {{290, 4}, {294, 4}, {298, 2}}, ""},
      {"beyond the end delivers what exists", 295, 10, 0, false, true, 0, "bytes=295-304", {{295, 5}}, "unexpected EOF"},
      {"206 at the wrong offset is refused", 100, 10, 0, false, true, 1, "bytes=100-109", {},
       "unexpected content range \"bytes 101-109/300\" for offset 100"},
      {"huge length does not overflow", 5, INT64_MAX, 0, false, false, 0, "bytes=5-9223372036854775807", {{5, 295}},
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Fixture f;
    StreamRangeOptions opts;
    opts.Offset = c.offset;
    opts.Length = c.length;
    opts.ChunkSize = c.chunk;
    opts.DisableRange = c.disable;
    f.transport->SetHandler([&](const RecordedRequest& r) { return Serve(r, content, c.honourRange, c.shift); });
    std::vector<std::pair<std::int64_t, size_t>> chunks;
    std::string got;
    opts.OnChunk = [&](std::int64_t off, std::string_view bytes) {
      EXPECT_EQ(content.substr(static_cast<size_t>(off), bytes.size()), bytes) << c.name;
      chunks.emplace_back(off, bytes.size());
      return base::Ok();
    };
    auto st = f.d.StreamRange(base::Context::Background(), Request{"tok", "/f", "", ""}, opts);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), c.wantError) << c.name;
    }
    EXPECT_EQ(chunks, c.wantChunks) << c.name;
    // Length 0 must return before any request is sent.
    if (c.wantRange == "-") {
      EXPECT_EQ(f.transport->RequestCount(), 0u) << c.name;
    } else {
      EXPECT_EQ(f.transport->LastRequest().headers.Get("Range"), c.wantRange) << c.name;
    }
  }
}

TEST(StreamRange, ChunkErrorAndMissingHandler) {
  Fixture f;
  // 50 bytes in chunks of 10. The second OnChunk call fails, so the stream stops with that very
  // error after exactly 2 calls.
  f.transport->SetHandler([](const RecordedRequest& r) { return Serve(r, std::string(100, 'x'), true); });
  static const base::Error stop = base::Error::New("disk full");
  StreamRangeOptions opts;
  opts.Length = 50;
  opts.ChunkSize = 10;
  int calls = 0;
  opts.OnChunk = [&](std::int64_t, std::string_view) -> base::Status {
    if (++calls == 2) return base::Fail(stop);
    return base::Ok();
  };
  auto st = f.d.StreamRange(base::Context::Background(), Request{"tok", "/f", "", ""}, opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().SameAs(stop));
  EXPECT_EQ(calls, 2);

  // opts is reused with the handler cleared. The check fails before any request.
  opts.OnChunk = nullptr;
  EXPECT_EQ(f.d.StreamRange(base::Context::Background(), Request{"tok", "/f", "", ""}, opts).error().Text(),
            "stream chunk handler is required");
  // A failing stream is named as such.
  Fixture g;
  // 403 is not 400 or 404, so one attempt ends the loop. The "stream " prefix marks the failure as
  // coming from StreamRange.
  g.transport->Enqueue(FakeReply::Text(403, "no"));
  opts.OnChunk = [](std::int64_t, std::string_view) { return base::Ok(); };
  EXPECT_EQ(g.d.StreamRange(base::Context::Background(), Request{"tok", "/f", "", ""}, opts).error().Text(),
            "stream download failed for \"/f\" after 1 attempt(s): path => 403 Forbidden: no");
}

}  // namespace
}  // namespace brindlecove::download
