// The harness as tests of both builds use it: in process on the host, the standalone service
// under Wine.
#include <gtest/gtest.h>

#include "internal/platform/http.hpp"
#include "testing/fakeservice/harness.hpp"

namespace brindlecove::fakeservice {
namespace {

// Keeps the full status line as well, so a test can check the custom reason phrase set by a fault.
struct Reply {
  int status = 0;
  std::string statusLine;
  std::string body;
};

// Uses a fresh client for each call. A failure is recorded with EXPECT and returns an empty Reply
// with status 0, so the test goes on and fails at its own checks.
Reply Send(const std::string& method, const std::string& url, std::optional<std::string> body = std::nullopt) {
  platform::HttpClient client(platform::NewDefaultTransport(), std::chrono::seconds(30));
  platform::Request req;
  req.method = method;
  req.url = url;
  // Unlike RemoteImpl, no Content-Type header is set.
  if (body) req.body = platform::BodyFromString(*body);
  auto resp = client.Do(base::Context::Background(), req);
  EXPECT_TRUE(resp) << method << " " << url << ": " << resp.error().Text();
  if (!resp) return {};
  auto data = platform::ReadBody(*resp);
  EXPECT_TRUE(data);
  // statusLine comes from resp->status, e.g. "503 Busy Now" in the fault test.
  return Reply{resp->statusCode, resp->status, data ? *data : ""};
}

class HarnessBothBuildsTest : public ::testing::Test {
 protected:
  // Each test starts from a newly started harness, and a failed start aborts the test.
  void SetUp() override {
    auto h = FakeServiceHarness::Start();
    ASSERT_TRUE(h) << h.error().Text();
    h_ = std::move(*h);
  }
  std::unique_ptr<FakeServiceHarness> h_;
};

TEST_F(HarnessBothBuildsTest, FilesRoundTrip) {
  // The explicit length 4 keeps the leading NUL byte that a plain literal would stop at.
  std::string binary("\x00\xff\r\n", 4);
  ASSERT_TRUE(h_->PutFile("/in dir/ä.bin", binary, 1700000000));
  auto got = h_->GetFile("/in dir/ä.bin");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, binary);
  auto tree = h_->Tree();
  ASSERT_TRUE(tree) << tree.error().Text();
  // There are two entries: the folder "/in dir" that PutFile implied, and the file. They are
  // ordered by path, so the file is at index 1.
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ((*tree)[1].path, "/in dir/ä.bin");
  EXPECT_EQ((*tree)[1].mtime, 1700000000);
  // Deleting the folder also removes the file beneath it.
  ASSERT_TRUE(h_->DeleteFile("/in dir"));
  EXPECT_TRUE(h_->Tree()->empty());
  ASSERT_TRUE(h_->PutFile("/left.txt", "x"));
  // Reset must also clear files added after the last delete.
  ASSERT_TRUE(h_->Reset());
  EXPECT_TRUE(h_->Tree()->empty());
}

TEST_F(HarnessBothBuildsTest, FaultsReachTheWireAndTheLogRecords) {
  // Times(1) limits the fault to the first matching request, so the second echo gets 200.
  ASSERT_TRUE(h_->SetFault(route::kTestEcho, Fault::Status(503, "Busy Now").Times(1)));
  Reply faulted = Send("POST", h_->BaseURL() + "/_test/echo?n=1", "abc");
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.statusLine, "503 Busy Now");
  Reply ok = Send("GET", h_->BaseURL() + "/_test/echo?n=2");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"method\":\"GET\""), std::string::npos) << ok.body;

  auto log = h_->Requests();
  ASSERT_TRUE(log) << log.error().Text();
  std::vector<std::string> seen;
  for (const auto& r : *log) {
    if (r.path == "/_test/echo") seen.push_back(r.method + " " + r.query + " " + r.body);
  }
  // The log also records the faulted request. The GET has an empty body, which leaves a trailing
  // space.
  EXPECT_EQ(seen, (std::vector<std::string>{"POST n=1 abc", "GET n=2 "}));
  ASSERT_TRUE(h_->ClearRequests());
  EXPECT_TRUE(h_->Requests()->empty());
}

}  // namespace
}  // namespace brindlecove::fakeservice
