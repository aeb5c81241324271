/*
 * Tests DoWithRefresh and TokenManager against a scripted in-process transport. Each test builds a
 * World whose handler answers the refresh endpoint with the next token, and answers other paths
 * with 200 only for the currently valid bearer token. A manager is made over the World's in-memory
 * store with a fake clock, and requests go out through builders from PostX. Assertions read back
 * the recorded calls, the stored token row and the logged lines. World stores a token that the
 * handler never accepts, so the first authenticated call draws a 401, which drives the refresh and
 * resend paths.
 */
#include "internal/auth/manager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/auth/memory_store_test.hpp"
#include "internal/auth/request.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/http_fake.hpp"

namespace brindlecove::auth {
namespace {

using platform::FakeReply;
using platform::FakeTransport;
using platform::RecordedRequest;
using testing_support::MemoryTokenStore;

// Fixed clock reading in seconds. Expected expiries are this plus the reply's expires_in, e.g.
// kNow + 3600 for a 3600-second token.
constexpr std::int64_t kNow = 1700000000;
// Base URL for every client. Calls() strips exactly this many characters, so every recorded URL
// must start with it.
const char kBase[] = "http://127.0.0.1:9";

// A small service: GET /api/files/x answers 200 for the currently valid token and 401 otherwise;
// the refresh endpoint hands out the next token (or the scripted reply).
struct World {
  // Shared by every HttpClient that Http() and Manager() build, so all requests, including
  // refreshes, land in one recording.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  // Fake clock held at kNow, from which the manager computes stored expiry times.
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  MemoryTokenStore store;
  // The one token the handler accepts. The default refresh reply hands it out, so a resend after a
  // default refresh succeeds.
  std::string validToken = "fresh-1";
  std::optional<base::Result<FakeReply>> refreshReply;  // unset: a good reply with validToken
  // Filled by the logger that Manager() installs, so tests can check the refresh-failure line.
  std::vector<std::string> log;
  // Guards the handler's reads of validToken and refreshReply, since the concurrency test sends
  // from several threads at once.
  std::mutex mu;

  World() {
    // Stored row: device dev-1, access token "stale" (which never matches validToken, so it draws
    // a 401), refresh token rt-1, and expiry 10 seconds before kNow.
    store.tokens = state::TokenState{"dev-1", "stale", "rt-1", kNow - 10};
    transport->SetHandler([this](const RecordedRequest& r) -> base::Result<FakeReply> {
      std::lock_guard lock(mu);
      // Refresh requests are matched by URL suffix before any Authorization check, so they succeed
      // without a bearer header; Calls() shows that header empty.
      if (base::HasSuffix(r.url, "/api/clients/token/refresh")) {
        // A scripted reply replaces the default one, and this includes a transport failure held as
        // an error Result.
        if (refreshReply) return *refreshReply;
        return FakeReply::Json(200, R"({"access_token":")" + validToken + R"(","token_type":"Bearer","expires_in":3600})");
      }
      if (r.headers.Get("Authorization") == "Bearer " + validToken) return FakeReply::Json(200, R"({"ok":true})");
      return FakeReply::Json(401, R"({"error":"unauthorized"})");
    });
  }

  // With withService false the manager gets no Service, so it has nothing to refresh with.
  std::shared_ptr<TokenManager> Manager(bool withService = true) {
    std::optional<Service> svc;
    if (withService) {
      auto c = client::New(kBase, platform::HttpClient(transport));
      // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
      // void.
      EXPECT_TRUE(c);
      svc.emplace(*c);
    }
    auto m = NewTokenManager(&store, svc, clock);
    m->SetLogger([this](const std::string& line) { log.push_back(line); });
    return m;
  }

  platform::HttpClient Http() const { return platform::HttpClient(transport); }

  // Renders each request as "METHOD path Authorization". For example, kBase + "/api/files/x" with
  // "Bearer stale" becomes "POST /api/files/x Bearer stale", and a refresh without the header ends
  // in a trailing space.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : transport->Requests()) {
      out.push_back(r.method + " " + r.url.substr(std::string(kBase).size()) + " " + r.headers.Get("Authorization"));
    }
    return out;
  }
};

// A POST with a JSON body, built fresh for every token.
RequestBuilder PostX(int* builds = nullptr, std::string url = std::string(kBase) + "/api/files/x") {
  // builds counts invocations. This shows that the resend calls the builder again rather than
  // reusing the first request.
  return [builds, url](const std::string& token) -> base::Result<platform::Request> {
    if (builds) ++*builds;
    platform::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.Set("Authorization", BearerValue(token));
    // The body is made anew on each call, so a resend carries it in full.
    req.body = platform::BodyFromString(R"({"path":"/a"})");
    return req;
  };
}

TEST(DoWithRefresh, RefreshesOnceOnA401AndResendsAFreshRequest) {
  World w;
  auto m = w.Manager();
  int builds = 0;
  // The token argument "ignored" is dropped because a manager is given, and the first send uses
  // the stored "stale".
  auto resp = DoWithRefresh(base::Context::Background(), w.Http(), m.get(), "ignored", PostX(&builds));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->statusCode, 200);
  // One build for the rejected send and one for the resend.
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(w.Calls(), (std::vector<std::string>{"POST /api/files/x Bearer stale",
                                                 "POST /api/clients/token/refresh ",
                                                 "POST /api/files/x Bearer fresh-1"}));
  const auto reqs = w.transport->Requests();
  EXPECT_EQ(reqs[2].body, R"({"path":"/a"})") << "the resend carries the whole body again";
  // Refresh body: the device id and refresh token from the stored row, followed by a trailing
  // newline.
  EXPECT_EQ(reqs[1].body, "{\"device_id\":\"dev-1\",\"refresh_token\":\"rt-1\"}\n");
  // The refresh token is kept, the device id too (the reply had none), expiry in whole seconds.
  EXPECT_EQ(w.store.Tokens(), (state::TokenState{"dev-1", "fresh-1", "rt-1", kNow + 3600}));
  // The manager's own cache now holds the refreshed token, not only the store.
  auto tok = m->AccessToken(base::Context::Background());
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "fresh-1");
}

TEST(DoWithRefresh, HandsASecond401BackWithoutAnotherRefresh) {
  World w;
  // The refresh succeeds, but the handler still only accepts "fresh-1". The resend therefore also
  // gets a 401, and that is returned as a reply, not as an error.
  w.refreshReply = FakeReply::Json(200, R"({"access_token":"also-rejected","expires_in":60})");
  auto m = w.Manager();
  auto resp = DoWithRefresh(base::Context::Background(), w.Http(), m.get(), "", PostX());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->statusCode, 401);
  EXPECT_EQ(w.Calls(), (std::vector<std::string>{"POST /api/files/x Bearer stale",
                                                 "POST /api/clients/token/refresh ",
                                                 "POST /api/files/x Bearer also-rejected"}));
}

TEST(DoWithRefresh, AFailedRefreshIsSessionExpiredAndChangesNothingStored) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    // false builds the manager without a Service.
    bool withService = true;
    // Whether the refresh endpoint is reached. The first two cases fail before any refresh request
    // is sent.
    bool refreshSent = true;
    const char* logged = nullptr;  // a line starting with this is logged
  };
  const Case cases[] = {
      {"no refresh token", [](World& w) { w.store.tokens->RefreshToken = ""; }, true, false},
      {"no service", [](World&) {}, false, false},
      {"refresh rejected",
       [](World& w) { w.refreshReply = FakeReply::Json(401, R"({"error":"invalid_grant"})"); }, true, true,
       "token refresh failed: unexpected status: 401 Unauthorized"},
      {"network down",
       [](World& w) { w.refreshReply = base::Result<FakeReply>(base::Fail("connection refused")); }, true, true,
       "token refresh failed: Post \"http://127.0.0.1:9/api/clients/token/refresh\": connection refused"},
      {"reply without an access token",
       [](World& w) { w.refreshReply = FakeReply::Json(200, R"({"token_type":"Bearer","expires_in":3600})"); },
       true, true, "token refresh failed: the reply holds no access token"},
      {"reply that is not JSON", [](World& w) { w.refreshReply = FakeReply::Text(200, "<html>"); }, true, true,
       "token refresh failed: json"},
      {"refreshed token cannot be stored", [](World& w) { w.store.saveError = base::Error::New("disk full"); }, true,
       true},
  };
  // Each case starts from a fresh World, so no setup, recording or log carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setup(w);
    // Snapshot taken before the manager exists, because a failed refresh must leave the row
    // exactly as it was.
    const auto before = w.store.Tokens();
    auto m = w.Manager(c.withService);
    auto resp = DoWithRefresh(base::Context::Background(), w.Http(), m.get(), "", PostX());
    ASSERT_FALSE(resp);
    // Every failure cause surfaces as ErrSessionExpired with the same text.
    EXPECT_TRUE(base::Is(resp.error(), ErrSessionExpired()));
    EXPECT_EQ(resp.error().Text(), "session expired");
    EXPECT_EQ(w.store.Tokens(), before);
    auto calls = w.Calls();
    ASSERT_EQ(calls.size(), c.refreshSent ? 2u : 1u) << "never a resend after a failed refresh";
    if (c.refreshSent) {
      EXPECT_EQ(calls[1], "POST /api/clients/token/refresh ");
    }
    // Only cases with a logged prefix check the log line and the attached RefreshFailure payload.
    if (c.logged) {
      ASSERT_EQ(w.log.size(), 1u);
      EXPECT_TRUE(base::HasPrefix(w.log[0], c.logged)) << w.log[0];
      // The cause travels along for callers that want to show it, under the same text.
      const auto* failure = base::As<RefreshFailure>(resp.error());
      ASSERT_NE(failure, nullptr);
      EXPECT_FALSE(failure->cause.Text().empty());
    }
  }
}

TEST(Refresh, TakesOverTheDeviceIdOnlyWhenTheReplyHasOne) {
  struct Case {
    std::string storedDevice;
    std::string replyDevice;
    std::string sentBody;
    std::string wantDevice;
  };
  const Case cases[] = {
      {"dev-1", "", "{\"device_id\":\"dev-1\",\"refresh_token\":\"rt-1\"}\n", "dev-1"},
      {"dev-1", "dev-2", "{\"device_id\":\"dev-1\",\"refresh_token\":\"rt-1\"}\n", "dev-2"},
      {"", "", "{\"refresh_token\":\"rt-1\"}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storedDevice + "/" + c.replyDevice);
    World w;
    w.store.tokens->DeviceID = c.storedDevice;
    // The reply's device_id may be empty, and the expectations show that an empty value does not
    // replace the stored one.
    w.refreshReply = FakeReply::Json(200, R"({"access_token":"n","expires_in":10,"device_id":")" + c.replyDevice + "\"}");
    auto m = w.Manager();
    auto tok = m->Refresh(base::Context::Background());
    ASSERT_TRUE(tok) << tok.error().Text();
    EXPECT_EQ(*tok, "n");
    // With an empty stored device id, the body omits device_id altogether rather than sending an
    // empty string.
    EXPECT_EQ(w.transport->LastRequest().body, c.sentBody);
    EXPECT_EQ(w.store.Tokens(), (state::TokenState{c.wantDevice, "n", "rt-1", kNow + 10}));
    // A later refresh sends the device id the manager now holds.
    auto again = m->Refresh(base::Context::Background());
    ASSERT_TRUE(again);
    // Skipped when no device id is held, because the body then has none to compare.
    if (!c.wantDevice.empty()) {
      EXPECT_EQ(w.transport->LastRequest().body, "{\"device_id\":\"" + c.wantDevice + "\",\"refresh_token\":\"rt-1\"}\n");
    }
  }
}

TEST(TokenManager, LoadsLazilyAndReportsMissingOrEmptyTokens) {
  {
    SCOPED_TRACE("nothing stored");
    World w;
    // No stored row at all, as opposed to a row with empty fields.
    w.store.tokens.reset();
    auto m = w.Manager();
    // Load, AccessToken and Refresh each report ErrNoTokensStored, and DoWithRefresh passes it on
    // unwrapped.
    for (auto err : {m->Load(base::Context::Background()).error(),
                     m->AccessToken(base::Context::Background()).error(),
                     m->Refresh(base::Context::Background()).error()}) {
      EXPECT_TRUE(err.SameAs(state::ErrNoTokensStored())) << err.Text();
    }
    auto resp = DoWithRefresh(base::Context::Background(), w.Http(), m.get(), "x", PostX());
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().SameAs(state::ErrNoTokensStored()));
    // Failing at the token lookup means nothing is sent, not even with the given "x".
    EXPECT_EQ(w.transport->RequestCount(), 0u);
  }
  {
    SCOPED_TRACE("stored but empty access token");
    World w;
    // An empty stored access token becomes ErrSessionExpired before any request leaves.
    w.store.tokens->AccessToken = "";
    auto m = w.Manager();
    auto resp = DoWithRefresh(base::Context::Background(), w.Http(), m.get(), "x", PostX());
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().SameAs(ErrSessionExpired()));
    EXPECT_EQ(w.transport->RequestCount(), 0u);
  }
  {
    SCOPED_TRACE("a failed load leaves the cache as it was");
    World w;
    auto m = w.Manager();
    ASSERT_TRUE(m->Load(base::Context::Background()));
    // The next Load fails, and the already cached "stale" must survive that failure.
    w.store.loadError = base::Error::New("database is locked");
    EXPECT_EQ(m->Load(base::Context::Background()).error().Text(), "database is locked");
    EXPECT_EQ(*m->AccessToken(base::Context::Background()), "stale");
  }
}

TEST(TokenManager, AnOverrideIsUsedUntilARefreshReplacesIt) {
  World w;
  auto m = w.Manager();
  ASSERT_TRUE(m->Load(base::Context::Background()));
  // The override takes the place of the loaded token until the refresh after the 401 replaces it.
  m->OverrideAccessToken("explicit");
  auto resp = DoWithRefresh(base::Context::Background(), w.Http(), m.get(), "", PostX());
  ASSERT_TRUE(resp);
  EXPECT_EQ(w.Calls(), (std::vector<std::string>{"POST /api/files/x Bearer explicit",
                                                 "POST /api/clients/token/refresh ",
                                                 "POST /api/files/x Bearer fresh-1"}));

  // An override before the first load is replaced by it.
  World w2;
  auto m2 = w2.Manager();
  // An override set before any load is overwritten by the lazy load in AccessToken, which yields
  // the stored "stale".
  m2->OverrideAccessToken("early");
  EXPECT_EQ(*m2->AccessToken(base::Context::Background()), "stale");
}

TEST(TokenManager, SaveTokensAdoptsASignInWithoutReadingTheStore) {
  World w;
  w.store.tokens.reset();
  // Any read of the store would fail, so success shows that SaveTokens never loads.
  w.store.loadError = base::Error::New("must not be read");
  auto m = w.Manager();
  ASSERT_TRUE(m->SaveTokens(base::Context::Background(),
                            Tokens{"at-9", "rt-9", "Bearer", 3600, "dev-9", "sync"}));
  // Expiry is kNow + 3600, and the device id comes from the sign-in reply.
  EXPECT_EQ(w.store.Tokens(), (state::TokenState{"dev-9", "at-9", "rt-9", kNow + 3600}));
  EXPECT_EQ(*m->AccessToken(base::Context::Background()), "at-9");

  // A lifetime the service should never send is clamped rather than overflowing.
  ASSERT_TRUE(m->SaveTokens(base::Context::Background(), Tokens{"a", "r", "", INT64_MAX, "", ""}));
  // kMaxTokenLifetimeSeconds bounds the lifetime, so adding it to kNow cannot overflow.
  EXPECT_EQ(w.store.Tokens()->ExpiresAtUnix, kNow + kMaxTokenLifetimeSeconds);

  // The store's save error comes back with its text unchanged.
  w.store.saveError = base::Error::New("disk full");
  EXPECT_EQ(m->SaveTokens(base::Context::Background(), Tokens{"b", "r", "", 1, "", ""}).error().Text(), "disk full");
}

TEST(DoWithRefresh, WithoutAManagerUsesTheGivenTokenAndA401IsSessionExpired) {
  World w;
  w.validToken = "given";
  // With a null manager the explicit token is used and no refresh is possible.
  auto ok = DoWithRefresh(base::Context::Background(), w.Http(), nullptr, "given", PostX());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->statusCode, 200);

  auto rejected = DoWithRefresh(base::Context::Background(), w.Http(), nullptr, "other", PostX());
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().SameAs(ErrSessionExpired()));
  // Two sends and no refresh request, because a 401 without a manager ends at once.
  EXPECT_EQ(w.transport->RequestCount(), 2u);
}

TEST(DoWithRefresh, BuilderAndTransportErrorsComeBackAndTokensStayWithTheService) {
  World w;
  auto m = w.Manager();
  // A builder error is returned as is, before anything is sent.
  auto failing = [](const std::string&) -> base::Result<platform::Request> { return base::Fail("no such file"); };
  auto built = DoWithRefresh(base::Context::Background(), w.Http(), m.get(), "", failing);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(), "no such file");

  int builds = 0;
  // Another origin. The builder runs, but the origin check refuses the request before the
  // transport is called.
  auto foreign = DoWithRefresh(base::Context::Background(), w.Http(), m.get(), "",
                               PostX(&builds, "http://elsewhere.example:9/api/files/x?id=secret"));
  ASSERT_FALSE(foreign);
  // The error names only scheme and host, so the query with "secret" stays out of it.
  EXPECT_FALSE(base::Contains(foreign.error().Text(), "secret"));
  EXPECT_TRUE(base::Contains(foreign.error().Text(), "http://elsewhere.example:9")) << foreign.error().Text();
  EXPECT_EQ(w.transport->RequestCount(), 0u) << "no token may leave for another origin";

  const base::Error reset = base::Error::New("connection reset");
  // The next transport call fails, and that same error must come back rather than a session
  // expiry.
  w.transport->EnqueueError(reset);
  auto cut = DoWithRefresh(base::Context::Background(), w.Http(), m.get(), "", PostX());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), reset)) << cut.error().Text();
}

// Four threads each send "stale" and get a 401. Whatever refreshes they run, the handler always
// issues "fresh-1", so every resend succeeds.
TEST(DoWithRefresh, ConcurrentRejectionsEachRefreshAndAllSucceed) {
  World w;
  auto m = w.Manager();
  std::vector<int> status(4, 0);
  {
    // jthreads join when this block ends, so status is complete before it is checked.
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < status.size(); ++i) {
      workers.emplace_back([&, i] {
        auto resp = DoWithRefresh(base::Context::Background(), w.Http(), m.get(), "", PostX());
        status[i] = resp ? resp->statusCode : -1;
      });
    }
  }
  EXPECT_EQ(status, std::vector<int>(4, 200));
  EXPECT_EQ(w.store.Tokens()->AccessToken, "fresh-1");
}

}  // namespace
}  // namespace brindlecove::auth
