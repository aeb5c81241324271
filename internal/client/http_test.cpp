/*
 * Tests Client against a FakeTransport that replays queued replies and records the last request
 * sent. The tests cover base-URL trimming and parse rejection, the two ways paths are joined to
 * the base URL, and the exact body and headers doJSON writes. They also cover how replies are read
 * depending on their status, the pass-through of transport and cancellation errors, and
 * header-name canonicalisation.
 */
#include "internal/client/http.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/platform/http_fake.hpp"

namespace brindlecove::client {
namespace {

namespace json = boost::json;
using platform::FakeReply;
using platform::FakeTransport;

struct Fixture {
  // One transport shared by the fixture and every Client it makes, so a test can queue replies and
  // inspect requests through f.transport.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  Client Make(std::string_view base) {
    auto c = New(base, platform::HttpClient(transport));
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    // The value is returned even after a failed expectation, so an unparsable base in a test shows
    // as a failure first.
    return *c;
  }
};

TEST(New, TrimsTrailingSlashesAndRejectsWhatTheParserRejects) {
  struct Case {
    std::string base;
    bool ok;
    std::string baseURL;  // BaseURL() when ok
  };
  const Case cases[] = {
      {"https://svc.example/", true, "https://svc.example"},
      {"https://svc.example/sub///", true, "https://svc.example/sub"},
      {"", true, ""},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"http://h\x7f/", false, ""},
      {"http://h/%zz", false, ""},
      {"http://h:abc/", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = New(c.base, platform::HttpClient(std::make_shared<FakeTransport>()));
    ASSERT_EQ(client.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(client->BaseURL(), c.baseURL);
    }
  }
}

TEST(Client, TokenPathsDropThePrefixOtherPathsKeepIt) {
  Fixture f;
  const Client c = f.Make("https://user@svc.example:8443/sub/?q=1#frag");
  // ResolveURL keeps the user, host and port but drops "/sub/", the query and the fragment.
  EXPECT_EQ(c.ResolveURL("/api/clients/token"), "https://user@svc.example:8443/api/clients/token");
  const Client plain = f.Make("https://svc.example/sub///");
  // JoinURL keeps "/sub" once its trailing slashes are gone.
  EXPECT_EQ(plain.JoinURL("/api/clients/config"), "https://svc.example/sub/api/clients/config");
  EXPECT_EQ(plain.ResolveURL("/api/clients/auth/start"), "https://svc.example/api/clients/auth/start");
}

TEST(DoJSON, WritesTheRequestForm) {
  Fixture f;
  f.transport->Enqueue(FakeReply::Json(200, "{}"));
  const Client c = f.Make("http://127.0.0.1:9/sub/");
  json::object body;
  body["a"] = "<&>";
  body["b"] = "x";
  // Lower-case names must be canonicalised, and the extra content-type must override the one
  // doJSON sets for a body.
  const HeaderMap headers{{"x-foo-bar", "1"}, {"content-type", "text/plain"}};
  json::value target;
  ASSERT_TRUE(c.PostJSON(base::Context::Background(), "/api/clients/token", body, &headers, &target));

  const auto req = f.transport->LastRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://127.0.0.1:9/api/clients/token");
  EXPECT_EQ(req.body, "{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":\"x\"}\n");
  EXPECT_EQ(req.headers.Get("X-Foo-Bar"), "1");
  // An extra header replaces the earlier value under its canonical name.
  EXPECT_EQ(req.headers.Values("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_FALSE(req.headers.Has("Authorization"));

  f.transport->Enqueue(FakeReply::Json(200, "{}"));
  ASSERT_TRUE(c.GetJSON(base::Context::Background(), "/x", nullptr, &target));
  EXPECT_EQ(f.transport->LastRequest().method, "GET");
  // A request without a body must carry neither a body nor a Content-Type.
  EXPECT_FALSE(f.transport->LastRequest().hasBody);
  EXPECT_FALSE(f.transport->LastRequest().headers.Has("Content-Type"));
}

TEST(DoJSON, ReadsRepliesByStatus) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool withTarget;
    bool ok;
    std::string errText;   // exact text when not ok and not empty
    bool unexpectedStatus;
    std::string target;    // serialised target when ok and withTarget
  };
  FakeReply noReason = FakeReply::Json(500, R"({"a":1})");
  // The reply's own reason phrase is used, and the status line in the error text must carry it.
  noReason.reason = "Server Trouble";
  const Case cases[] = {
      {"200 first value", FakeReply::Json(200, R"({"a":1} {"b":2})"), true, true, "", false, R"({"a":1})"},
      {"201 counts as success", FakeReply::Json(201, R"({"a":2})"), true, true, "", false, R"({"a":2})"},
      {"204 without target", FakeReply::Text(204, ""), false, true, "", false, ""},
      {"204 with target", FakeReply::Text(204, ""), true, false, "", false, ""},
      {"200 not JSON", FakeReply::Text(200, "<html>"), true, false, "", false, ""},
      {"401", FakeReply::Json(401, R"({"error":"x"})"), true, false, "unexpected status: 401 Unauthorized", true, ""},
      {"500 own reason", noReason, false, false, "unexpected status: 500 Server Trouble", true, ""},
      {"302 is not followed", FakeReply::Text(302, ""), true, false, "unexpected status: 302 Found", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.transport->Enqueue(c.reply);
    const Client client = f.Make("http://127.0.0.1:9");
    json::value target;
    // doJSON is public, so a method and path can be passed directly without PostJSON or GetJSON.
    auto st = client.doJSON(base::Context::Background(), "POST", "/p", nullptr, nullptr,
                            c.withTarget ? &target : nullptr);
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    if (!c.ok) {
      if (!c.errText.empty()) {
        EXPECT_EQ(st.error().Text(), c.errText);
      }
      EXPECT_EQ(base::Is(st.error(), ErrUnexpectedStatus()), c.unexpectedStatus);
    } else if (c.withTarget) {
      EXPECT_EQ(json::serialize(target), c.target);
    }
  }
}

TEST(DoJSON, TransportAndCancellationErrorsComeBackUnchanged) {
  Fixture f;
  const base::Error cut = base::Error::New("connection refused");
  f.transport->EnqueueError(cut);
  const Client c = f.Make("http://127.0.0.1:9");
  auto st = c.doJSON(base::Context::Background(), "GET", "/p", nullptr, nullptr, nullptr);
  ASSERT_FALSE(st);
  // The transport's error must come back as the same error, as base::Is shows.
  EXPECT_TRUE(base::Is(st.error(), cut));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the call. Even with a 200 queued, the result must be an error
  // that matches ErrCanceled.
  cancel();
  f.transport->Enqueue(FakeReply::Json(200, "{}"));
  st = c.doJSON(ctx, "GET", "/p", nullptr, nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Text();
}

TEST(CanonicalHeaderKey, FollowsTheUsualForm) {
  EXPECT_EQ(CanonicalHeaderKey("x-foo-bar"), "X-Foo-Bar");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("idempotency-key"), "Idempotency-Key");
  // The space is not a token character, so the name comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

}  // namespace
}  // namespace brindlecove::client
