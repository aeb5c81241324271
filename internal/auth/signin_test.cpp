// Device sign-in, refresh on 401, revoke and the capability record against the fake service over
// loopback: in process on Linux, the standalone service under Wine.
#include <gtest/gtest.h>

#include "internal/auth/auth.hpp"
#include "internal/auth/manager.hpp"
#include "internal/auth/memory_store_test.hpp"
#include "internal/auth/request.hpp"
#include "internal/auth/step_clock_test.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "testing/fakeservice/harness.hpp"

namespace brindlecove::auth {
namespace {

using fakeservice::FakeServiceHarness;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::MemoryTokenStore;
using testing_support::StepClock;

// Each test starts its own fake service. client_ and service_ reach it through a real default
// transport, and service_ waits on clock_, so polling sleeps return at once and are recorded.
class SignIn : public ::testing::Test {
 public:
  void SetUp() override {
    auto h = FakeServiceHarness::Start();
    ASSERT_TRUE(h) << h.error().Text();
    harness_ = std::move(*h);
    auto c = client::New(harness_->BaseURL(), platform::HttpClient(platform::NewDefaultTransport()));
    ASSERT_TRUE(c) << c.error().Text();
    client_.emplace(*c);
    service_.emplace(*c);
    // Polling waits go through clock_, so no test sleeps in real time.
    service_->SetClock(clock_);
  }

  // Sends a Settings holding only this one option.
  base::Status SetOption(const std::string& key, const std::string& value) {
    fakeservice::Settings s;
    s.options[key] = value;
    return harness_->SetSettings(s);
  }

  // Denies every pending authorization through the control API.
  base::Status Deny() {
    // Goes to the control route with the plain HTTP client and no token.
    platform::Request req;
    req.method = "POST";
    req.url = harness_->BaseURL() + "/_fake/approve";
    req.headers.Set("Content-Type", "application/json");
    req.body = platform::BodyFromString(R"({"deny":true})");
    auto resp = client_->HTTPClient().Do(base::Context::Background(), req);
    if (!resp) return base::Fail(resp.error());
    if (resp->statusCode != 200) return base::Fail("deny: " + resp->status);
    return base::Ok();
  }

  // A completed sign-in adopted by a manager over store_.
  std::shared_ptr<TokenManager> SignedIn() {
    // With autoApprove set, the poll below is expected to return tokens within its 30-second
    // limit. EXPECT is used because this helper returns a value.
    fakeservice::Settings s;
    s.autoApprove = true;
    EXPECT_TRUE(harness_->SetSettings(s));
    auto start = service_->StartDeviceAuth(base::Context::Background());
    EXPECT_TRUE(start);
    auto tokens = service_->PollExchange(base::Context::Background(), start->DeviceCode, start->PollingToken, seconds(30));
    EXPECT_TRUE(tokens) << tokens.error().Text();
    // Manager over store_ and service_. SaveTokens then writes the sign-in into the store and the
    // manager's cache.
    auto m = NewTokenManager(&store_, *service_);
    m->SetLogger([this](const std::string& line) { log_.push_back(line); });
    EXPECT_TRUE(m->SaveTokens(base::Context::Background(), *tokens));
    return m;
  }

  // The service requests (control requests left out), as "METHOD path".
  std::vector<std::string> ApiCalls() {
    std::vector<std::string> out;
    auto reqs = harness_->Requests();
    EXPECT_TRUE(reqs);
    if (!reqs) return out;
    for (const auto& r : *reqs) {
      // Only /api/ paths are kept, so control requests drop out, and so do prefixed paths such as
      // /sub/api/....
      if (base::HasPrefix(r.path, "/api/")) out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  std::unique_ptr<FakeServiceHarness> harness_;
  std::optional<client::Client> client_;
  std::optional<Service> service_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  MemoryTokenStore store_;
  std::vector<std::string> log_;
};

TEST_F(SignIn, PendingThenApprovedGivesWorkingTokens) {
  auto start = service_->StartDeviceAuth(base::Context::Background());
  ASSERT_TRUE(start) << start.error().Text();
  EXPECT_FALSE(start->DeviceCode.empty());
  EXPECT_FALSE(start->PollingToken.empty());
  EXPECT_TRUE(base::HasPrefix(start->VerificationURL, harness_->BaseURL())) << start->VerificationURL;
  EXPECT_EQ(start->ExpiresIn, 900);
  EXPECT_EQ(start->Interval, 2);

  // Before approval the exchange fails with the pending error instead of returning tokens.
  auto pending = service_->ExchangeDeviceCode(base::Context::Background(), start->DeviceCode, start->PollingToken);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(base::Is(pending.error(), ErrDeviceAuthorizationPending()));

  ASSERT_TRUE(harness_->Approve());
  // The overall limit is the 900-second code lifetime plus 30, polling every 2 seconds.
  auto tokens = service_->PollExchangeWithInterval(base::Context::Background(), start->DeviceCode,
                                                   start->PollingToken, seconds(start->ExpiresIn + 30),
                                                   seconds(start->Interval));
  ASSERT_TRUE(tokens) << tokens.error().Text();
  EXPECT_FALSE(tokens->AccessToken.empty());
  EXPECT_FALSE(tokens->RefreshToken.empty());
  EXPECT_FALSE(tokens->DeviceID.empty());

  // The new token opens the authenticated endpoints.
  auto m = NewTokenManager(&store_, *service_);
  ASSERT_TRUE(m->SaveTokens(base::Context::Background(), *tokens));
  // The manager supplies the token, so the explicit token is left empty.
  auto cfg = config::NewService(*client_).FetchWithAuth(base::Context::Background(), m.get(), "");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_TRUE(cfg->FolderCreateSupported());
  // No refresh took place, so the stored refresh token is still the one from sign-in.
  EXPECT_EQ(store_.Tokens()->RefreshToken, tokens->RefreshToken);
}

TEST_F(SignIn, PollingWaitsOutPendingRepliesUntilApproval) {
  // The fake approves after two polls. The first poll goes at once and a 2-second sleep precedes
  // each of the next two, giving two recorded sleeps and three token calls after start.
  ASSERT_TRUE(SetOption("device_auth.approve_after_polls", "2"));
  auto start = service_->StartDeviceAuth(base::Context::Background());
  ASSERT_TRUE(start);
  auto tokens = service_->PollExchangeWithInterval(base::Context::Background(), start->DeviceCode,
                                                   start->PollingToken, seconds(60), seconds(2));
  ASSERT_TRUE(tokens) << tokens.error().Text();
  EXPECT_EQ(clock_->Sleeps(), (std::vector<base::Clock::Steady::duration>{seconds(2), seconds(2)}));
  EXPECT_EQ(ApiCalls(), (std::vector<std::string>{"POST /api/clients/auth/start", "POST /api/clients/token",
                                                  "POST /api/clients/token", "POST /api/clients/token"}));
}

TEST_F(SignIn, DeniedExpiredAndUnansweredRequestsStoreNothing) {
  struct Case {
    const char* name;
    std::function<base::Status(SignIn&)> act;
    std::function<void(const base::Error&)> check;
  };
  const Case cases[] = {
      {"denied", [](SignIn& t) { return t.Deny(); },
       [](const base::Error& e) {
         EXPECT_TRUE(base::Is(e, ErrDeviceAuthorizationFailed()));
         EXPECT_EQ(e.Text(), R"(device authorization failed: status "denied")");
       }},
      {"expired",
       [](SignIn& t) {
         fakeservice::Settings s;
         // Moves the fake's clock one second past the 900-second code lifetime, so the poll is
         // answered with 400.
         s.advanceClock = 901;
         return t.harness_->SetSettings(s);
       },
       [](const base::Error& e) {
         EXPECT_TRUE(base::Is(e, client::ErrUnexpectedStatus()));
         EXPECT_EQ(e.Text(), "unexpected status: 400 Bad Request");
       }},
      {"never answered", [](SignIn&) { return base::Ok(); },
       [](const base::Error& e) { EXPECT_TRUE(base::Is(e, ErrDeviceAuthorizationTimedOut())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset clears the previous case's pending or denied code and settings.
    ASSERT_TRUE(harness_->Reset());
    auto start = service_->StartDeviceAuth(base::Context::Background());
    ASSERT_TRUE(start);
    ASSERT_TRUE(c.act(*this));
    auto tokens = service_->PollExchangeWithInterval(base::Context::Background(), start->DeviceCode,
                                                     start->PollingToken, seconds(5), seconds(2));
    ASSERT_FALSE(tokens);
    c.check(tokens.error());
    // No case reaches SaveTokens, so the store stays empty.
    EXPECT_FALSE(store_.Tokens().has_value());
  }
}

TEST_F(SignIn, AnExpiredAccessTokenIsRefreshedOnceAndTheRequestSentOnceMore) {
  auto m = SignedIn();
  const auto before = *store_.Tokens();
  fakeservice::Settings s;
  // The fake now rejects current access tokens, so the first config fetch draws a 401.
  s.expireTokens = true;
  ASSERT_TRUE(harness_->SetSettings(s));
  // Cleared so that ApiCalls shows only this fetch's requests.
  ASSERT_TRUE(harness_->ClearRequests());

  auto cfg = config::NewService(*client_).FetchWithAuth(base::Context::Background(), m.get(), "");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(ApiCalls(), (std::vector<std::string>{"GET /api/clients/config", "POST /api/clients/token/refresh",
                                                  "GET /api/clients/config"}));
  const auto after = *store_.Tokens();
  EXPECT_NE(after.AccessToken, before.AccessToken);
  // The refresh replaces only the access token. The refresh token and device id stay as they were.
  EXPECT_EQ(after.RefreshToken, before.RefreshToken);
  EXPECT_EQ(after.DeviceID, before.DeviceID);
}

TEST_F(SignIn, ASecond401GoesBackToTheCaller) {
  auto m = SignedIn();
  fakeservice::Fault f;
  f.status = 401;
  // Config answers 401 twice, covering the first send and the resend. The second 401 comes back as
  // the config fetch's own error, not as a session expiry.
  f.times = 2;
  ASSERT_TRUE(harness_->SetFault(fakeservice::route::kConfig, f));
  ASSERT_TRUE(harness_->ClearRequests());

  auto cfg = config::NewService(*client_).FetchWithAuth(base::Context::Background(), m.get(), "");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "config fetch failed: 401 Unauthorized");
  EXPECT_EQ(ApiCalls(), (std::vector<std::string>{"GET /api/clients/config", "POST /api/clients/token/refresh",
                                                  "GET /api/clients/config"}));
}

TEST_F(SignIn, WithoutARefreshTokenA401IsSessionExpired) {
  auto m0 = SignedIn();
  auto stored = *store_.Tokens();
  stored.RefreshToken = "";
  // The refresh token is removed in the store directly. A new manager m loads this row, whereas m0
  // keeps the copy it adopted from SaveTokens.
  store_.tokens = stored;
  fakeservice::Settings s;
  s.expireTokens = true;
  ASSERT_TRUE(harness_->SetSettings(s));
  ASSERT_TRUE(harness_->ClearRequests());

  auto m = NewTokenManager(&store_, *service_);
  auto cfg = config::NewService(*client_).FetchWithAuth(base::Context::Background(), m.get(), "");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(base::Is(cfg.error(), ErrSessionExpired()));
  EXPECT_EQ(cfg.error().Text(), "session expired");
  // Only the one rejected fetch is sent, with no refresh attempt when there is no refresh token.
  EXPECT_EQ(ApiCalls(), std::vector<std::string>{"GET /api/clients/config"});
  EXPECT_EQ(store_.Tokens(), stored);
}

TEST_F(SignIn, RevokedRefreshTokensNoLongerRefresh) {
  auto m = SignedIn();
  const auto stored = *store_.Tokens();
  ASSERT_TRUE(service_->RevokeRefresh(base::Context::Background(), stored.RefreshToken));
  // Revoking twice still succeeds: sign-out must always complete.
  ASSERT_TRUE(service_->RevokeRefresh(base::Context::Background(), stored.RefreshToken));

  // The revoked refresh token now draws a 401. This is logged once and leaves the store unchanged.
  auto refreshed = m->Refresh(base::Context::Background());
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(base::Is(refreshed.error(), ErrSessionExpired()));
  EXPECT_EQ(store_.Tokens(), stored);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "token refresh failed: unexpected status: 401 Unauthorized");

  auto cfg = config::NewService(*client_).FetchWithAuth(base::Context::Background(), m.get(), "");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(base::Is(cfg.error(), ErrSessionExpired()));
}

TEST_F(SignIn, TheCapabilityRecordIsReadTolerantlyButByType) {
  auto m = SignedIn();
  // The unknown field "extra" is ignored and missing fields default, so MaxSize is 0 and
  // DirectUpload is off.
  ASSERT_TRUE(harness_->SetConfig(R"({"storage_backend":"s3","small_upload":{"enabled":true},"extra":[1]})"));
  auto cfg = config::NewService(*client_).FetchWithAuth(base::Context::Background(), m.get(), "");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->StorageBackend, "s3");
  EXPECT_TRUE(cfg->SmallUpload.Enabled);
  EXPECT_EQ(cfg->SmallUpload.MaxSize, 0);
  EXPECT_FALSE(cfg->DirectUpload.Enabled);
  EXPECT_FALSE(cfg->FolderCreateSupported());

  // A string where min_size expects another type fails the whole fetch, and the error names the
  // field.
  ASSERT_TRUE(harness_->SetConfig(R"({"storage_backend":"s3","direct_upload":{"min_size":"large"}})"));
  auto bad = config::NewService(*client_).FetchWithAuth(base::Context::Background(), m.get(), "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Contains(bad.error().Text(), "min_size")) << bad.error().Text();
}

TEST_F(SignIn, TokenRequestsIgnoreABasePathButConfigKeepsIt) {
  auto m = SignedIn();
  // The same server, reached through a /sub/ base path.
  auto prefixed = client::New(harness_->BaseURL() + "/sub/", client_->HTTPClient());
  ASSERT_TRUE(prefixed);
  ASSERT_TRUE(harness_->ClearRequests());
  Service svc(*prefixed);
  EXPECT_TRUE(svc.StartDeviceAuth(base::Context::Background()));
  // Null manager, so the stored access token is sent as given and a 401 would not refresh.
  auto cfg = config::NewService(*prefixed).FetchWithAuth(base::Context::Background(), nullptr,
                                                         store_.Tokens()->AccessToken);
  ASSERT_FALSE(cfg) << "the fake serves nothing below /sub";
  // Device-auth start ignores the prefix and hits /api/.... The config request went to
  // /sub/api/clients/config, which ApiCalls leaves out, so the loop below looks for it.
  EXPECT_EQ(ApiCalls(), std::vector<std::string>{"POST /api/clients/auth/start"});
  auto reqs = harness_->Requests();
  ASSERT_TRUE(reqs);
  bool sawPrefixed = false;
  for (const auto& r : *reqs) sawPrefixed |= r.path == "/sub/api/clients/config";
  EXPECT_TRUE(sawPrefixed);
}

}  // namespace
}  // namespace brindlecove::auth
