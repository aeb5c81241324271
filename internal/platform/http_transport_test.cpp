// The platform transport (curl on Linux, WinHTTP on Windows) against the fake service on
// loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/crypto.hpp"
#include "internal/platform/env.hpp"
#include "internal/platform/http.hpp"
#include "testing/fakeservice/harness.hpp"

#ifndef _WIN32
#include "internal/platform/http_transport_servers_test.hpp"
#endif

namespace brindlecove::platform {
namespace {

using base::Context;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

// Starts one fake service for the whole suite and shares it through the static harness_. Each test
// gets a fresh default transport from the member initialiser. The helpers build URLs on the
// service and decode its JSON echo of the request it received.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = fakeservice::FakeServiceHarness::Start();
    ASSERT_TRUE(h) << h.error().Text();
    // If Start fails, the assertion ends setup and harness_ stays empty.
    harness_ = std::move(*h);
  }
  static void TearDownTestSuite() { harness_.reset(); }

  std::string URL(const std::string& pathAndQuery) const { return harness_->BaseURL() + pathAndQuery; }
  // The same service under the name "localhost": another host for redirects.
  std::string LocalhostURL(const std::string& pathAndQuery) const {
    std::string base = harness_->BaseURL();
    auto at = base.find("127.0.0.1");
    if (at != std::string::npos) base.replace(at, 9, "localhost");
    return base + pathAndQuery;
  }

  // Calls the transport directly, so no client timeout and no redirect following apply.
  static Result<Response> Send(Transport& t, Request& req, const Context& ctx = Context::Background()) {
    return t.RoundTrip(ctx, req);
  }

  // Decodes the echo reply as a JSON object. A read error, bad JSON or a body that is not an
  // object is recorded as a failure and gives an empty object.
  static json::object Echo(Response& resp) {
    auto body = ReadBody(resp);
    EXPECT_TRUE(body) << (body ? "" : body.error().Text());
    if (!body) return {};
    boost::system::error_code ec;
    json::value v = json::parse(*body, ec);
    EXPECT_FALSE(ec) << *body;
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }

  // The echo lists headers under lower-case names, each with an array of values in the order
  // received. A missing header gives an empty vector.
  static std::vector<std::string> EchoedHeader(const json::object& echo, const std::string& lowerName) {
    std::vector<std::string> out;
    auto h = echo.if_contains("headers");
    if (!h || !h->is_object()) return out;
    auto v = h->as_object().if_contains(lowerName);
    if (!v || !v->is_array()) return out;
    for (const auto& s : v->as_array()) out.emplace_back(s.as_string().c_str());
    return out;
  }

  static std::unique_ptr<fakeservice::FakeServiceHarness> harness_;
  std::shared_ptr<Transport> transport_ = NewDefaultTransport();
};

std::unique_ptr<fakeservice::FakeServiceHarness> TransportTest::harness_;

#ifndef _WIN32
// Points every proxy variable at a closed port for the test's duration.
struct ScopedEnvForTest {
  // A request sent through this proxy would fail to connect, so success can only come from a
  // direct connection.
  ScopedEnv a{"http_proxy", "http://127.0.0.1:1"};
  ScopedEnv b{"HTTP_PROXY", "http://127.0.0.1:1"};
  ScopedEnv c{"https_proxy", "http://127.0.0.1:1"};
  // Both spellings of no_proxy are cleared, so no exemption comes from the environment.
  ScopedEnv d{"no_proxy", std::nullopt};
  ScopedEnv e{"NO_PROXY", std::nullopt};
};
#endif

// Byte i of the service's byte stream is i mod 251, so byte 250 is 250 and byte 251 is 0 again.
// Replies from /_test/bytes are compared against it.
char PatternByte(std::int64_t i) { return static_cast<char>(i % 251); }

// Builds n bytes starting at offset from, so a range starting at 100 compares against Pattern(100,
// 100).
std::string Pattern(std::int64_t from, std::int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (std::int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = PatternByte(from + i);
  return s;
}

// The cases include an empty PATCH body, a POST with no body at all and a DELETE with one, besides
// a 100000-byte PUT.
TEST_F(TransportTest, Methods) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
  } cases[] = {
      {"GET", std::nullopt},      {"POST", std::string("{\"a\":1}")}, {"PUT", std::string(100000, 'p')},
      {"PATCH", std::string("")}, {"DELETE", std::nullopt},          {"POST", std::nullopt},
      {"DELETE", std::string("{\"path\":\"/a\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.body ? " with body" : " without body"));
    Request req;
    req.method = c.method;
    req.url = URL("/_test/echo?x=1&y=%20z");
    req.headers.Add("X-Multi", "one");
    // Two values for one name, in two spellings, must reach the server as two values in order.
    req.headers.Add("x-multi", "two");
    req.headers.Add("Authorization", "Bearer tok");
    if (c.body) req.body = BodyFromString(*c.body);
    auto resp = Send(*transport_, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->statusCode, 200);
    EXPECT_EQ(resp->status, "200 OK");
    EXPECT_EQ(resp->proto, "HTTP/1.1");
    EXPECT_NE(resp->headers.Get("content-type").find("application/json"), std::string::npos);
    auto echo = Echo(*resp);
    EXPECT_EQ(echo["method"].as_string(), c.method);
    EXPECT_EQ(echo["path"].as_string(), "/_test/echo");
    std::string body = c.body.value_or("");
    EXPECT_EQ(echo["body_len"].to_number<std::int64_t>(), static_cast<std::int64_t>(body.size()));
    // Length and SHA-256 together show the whole body arrived unchanged.
    EXPECT_EQ(echo["body_sha256"].as_string(), Sha256Hex(body));
    EXPECT_EQ(EchoedHeader(echo, "x-multi"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(EchoedHeader(echo, "authorization"), (std::vector<std::string>{"Bearer tok"}));
    // A method that carries a body always states its length, or the server waits for one.
    std::string m = c.method;
    // For a POST with no body, this expects a Content-Length of "0".
    if (c.body || m == "POST" || m == "PUT" || m == "PATCH") {
      EXPECT_EQ(EchoedHeader(echo, "content-length"), (std::vector<std::string>{std::to_string(body.size())}));
    }
    // No hidden Expect that would stall servers that do not answer 100.
    EXPECT_TRUE(EchoedHeader(echo, "expect").empty());
  }
}

TEST_F(TransportTest, HeadHasHeadersButNoBody) {
  Request req;
  req.method = "HEAD";
  req.url = URL("/_test/bytes?n=5000");
  auto resp = Send(*transport_, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->statusCode, 200);
  // contentLength comes from the header even though no body follows.
  EXPECT_EQ(resp->contentLength, 5000);
  EXPECT_EQ(resp->headers.Get("content-length"), "5000");
  auto body = ReadBody(*resp);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "");

  // The connection is still good for the next request.
  Request get;
  get.url = URL("/_test/bytes?n=10");
  auto again = Send(*transport_, get);
  ASSERT_TRUE(again) << again.error().Text();
  // Comparing with Pattern(0, 10) checks that this reply's bytes come back whole after the HEAD.
  EXPECT_EQ(*ReadBody(*again), Pattern(0, 10));
}

TEST_F(TransportTest, StreamedUploadOf64MiB) {
  // 64 << 20 is 67108864 bytes.
  constexpr std::int64_t kSize = 64LL << 20;
  struct Case {
    const char* name;
    bool knownLength;
  } cases[] = {{"with Content-Length", true}, {"chunked", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Produced on the fly and hashed as it goes: the body is never held in memory.
    std::int64_t pos = 0;
    Hasher sent(HashAlgorithm::kSha256);
    auto read = [&](char* buf, size_t n) -> Result<size_t> {
      size_t k = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), kSize - pos));
      // The byte at position p is p*7 mod 256, computed from pos, so the stream is the same each
      // time it starts from zero.
      for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((pos + static_cast<std::int64_t>(i)) * 7 % 256);
      sent.Update(buf, k);
      pos += static_cast<std::int64_t>(k);
      return k;
    };
    // If the transport rewinds and reads again, the position and the hash restart together. The
    // hash then covers exactly what was last sent.
    auto reset = [&]() -> Status {
      pos = 0;
      sent = Hasher(HashAlgorithm::kSha256);
      return base::Ok();
    };
    Request req;
    req.method = "PUT";
    req.url = URL("/_test/echo");
    // Without a declared length, the transport cannot send Content-Length before the body.
    req.body = BodyFromReader(read, reset, c.knownLength ? std::optional<std::int64_t>(kSize) : std::nullopt);
    auto resp = Send(*transport_, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_EQ(resp->statusCode, 200);
    auto echo = Echo(*resp);
    EXPECT_EQ(echo["body_len"].to_number<std::int64_t>(), kSize);
    EXPECT_EQ(echo["body_sha256"].as_string(), sent.FinalHex());
    if (c.knownLength) {
      EXPECT_EQ(EchoedHeader(echo, "content-length"), (std::vector<std::string>{std::to_string(kSize)}));
    } else {
#ifdef _WIN32
      // WinHTTP gathers a body of unknown length first and sends it with its length.
      EXPECT_EQ(EchoedHeader(echo, "content-length"), (std::vector<std::string>{std::to_string(kSize)}));
#else
      EXPECT_EQ(EchoedHeader(echo, "transfer-encoding"), (std::vector<std::string>{"chunked"}));
#endif
    }
  }
}

TEST_F(TransportTest, RangedGet) {
  struct Case {
    const char* range;
    int status;
    std::int64_t first, count;
    const char* contentRange;
  } cases[] = {
      {nullptr, 200, 0, 300000, ""},
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/300000"},
      {"bytes=299990-", 206, 299990, 10, "bytes 299990-299999/300000"},
      {"bytes=300000-", 416, 0, -1, "bytes */300000"},
  };
  // With no Range, all 300000 bytes come back with 200. "bytes=299990-" asks for the open-ended
  // tail, 10 bytes from 299990 to 299999. A start at 300000 is past the end, gives 416, and has
  // count -1, so its body is not checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    Request req;
    req.url = URL("/_test/bytes?n=300000");
    if (c.range) req.headers.Set("Range", c.range);
    auto resp = Send(*transport_, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->statusCode, c.status);
    EXPECT_EQ(resp->headers.Get("Content-Range"), c.contentRange);
    auto body = ReadBody(*resp);
    ASSERT_TRUE(body) << body.error().Text();
    if (c.count >= 0) {
      EXPECT_EQ(resp->contentLength, c.count);
      EXPECT_TRUE(*body == Pattern(c.first, c.count)) << "body differs";
    }
  }
}

TEST_F(TransportTest, ReasonPhrases) {
  struct Case {
    std::string query;
    std::string status;
  } cases[] = {
      {"code=412", "412 Precondition Failed"},
      {"code=404&reason=Gone%20Fishing", "404 Gone Fishing"},
      {"code=503", "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    Request req;
    // A reason given in the query replaces the standard one. The body is "status " plus the
    // three-digit code taken from the status string.
    req.url = URL("/_test/status?" + c.query);
    auto resp = Send(*transport_, req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(*ReadBody(*resp), "status " + c.status.substr(0, 3));
  }
}

TEST_F(TransportTest, ReplyHeaderTimeout) {
  TransportOptions opts;
  // Allows 300 ms for headers against a server that waits 10000 ms. The call must fail with
  // ErrTimeout well under 5 s.
  opts.responseHeaderTimeout = std::chrono::milliseconds(300);
  auto t = NewDefaultTransport(opts);
  Request req;
  req.url = URL("/_test/slow-headers?ms=10000");
  auto start = Clock::now();
  auto resp = Send(*t, req);
  auto took = Clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), ErrTimeout())) << resp.error().Text();
  EXPECT_LT(took, std::chrono::seconds(5));

  // Quick replies are not affected.
  Request quick;
  // The same transport, with the same timeout, still serves a reply that comes at once.
  quick.url = URL("/_test/slow-headers?ms=0");
  auto ok = Send(*t, quick);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ReadBody(*ok), "ok");
}

TEST_F(TransportTest, CancellationBeforeHeaders) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancels 200 ms in, while the server holds back its headers for 20 s.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  Request req;
  req.url = URL("/_test/slow-headers?ms=20000");
  auto start = Clock::now();
  auto resp = Send(*transport_, req, ctx);
  auto took = Clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled())) << resp.error().Text();
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(TransportTest, CancellationMidBody) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  Request req;
  // 32 MiB at 16 KiB every 20 ms would take about 40 s.
  req.url = URL("/_test/slow-body?n=33554432&ms=20");
  auto resp = Send(*transport_, req, ctx);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->contentLength, 33554432);
  std::vector<char> buf(64 * 1024);
  std::int64_t got = 0;
  // Reads past 40000 bytes first, so the cancellation lands while the body is streaming. A zero
  // read here would mean the body ended early.
  while (got < 40000) {
    auto n = resp->body->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    got += static_cast<std::int64_t>(*n);
  }
  // Atomic because the canceller thread writes the time and this thread reads it.
  std::atomic<Clock::time_point> cancelledAt{Clock::time_point{}};
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelledAt = Clock::now();
    cancel();
  });
  Result<size_t> n = size_t{0};
  // Reads until an error or a zero-length read; zero would mean the body ended normally.
  do {
    n = resp->body->Read(buf.data(), buf.size());
  } while (n && *n > 0);
  auto ended = Clock::now();
  // Joined before cancelledAt is loaded, so the time is set when the gap is measured.
  canceller.join();
  ASSERT_FALSE(n) << "the body must not end normally";
  EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled())) << n.error().Text();
  EXPECT_LT(ended - cancelledAt.load(), std::chrono::seconds(5));
  // Reading on after the abort keeps failing rather than blocking.
  EXPECT_FALSE(resp->body->Read(buf.data(), buf.size()));
}

TEST_F(TransportTest, ClientTimeoutCoversTheBody) {
  // The 500 ms limit covers the whole request, body included.
  HttpClient client(transport_, std::chrono::milliseconds(500));
  Request req;
  // At 16 KiB a piece, 4194304 bytes is 256 pieces, about 12.8 s at 50 ms each, far past the
  // timeout.
  req.url = URL("/_test/slow-body?n=4194304&ms=50");
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  auto start = Clock::now();
  // The headers arrived within the timeout, so the deadline hits during ReadBody.
  auto body = ReadBody(*resp);
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), base::ErrDeadlineExceeded())) << body.error().Text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// The service's redirect endpoint answers with the given code and Location. The first request is a
// GET, so the echo shows GET whether the hop kept the method (307) or switched it (302).
TEST_F(TransportTest, CrossHostRedirectDropsAuthorization) {
  HttpClient client(transport_);
  struct Case {
    const char* name;
    std::string target;
    int code;
    bool authKept;
  } cases[] = {
      {"same host 302", URL("/_test/echo"), 302, true},
      {"same host 307", URL("/_test/echo"), 307, true},
      {"127.0.0.1 to localhost 302", LocalhostURL("/_test/echo"), 302, false},
      {"127.0.0.1 to localhost 308", LocalhostURL("/_test/echo"), 308, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = URL("/_test/redirect?code=" + std::to_string(c.code) + "&to=" + c.target);
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("X-Other", "kept");
    auto resp = DoFollowingRedirects(client, Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_EQ(resp->statusCode, 200);
    auto echo = Echo(*resp);
    EXPECT_EQ(echo["method"].as_string(), "GET");
    // Authorization is dropped only for the localhost target, because the origin is compared by
    // host string, not by the server reached.
    EXPECT_EQ(!EchoedHeader(echo, "authorization").empty(), c.authKept);
    EXPECT_EQ(EchoedHeader(echo, "x-other"), (std::vector<std::string>{"kept"}));
  }

  // The transport itself never follows.
  Request raw;
  raw.url = URL("/_test/redirect?code=302&to=" + URL("/_test/echo"));
  // Send calls the transport directly, without DoFollowingRedirects.
  auto resp = Send(*transport_, raw);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->statusCode, 302);
  EXPECT_EQ(resp->headers.Get("Location"), URL("/_test/echo"));
}

// Each body supplies far less than its declared length, and the request must fail within 10 s.
TEST_F(TransportTest, BodyShorterThanDeclaredFails) {
  struct Case {
    const char* name;
    std::shared_ptr<BodySource> body;
    std::optional<std::int64_t> declared;
  } cases[] = {
      {"declared on the request", BodyFromString("only ten b"), 100000},
      {"declared by the body", BodyFromReader(
                                   [sent = false](char* buf, size_t n) mutable -> Result<size_t> {
                                     // Gives "abc" once, then zero. The n < 3 check keeps the copy
                                     // within the buffer.
                                     if (sent || n < 3) return size_t{0};
                                     sent = true;
                                     std::copy_n("abc", 3, buf);
                                     return size_t{3};
                                   },
                                   nullptr, 50000),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "PUT";
    req.url = URL("/_test/echo");
    req.body = c.body;
    req.contentLength = c.declared;
    auto start = Clock::now();
    auto resp = Send(*transport_, req);
    EXPECT_FALSE(resp) << "status " << (resp ? resp->status : "");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
  // The transport is still usable.
  Request get;
  // A GET after the failed uploads shows the transport still works.
  get.url = URL("/_test/echo");
  auto ok = Send(*transport_, get);
  ASSERT_TRUE(ok) << ok.error().Text();
}

TEST_F(TransportTest, ConcurrentRequestsShareOneTransport) {
  // One transfer transport is used by many workers at once.
  auto t = NewTransferTransport();
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> workers;
    // Six workers send ten requests each, 60 in all, with sizes 1000 + 100w + i. Every request in
    // flight expects a different body, so a mixed-up reply fails the Pattern comparison.
    for (int w = 0; w < 6; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 10; ++i) {
          Request req;
          std::int64_t n = 1000 + w * 100 + i;
          req.url = URL("/_test/bytes?n=" + std::to_string(n));
          auto resp = t->RoundTrip(Context::Background(), req);
          if (!resp) {
            ++failures;
            continue;
          }
          auto body = ReadBody(*resp);
          if (!body || *body != Pattern(0, n)) ++failures;
        }
      });
    }
  }
  // The workers are jthreads, so closing the block joined them all and every failure is counted.
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(TransportTest, ExpectContinueWhenAsked) {
  Request req;
  req.method = "PUT";
  req.url = URL("/_test/echo");
  // The caller asks for the interim 100 exchange explicitly on a 300000-byte upload.
  req.headers.Set("Expect", "100-continue");
  req.body = BodyFromString(std::string(300000, 'e'));
  auto resp = NewTransferTransport()->RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_EQ(resp->statusCode, 200) << "the interim 100 reply is not the answer";
  auto echo = Echo(*resp);
  EXPECT_EQ(echo["body_len"].to_number<std::int64_t>(), 300000);
}

#ifndef _WIN32
TEST_F(TransportTest, LoopbackIsNeverProxied) {
  // A proxy from the environment that does not exist: loopback requests must not go there.
  ScopedEnvForTest proxies;
  Request req;
  req.url = URL("/_test/echo");
  // A fresh transport is created after the variables are set, so it sees the proxy settings.
  // Success shows loopback requests bypass them.
  auto resp = NewDefaultTransport()->RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->statusCode, 200);
}
#endif

TEST_F(TransportTest, ConnectionRefused) {
  Request req;
  // Nothing is expected at port 1, so the call must fail. Only a non-empty error is required, not
  // its wording.
  req.url = "http://127.0.0.1:1/nothing";
  auto resp = Send(*transport_, req);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(resp.error().Text().empty());
}

#ifndef _WIN32
// Cases that need a server we can watch from the inside (host only).

TEST(TransportServerTest, StatusLineWithoutReasonPhrase) {
  // The status line has a code but no reason phrase, so the transport fills in the standard "Not
  // Found".
  testservers::RawServer server("HTTP/1.1 404\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
  ASSERT_TRUE(server.Listening());
  auto t = NewDefaultTransport();
  Request req;
  req.url = server.URL();
  auto resp = t->RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->statusCode, 404);
  EXPECT_EQ(resp->status, "404 Not Found");
  EXPECT_EQ(*ReadBody(*resp), "no");
}

TEST(TransportServerTest, CancellationStopsTheServerSending) {
  testservers::EndlessServer server;
  ASSERT_TRUE(server.Listening());
  auto t = NewDefaultTransport();
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  Request req;
  req.url = server.URL();
  auto resp = t->RoundTrip(ctx, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  char buf[16384];
  // Reads once first, so the body is flowing before the cancellation.
  ASSERT_TRUE(resp->body->Read(buf, sizeof buf));
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  Result<size_t> n = size_t{0};
  do {
    // Keeps reading until the cancel turns a read into an error.
    n = resp->body->Read(buf, sizeof buf);
  } while (n && *n > 0);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrCanceled()));
  // The server sees its connection closed: its writes fail and it stops.
  EXPECT_TRUE(server.WaitStopped(std::chrono::seconds(5)));
}
#endif

}  // namespace
}  // namespace brindlecove::platform
