/*
 * Tests the HTTP layer without a network: header lookup, body sources and rewinding, status texts,
 * origin comparison, body reading limits and the scripted FakeTransport. HttpClient is checked for
 * how its timeout reaches into the body and how it words its errors. The redirect tests route
 * requests by exact URL through a fake service. They then inspect the recorded requests to see
 * what DoFollowingRedirects sent on each hop. Each test builds its own fake transport, so no test
 * depends on another's queued replies.
 */
#include "internal/platform/http.hpp"

#include <gtest/gtest.h>

#include "internal/platform/http_fake.hpp"
#include "internal/platform/testutil_test.hpp"

namespace brindlecove::platform {
namespace {

using base::Context;

// Reads in pieces of piece bytes, three by default, so a body takes many Read calls. For example,
// "hello world" takes four reads that return data and a fifth that returns zero. An error is
// recorded as a test failure and ends the read with what was gathered so far.
std::string ReadAll(BodySource& b, size_t piece = 3) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    auto r = b.Read(buf.data(), buf.size());
    EXPECT_TRUE(r);
    if (!r || *r == 0) return out;
    out.append(buf.data(), *r);
  }
}

TEST(HeadersTest, CaseInsensitiveMultiValued) {
  Headers h;
  h.Add("Accept", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Has("X-MULTI"));
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  // Set replaces every value stored under any spelling of the name. It leaves one entry, spelled
  // as Set gave it.
  h.Set("X-MULTI", "3");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"3"}));
  // Two entries remain: "Accept" first, then the single "X-MULTI" that replaced both X-Multi
  // values.
  ASSERT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.All()[1].first, "X-MULTI");
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.All().size(), 1u);
  // Set on a name that is not present adds it.
  h.Set("New", "v");
  EXPECT_EQ(h.Get("new"), "v");
}

TEST(BodyTest, BodiesRewind) {
  testutil::ScratchDir dir;
  std::string p = dir.Sub("body.txt");
  ASSERT_TRUE(WriteFile(p, "0123456789"));

  struct Case {
    const char* name;
    std::shared_ptr<BodySource> body;
    std::string want;
    std::optional<std::int64_t> length;
  };
  // The reader's position lives outside the lambdas so the reset callback can put it back to zero,
  // which is what Rewind relies on.
  size_t readerPos = 0;
  const std::string readerData = "from a reader";
  auto reader = BodyFromReader(
      [&](char* buf, size_t n) -> Result<size_t> {
        // Returns zero once readerPos reaches the end of the data, which ends the body.
        size_t k = std::min(n, readerData.size() - readerPos);
        std::copy_n(readerData.data() + readerPos, k, buf);
        readerPos += k;
        return k;
      },
      [&]() -> Status {
        readerPos = 0;
        return base::Ok();
      },
      std::nullopt);
  Case cases[] = {
      {"string", BodyFromString("hello world"), "hello world", 11},
      {"empty string", BodyFromString(""), "", 0},
      {"whole file", *BodyFromFile(p), "0123456789", 10},
      {"file slice", *BodyFromFile(p, 2, 5), "23456", 5},
      {"file tail", *BodyFromFile(p, 7), "789", 3},
      {"reader", reader, "from a reader", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body->Length(), c.length);
    EXPECT_EQ(ReadAll(*c.body), c.want);
    // Each body is read twice, the second time in one large piece, to show Rewind restores it to
    // its start whatever the read size.
    ASSERT_TRUE(c.body->Rewind());
    EXPECT_EQ(ReadAll(*c.body, 100), c.want) << "after rewind";
  }
  // A missing file fails when the body is created, with an error that matches ErrNotExist.
  EXPECT_TRUE(base::Is(BodyFromFile(dir.Sub("missing")).error(), ErrNotExist()));
  // A reader with no reset callback cannot rewind, even with a declared length of zero.
  auto noReset = BodyFromReader([](char*, size_t) -> Result<size_t> { return size_t{0}; }, nullptr, 0);
  EXPECT_FALSE(noReset->Rewind());
}

TEST(StatusTextTest, Table) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{200, "OK"}, {404, "Not Found"}, {412, "Precondition Failed"}, {416, "Requested Range Not Satisfiable"},
               {418, "I'm a teapot"}, {503, "Service Unavailable"}, {299, ""}, {0, ""}};
  // Codes with no known text, such as 299 and 0, give an empty string.
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code), c.text) << c.code;
}

TEST(SameOriginTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://h.example/a", "https://h.example/b?x", true},
      {"https://h.example/a", "https://H.EXAMPLE:443/b", true},
      {"http://h.example/a", "http://h.example:80/", true},
      {"http://h.example/a", "https://h.example/a", false},
      {"https://h.example/a", "https://h.example:8443/a", false},
      {"http://127.0.0.1:8080/", "http://localhost:8080/", false},
      {"https://h.example/", "https://sub.h.example/", false},
      {"https://h.example/", "not a url", false},
  };
  // Host names compare without case, and an explicit default port equals an omitted one. An IP and
  // a name are different origins even when they reach the same machine, and so are a host and its
  // subdomain.
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ReadBodyTest, LimitAndTruncation) {
  auto fake = std::make_shared<FakeTransport>();
  struct Case {
    std::int64_t limit;
    std::string want;
    bool truncated;
  } cases[] = {{-1, "0123456789", false}, {10, "0123456789", false}, {4, "0123", true}, {0, "", true}};
  for (const auto& c : cases) {
    fake->Enqueue(FakeReply::Text(200, "0123456789"));
    Request req;
    req.url = "http://svc/x";
    auto resp = fake->RoundTrip(Context::Background(), req);
    ASSERT_TRUE(resp);
    // Starts the flag at the wrong answer, so the test only passes if ReadBody writes it.
    bool truncated = !c.truncated;
    auto body = ReadBody(*resp, c.limit, &truncated);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.want) << c.limit;
    EXPECT_EQ(truncated, c.truncated) << c.limit;
  }
}

// Queued replies and errors are used in order, and the handler answers once the queue is empty.
// Here r1 gets the queued 201, r2 the queued error, and r3 and r4 the handler.
TEST(FakeTransportTest, RecordsRequestsAndScriptsReplies) {
  FakeTransport fake;
  fake.Enqueue(FakeReply::Json(201, R"({"id":"1"})"));
  fake.EnqueueError(base::Error::New("connection reset"));
  fake.SetHandler([](const RecordedRequest& r) -> Result<FakeReply> {
    FakeReply rep = FakeReply::Text(404, "no " + r.url);
    rep.reason = "Nope";
    return rep;
  });

  Request post;
  post.method = "POST";
  post.url = "http://svc/a";
  post.headers.Add("Authorization", "Bearer t");
  post.body = BodyFromString("payload");
  auto r1 = fake.RoundTrip(Context::Background(), post);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->statusCode, 201);
  // The status adds the standard reason text when the scripted reply sets none.
  EXPECT_EQ(r1->status, "201 Created");
  EXPECT_EQ(r1->headers.Get("content-type"), "application/json");
  EXPECT_EQ(*ReadBody(*r1), R"({"id":"1"})");

  Request get;
  get.url = "http://svc/b";
  auto r2 = fake.RoundTrip(Context::Background(), get);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "connection reset");

  auto r3 = fake.RoundTrip(Context::Background(), get);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, "404 Nope");
  EXPECT_EQ(*ReadBody(*r3), "no http://svc/b");

  Request head = get;
  head.method = "HEAD";
  auto r4 = fake.RoundTrip(Context::Background(), head);
  ASSERT_TRUE(r4);
  EXPECT_EQ(*ReadBody(*r4), "");
  EXPECT_EQ(r4->contentLength, 15);

  auto reqs = fake.Requests();
  // The request that failed is recorded too, so four requests appear.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "payload");
  EXPECT_TRUE(reqs[0].hasBody);
  EXPECT_EQ(reqs[0].contentLength, 7);
  EXPECT_EQ(reqs[0].headers.Get("authorization"), "Bearer t");
  EXPECT_FALSE(reqs[1].hasBody);
  EXPECT_EQ(fake.LastRequest().method, "HEAD");
}

TEST(FakeTransportTest, ShortBodyAndCancellationFail) {
  FakeTransport fake([](const RecordedRequest&) -> Result<FakeReply> { return FakeReply::Text(200, "ok"); });
  Request req;
  req.method = "PUT";
  req.url = "http://svc/u";
  req.body = BodyFromString("abc");
  // Declares 10 bytes while the body holds 3, so the round trip fails with an error that mentions
  // the declared length.
  req.contentLength = 10;
  auto r = fake.RoundTrip(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("declared"), std::string::npos) << r.error().Text();

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The context is already cancelled before the call, so no reply is produced.
  cancel();
  Request get;
  get.url = "http://svc/x";
  auto c = fake.RoundTrip(ctx, get);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled()));

  // A body error after the delivered bytes, as a connection cut short.
  FakeReply cut = FakeReply::Text(200, "part");
  cut.bodyError = base::Error::New("unexpected EOF");
  fake.Enqueue(cut);
  auto resp = fake.RoundTrip(Context::Background(), get);
  ASSERT_TRUE(resp);
  // The error queued after "part" comes out of ReadBody instead of a partial body.
  auto body = ReadBody(*resp);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "unexpected EOF");
}

TEST(HttpClientTest, TimeoutCoversTheBodyAndErrorsNameTheRequest) {
  auto fake = std::make_shared<FakeTransport>();
  // A body that never ends until the request's context does.
  fake->SetContextHandler([](const Context& ctx, const RecordedRequest&) -> Result<FakeReply> {
    FakeReply r;
    // Blocks until the context the transport was given is done, then fails with that context's
    // error.
    r.bodyReader = [ctx](char*, size_t) -> Result<size_t> {
      ctx.WaitDone();
      return base::Fail(*ctx.Err());
    };
    return r;
  });
  // Gives each request a 50 ms timeout.
  HttpClient client(fake, std::chrono::milliseconds(50));
  Request req;
  req.url = "http://svc/slow";
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << "headers arrive at once";
  // Do returned once the headers were in, but the timeout is still running while the body is read,
  // so reading fails with DeadlineExceeded.
  auto body = ReadBody(*resp);
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), base::ErrDeadlineExceeded())) << body.error().Text();

  fake->SetHandler(nullptr);
  fake->EnqueueError(base::Error::New("connection refused"));
  HttpClient plain(fake);
  auto e = plain.Do(Context::Background(), req);
  ASSERT_FALSE(e);
  // Errors from Do put the method and the quoted URL before the transport's message.
  EXPECT_EQ(e.error().Text(), "Get \"http://svc/slow\": connection refused");
}

// Routes by URL for the redirect tests.
std::shared_ptr<FakeTransport> RedirectService() {
  // Matches the recorded URL exactly. Any URL not listed, including every redirect target, gets a
  // plain 200 with body "final". The 301-same target repeats the default port, and the no-location
  // reply is a 302 without a Location header.
  return std::make_shared<FakeTransport>([](const RecordedRequest& r) -> Result<FakeReply> {
    auto redirect = [](int code, std::string to) {
      FakeReply rep;
      rep.statusCode = code;
      rep.headers.Set("Location", std::move(to));
      rep.body = "moved";
      return rep;
    };
    if (r.url == "http://a.test/307") return redirect(307, "/final");
    if (r.url == "http://a.test/308") return redirect(308, "http://b.test/final");
    if (r.url == "http://a.test/302") return redirect(302, "http://b.test/final");
    if (r.url == "http://a.test/303") return redirect(303, "final");
    if (r.url == "http://a.test/301-same") return redirect(301, "http://a.test:80/final");
    if (r.url == "http://a.test/loop") return redirect(302, "/loop");
    if (r.url == "http://a.test/no-location") {
      FakeReply rep;
      rep.statusCode = 302;
      return rep;
    }
    return FakeReply::Text(200, "final");
  });
}

// Each case takes exactly two requests, and the second is checked for URL, method, body and
// headers. Only methods other than GET and HEAD get a body and a Content-Type.
TEST(RedirectTest, FollowsAsGoDoes) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    const char* finalURL;
    const char* finalMethod;
    bool bodyResent;
    bool authKept;
  } cases[] = {
      {"307 same host keeps everything", "PUT", "http://a.test/307", "http://a.test/final", "PUT", true, true},
      {"308 other host drops Authorization", "POST", "http://a.test/308", "http://b.test/final", "POST", true, false},
      {"302 other host becomes GET", "POST", "http://a.test/302", "http://b.test/final", "GET", false, false},
      {"303 relative becomes GET", "PATCH", "http://a.test/303", "http://a.test/final", "GET", false, true},
      {"301 explicit default port is the same origin", "GET", "http://a.test/301-same", "http://a.test:80/final",
       "GET", false, true},
      {"302 keeps HEAD", "HEAD", "http://a.test/302", "http://b.test/final", "HEAD", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = RedirectService();
    HttpClient client(fake);
    Request req;
    req.method = c.method;
    req.url = c.url;
    req.headers.Add("Authorization", "Bearer secret");
    req.headers.Add("X-Keep", "1");
    if (std::string(c.method) != "GET" && std::string(c.method) != "HEAD") {
      req.body = BodyFromString("the body");
      req.headers.Add("Content-Type", "text/plain");
    }
    auto resp = DoFollowingRedirects(client, Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->statusCode, 200);
    auto reqs = fake->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& last = reqs[1];
    EXPECT_EQ(last.url, c.finalURL);
    EXPECT_EQ(last.method, c.finalMethod);
    // 307 and 308 resend the body. The other codes drop it along with its Content-Type.
    EXPECT_EQ(last.hasBody, c.bodyResent);
    if (c.bodyResent) {
      EXPECT_EQ(last.body, "the body");
    } else {
      EXPECT_FALSE(last.headers.Has("Content-Type"));
    }
    // Authorization survives only when the target has the first URL's origin, while X-Keep
    // survives every hop.
    EXPECT_EQ(last.headers.Has("Authorization"), c.authKept);
    EXPECT_EQ(last.headers.Get("X-Keep"), "1");
    // The caller's request is left as it was.
    EXPECT_EQ(req.url, c.url);
    EXPECT_TRUE(req.headers.Has("Authorization"));
  }
}

TEST(RedirectTest, LimitsAndOddReplies) {
  auto fake = RedirectService();
  HttpClient client(fake);
  Request loop;
  loop.url = "http://a.test/loop";
  // With a limit of 3, the loop sends four requests, at hops 0 to 3, and fails on the fourth
  // redirect.
  auto r = DoFollowingRedirects(client, Context::Background(), loop, 3);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("stopped after 3 redirects"), std::string::npos) << r.error().Text();
  EXPECT_EQ(fake->RequestCount(), 4u);

  Request noLoc;
  noLoc.url = "http://a.test/no-location";
  // A 302 with no Location header is returned as the final reply, not as an error.
  auto n = DoFollowingRedirects(client, Context::Background(), noLoc);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->statusCode, 302) << "a redirect without Location is the answer";

  // Once dropped, Authorization stays dropped even when a later hop comes back.
  auto back = std::make_shared<FakeTransport>([](const RecordedRequest& r) -> Result<FakeReply> {
    FakeReply rep;
    if (r.url == "http://a.test/start") {
      rep.statusCode = 302;
      rep.headers.Set("Location", "http://b.test/bounce");
    } else if (r.url == "http://b.test/bounce") {
      rep.statusCode = 302;
      rep.headers.Set("Location", "http://a.test/end");
    }
    return rep;
  });
  HttpClient bc(back);
  Request start;
  start.url = "http://a.test/start";
  start.headers.Add("Authorization", "Bearer secret");
  ASSERT_TRUE(DoFollowingRedirects(bc, Context::Background(), start));
  auto reqs = back->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The third request goes back to a.test but still lacks Authorization.
  EXPECT_FALSE(reqs[2].headers.Has("Authorization"));
}

}  // namespace
}  // namespace brindlecove::platform
