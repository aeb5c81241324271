/*
 * Tests the auth Service against a FakeTransport that records each request and answers from a
 * queue of replies or from a handler. A StepClock supplies time: its Sleep calls are recorded in
 * Sleeps() and, as the deadline cases show, move its time forward, so polling runs without real
 * waiting. Every case builds a fresh Fixture, whose base URL carries a path prefix; the expected
 * URLs show the absolute endpoint paths replacing that prefix. Table-driven cases cover the
 * default and clamp rules, how exchange replies are sorted into tokens, pending or failure,
 * polling waits and deadlines, refresh and revoke bodies, and ExpiryUnix's saturation.
 */
#include "internal/auth/auth.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/auth/step_clock_test.hpp"
#include "internal/client/http.hpp"
#include "internal/platform/http_fake.hpp"

namespace brindlecove::auth {
namespace {

using platform::FakeReply;
using platform::FakeTransport;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing_support::StepClock;

// A complete approved reply with every Tokens member set, reused by the exchange and polling
// tests.
const char kApproved[] =
    R"({"access_token":"at-1","refresh_token":"rt-1","token_type":"Bearer","expires_in":3600,)"
    R"("device_id":"dev-1","scope":"sync","status":"approved"})";

// Members initialize in declaration order, so transport and clock exist before Make builds
// service; declaring service above them would hand Make null pointers.
struct Fixture {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
  Service service = Make("http://127.0.0.1:9/prefix/");

  Service Make(std::string_view base) {
    auto c = client::New(base, platform::HttpClient(transport));
    // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in
    // functions returning void.
    EXPECT_TRUE(c);
    Service s(*c);
    s.SetClock(clock);
    return s;
  }
};

TEST(StartDeviceAuth, SendsTheEmptyObjectAndAppliesDefaultsAndLimits) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool ok;
    std::int64_t expiresIn, interval;
  };
  // The first two cases leave out members such as interval or device_code and still decode with
  // defaults, while a text-typed expires_in, an array body and a 503 must each fail.
  const Case cases[] = {
      {"zero lifetime, no interval", FakeReply::Json(200, R"({"device_code":"dc","expires_in":0})"), true, 900, 2},
      {"negative values", FakeReply::Json(200, R"({"expires_in":-5,"interval":-1})"), true, 900, 2},
      {"given values", FakeReply::Json(200, R"({"expires_in":600,"interval":5})"), true, 600, 5},
      {"absurd values are clamped",
       FakeReply::Json(200, R"({"expires_in":9223372036854775807,"interval":9223372036854775807})"), true,
       kMaxDeviceCodeLifetimeSeconds, kMaxPollIntervalSeconds},
      {"lifetime as text", FakeReply::Json(200, R"({"expires_in":"900"})"), false, 0, 0},
      {"not an object", FakeReply::Json(200, R"([1])"), false, 0, 0},
      {"server error", FakeReply::Json(503, R"({"expires_in":600})"), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Fixture per case keeps LastRequest and the reply queue limited to this case's single
    // request.
    Fixture f;
    f.transport->Enqueue(c.reply);
    auto start = f.service.StartDeviceAuth(base::Context::Background());
    ASSERT_EQ(start.has_value(), c.ok) << (start ? "" : start.error().Text());
    if (c.ok) {
      EXPECT_EQ(start->ExpiresIn, c.expiresIn);
      EXPECT_EQ(start->Interval, c.interval);
    }
    // Checked for failing cases too, since the POST is sent before its reply is judged.
    const auto req = f.transport->LastRequest();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, "http://127.0.0.1:9/api/clients/auth/start");
    // The JSON body goes out with a trailing newline, and no Authorization header is expected on
    // this endpoint.
    EXPECT_EQ(req.body, "{}\n");
    EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(req.headers.Has("Authorization"));
  }
}

TEST(StartDeviceAuth, KeepsTheRecordAsReceived) {
  Fixture f;
  // user_code is not a DeviceAuthStart member and is ignored without error.
  f.transport->Enqueue(FakeReply::Json(
      200, R"({"device_code":"dc","polling_token":"pt","verification_url":"https://v.example/d?c=1",)"
           R"("expires_in":300,"interval":3,"user_code":"ignored"})"));
  auto start = f.service.StartDeviceAuth(base::Context::Background());
  ASSERT_TRUE(start);
  EXPECT_EQ(start->DeviceCode, "dc");
  EXPECT_EQ(start->PollingToken, "pt");
  EXPECT_EQ(start->VerificationURL, "https://v.example/d?c=1");
}

TEST(ExchangeDeviceCode, TellsPendingTokensAndFailuresApart) {
  struct Case {
    const char* name;
    FakeReply reply;
    enum { kTokens, kPending, kFailed, kStatusError, kDecodeError } want;
    std::string errText;
  };
  // Whitespace counts as no access token; the "pending" comparison is case-sensitive; a 400 fails
  // with client::ErrUnexpectedStatus before any decoding; a text-typed expires_in is a decode
  // error.
  const Case cases[] = {
      {"approved", FakeReply::Json(200, kApproved), Case::kTokens, ""},
      {"tokens without status", FakeReply::Json(200, R"({"access_token":"at-1"})"), Case::kTokens, ""},
      {"pending", FakeReply::Json(200, R"({"status":"pending"})"), Case::kPending, ""},
      {"pending is exact", FakeReply::Json(200, R"({"status":"Pending"})"), Case::kFailed,
       R"(device authorization failed: status "Pending")"},
      {"denied in a 2xx reply", FakeReply::Json(200, R"({"status":"denied"})"), Case::kFailed,
       R"(device authorization failed: status "denied")"},
      {"empty success", FakeReply::Json(200, R"({})"), Case::kFailed,
       "device authorization failed: no access token in the reply"},
      {"blank access token", FakeReply::Json(200, R"({"access_token":"  ","status":"ok"})"), Case::kFailed,
       R"(device authorization failed: status "ok")"},
      {"bad request", FakeReply::Json(400, R"({"error":"expired_token"})"), Case::kStatusError,
       "unexpected status: 400 Bad Request"},
      {"mistyped member", FakeReply::Json(200, R"({"access_token":"a","expires_in":"3600"})"), Case::kDecodeError,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.transport->Enqueue(c.reply);
    auto t = f.service.ExchangeDeviceCode(base::Context::Background(), "dc", "pt");
    EXPECT_EQ(f.transport->LastRequest().url, "http://127.0.0.1:9/api/clients/token");
    EXPECT_EQ(f.transport->LastRequest().body, "{\"device_code\":\"dc\",\"polling_token\":\"pt\"}\n");
    if (c.want == Case::kTokens) {
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(t->AccessToken, "at-1");
      continue;
    }
    ASSERT_FALSE(t);
    // Decode errors have no fixed text here, so for them only the sentinel checks below apply.
    if (!c.errText.empty()) {
      EXPECT_EQ(t.error().Text(), c.errText);
    }
    // Each error must match exactly the sentinel its kind names, and a decode error must match
    // none of the three.
    EXPECT_EQ(base::Is(t.error(), ErrDeviceAuthorizationPending()), c.want == Case::kPending);
    EXPECT_EQ(base::Is(t.error(), ErrDeviceAuthorizationFailed()), c.want == Case::kFailed);
    EXPECT_EQ(base::Is(t.error(), client::ErrUnexpectedStatus()), c.want == Case::kStatusError);
  }
  // After the table, one approved reply checks every remaining Tokens field.
  Fixture f;
  f.transport->Enqueue(FakeReply::Json(200, kApproved));
  auto t = f.service.ExchangeDeviceCode(base::Context::Background(), "dc", "pt");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RefreshToken, "rt-1");
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_EQ(t->ExpiresIn, 3600);
  EXPECT_EQ(t->DeviceID, "dev-1");
  EXPECT_EQ(t->Scope, "sync");
}

// Replies "pending" until n exchanges were made, then the tokens.
FakeTransport::Handler PendingThenTokens(int pendingReplies) {
  // The count lives behind a shared_ptr so that the lambda, which is not mutable and may be
  // copied, can still count calls.
  auto seen = std::make_shared<int>(0);
  return [seen, pendingReplies](const platform::RecordedRequest&) -> base::Result<FakeReply> {
    // With pendingReplies 2, calls 0 and 1 are pending and call 2 gets the tokens: three requests
    // and two waits.
    if ((*seen)++ < pendingReplies) return FakeReply::Json(200, R"({"status":"pending"})");
    return FakeReply::Json(200, kApproved);
  };
}

TEST(PollExchange, WaitsTheGivenIntervalBetweenPendingReplies) {
  Fixture f;
  f.transport->SetHandler(PendingThenTokens(2));
  auto t = f.service.PollExchangeWithInterval(base::Context::Background(), "dc", "pt", seconds(60), seconds(3));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "at-1");
  EXPECT_EQ(f.transport->RequestCount(), 3u);
  // A positive interval is used as is for every wait, with no back-off.
  EXPECT_EQ(f.clock->Sleeps(), (std::vector<base::Clock::Steady::duration>{seconds(3), seconds(3)}));
}

TEST(PollExchange, WithoutAnIntervalWaitsFollowTheBackOffBands) {
  struct Case {
    const char* name;
    retry::RandomSource random;
    std::vector<base::Clock::Steady::duration> waits;
  };
  // A draw of 0 or of the argument gives the low or high end of each band, so five pending replies
  // produce these five waits.
  const Case cases[] = {
      {"lowest draws", [](std::int64_t) { return std::int64_t{0}; },
       {seconds(1), seconds(2), seconds(4), seconds(5), seconds(5)}},
      {"highest draws", [](std::int64_t n) { return n; },
       {seconds(2), seconds(4), seconds(8), seconds(10), seconds(10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.service.SetRandomSource(c.random);
    f.transport->SetHandler(PendingThenTokens(5));
    // The 90 s time-out exceeds even the highest total of 34 s, so the deadline never interferes
    // with the waits being checked.
    auto t = f.service.PollExchange(base::Context::Background(), "dc", "pt", seconds(90));
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(f.clock->Sleeps(), c.waits);
  }
}

TEST(PollExchange, EndsAtTheDeadlineOnCancellationOrOnTheFirstOtherError) {
  {
    SCOPED_TRACE("deadline: checked only after a pending reply, so one wait runs past it");
    Fixture f;
    // With 1000 pending replies the deadline always ends polling before any tokens arrive.
    f.transport->SetHandler(PendingThenTokens(1000));
    auto t = f.service.PollExchangeWithInterval(base::Context::Background(), "dc", "pt", seconds(10), seconds(3));
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrDeviceAuthorizationTimedOut()));
    EXPECT_EQ(t.error().Text(), "device authorization timed out");
    // Exchanges at 0, 3, 6, 9 and 12 s; only the one at 12 s is past the deadline.
    EXPECT_EQ(f.transport->RequestCount(), 5u);
  }
  {
    SCOPED_TRACE("a time-out of 0 means 60 s");
    Fixture f;
    f.transport->SetHandler(PendingThenTokens(1000));
    auto t = f.service.PollExchangeWithInterval(base::Context::Background(), "dc", "pt", nanoseconds(0), seconds(30));
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrDeviceAuthorizationTimedOut()));
    EXPECT_EQ(f.transport->RequestCount(), 4u);  // 0, 30, 60 (not past yet), 90
  }
  {
    SCOPED_TRACE("cancelled while waiting");
    Fixture f;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The handler cancels during the first exchange, but its pending reply still arrives; the
    // failure therefore comes from the Sleep that follows, after exactly one request.
    f.transport->SetHandler([cancel = cancel](const platform::RecordedRequest&) -> base::Result<FakeReply> {
      cancel();
      return FakeReply::Json(200, R"({"status":"pending"})");
    });
    auto t = f.service.PollExchangeWithInterval(ctx, "dc", "pt", seconds(60), seconds(2));
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), base::ErrCanceled())) << t.error().Text();
    EXPECT_EQ(f.transport->RequestCount(), 1u);
  }
  {
    SCOPED_TRACE("a non-pending error ends polling at once");
    Fixture f;
    f.transport->Enqueue(FakeReply::Json(200, R"({"status":"pending"})"));
    // The 400's status error comes back unchanged, without waiting again and without a time-out
    // error.
    f.transport->Enqueue(FakeReply::Json(400, R"({"error":"bad"})"));
    auto t = f.service.PollExchangeWithInterval(base::Context::Background(), "dc", "pt", seconds(60), seconds(2));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "unexpected status: 400 Bad Request");
    EXPECT_EQ(f.transport->RequestCount(), 2u);
  }
  {
    SCOPED_TRACE("a denied reply ends polling as a failure");
    Fixture f;
    f.transport->Enqueue(FakeReply::Json(200, R"({"status":"pending"})"));
    // A denied status after a pending one ends polling with ErrDeviceAuthorizationFailed rather
    // than another wait.
    f.transport->Enqueue(FakeReply::Json(200, R"({"status":"denied"})"));
    auto t = f.service.PollExchangeWithInterval(base::Context::Background(), "dc", "pt", seconds(60), seconds(2));
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrDeviceAuthorizationFailed()));
  }
}

TEST(Refresh, LeavesOutAnEmptyDeviceIdAndReadsTheReply) {
  struct Case {
    std::string deviceID;
    std::string body;
  };
  const Case cases[] = {
      {"dev-1", "{\"device_id\":\"dev-1\",\"refresh_token\":\"rt\\u003c1\\u003e\"}\n"},
      {"", "{\"refresh_token\":\"rt\\u003c1\\u003e\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deviceID);
    Fixture f;
    f.transport->Enqueue(FakeReply::Json(200, R"({"access_token":"at-2","token_type":"Bearer","expires_in":60})"));
    auto r = f.service.Refresh(base::Context::Background(), "rt<1>", c.deviceID);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->AccessToken, "at-2");
    EXPECT_EQ(r->ExpiresIn, 60);
    // The reply carries no device_id, so the decoded DeviceID stays empty.
    EXPECT_EQ(r->DeviceID, "");
    const auto req = f.transport->LastRequest();
    EXPECT_EQ(req.url, "http://127.0.0.1:9/api/clients/token/refresh");
    EXPECT_EQ(req.body, c.body);
  }
}

TEST(RevokeRefresh, AnyTwoHundredSucceeds) {
  struct Case {
    FakeReply reply;
    bool ok;
  };
  // The reply body is never read, so an empty 204 and a non-JSON 200 both succeed, while a 401
  // fails.
  const Case cases[] = {
      {FakeReply::Text(204, ""), true},
      {FakeReply::Text(200, "not even json"), true},
      {FakeReply::Json(401, "{}"), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.transport->Enqueue(c.reply);
    auto st = f.service.RevokeRefresh(base::Context::Background(), "rt-1");
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(f.transport->LastRequest().url, "http://127.0.0.1:9/api/clients/token/revoke");
    EXPECT_EQ(f.transport->LastRequest().body, "{\"refresh_token\":\"rt-1\"}\n");
  }
}

// INT64_MAX and INT64_MIN are clamped to plus or minus kMaxTokenLifetimeSeconds before being
// added, so neither sum overflows.
TEST(ExpiryUnix, SaturatesAbsurdLifetimes) {
  EXPECT_EQ(ExpiryUnix(1700000000, 3600), 1700003600);
  EXPECT_EQ(ExpiryUnix(1700000000, INT64_MAX), 1700000000 + kMaxTokenLifetimeSeconds);
  EXPECT_EQ(ExpiryUnix(1700000000, INT64_MIN), 1700000000 - kMaxTokenLifetimeSeconds);
}

}  // namespace
}  // namespace brindlecove::auth
