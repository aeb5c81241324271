/*
 * Tests the fake service at three levels. The Model is exercised directly: path cleaning, tree
 * changes, the change log and sync tokens. The HTTP server is tested through the ServiceTest
 * fixture, which registers any test routes, then starts the server and talks to it with an httplib
 * client; routes have to be added before StartService. The control API is tested through
 * HarnessTest, which runs every case once in process and once over HTTP against the same service.
 * The file ends with JSON round trips of the control types and a run of the standalone program as
 * a child process, stopped with SIGTERM.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "testing/fakeservice/fake_service.hpp"
#include "testing/fakeservice/harness.hpp"

// The spawned standalone program gets this process's environment through environ, which
// posix_spawn needs passed explicitly.
extern char** environ;

namespace brindlecove::fakeservice {
namespace {

namespace json = boost::json;

// A parse error is recorded as a non-fatal expectation that shows the first 200 characters, and
// the parsed value is still returned so the caller's own checks run and report too.
json::value ParseJSON(const std::string& s) {
  boost::system::error_code ec;
  json::value v = json::parse(s, ec);
  EXPECT_FALSE(ec) << "not JSON: " << s.substr(0, 200);
  return v;
}

// entries is a std::map keyed by path, so the result is in path order; the expected vectors rely
// on that, e.g. "/docs" before "/docs/sub" before "/docs/sub/a.txt".
std::vector<std::string> Paths(const Model& m) {
  std::vector<std::string> out;
  for (const auto& [p, e] : m.entries) out.push_back(p);
  return out;
}

// Gives one line per change as "kind path", plus " from old" when oldPath is set, e.g. "moved
// /z/a2 from /a"; a change with an empty oldPath gets no suffix.
std::vector<std::string> ChangeLines(const std::vector<Change>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) {
    std::string line = std::string(ChangeKindName(c.kind)) + " " + c.entry.path;
    if (!c.oldPath.empty()) line += " from " + c.oldPath;
    out.push_back(line);
  }
  return out;
}

// ---- the model --------------------------------------------------------------------------

TEST(ModelTest, CleanPath) {
  // The cases show that ".." above the root stays at the root ("../../x" becomes "/x"), that
  // repeated and trailing slashes collapse, and that spaces and non-ASCII names pass unchanged.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"a", "/a"},         {"/a/b/", "/a/b"},
      {"a//b", "/a/b"},   {"/a/./b", "/a/b"},   {"/a/../b", "/b"},   {"../../x", "/x"},
      {"/a/b/..", "/a"},  {"/ä ö/x y", "/ä ö/x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(ModelTest, AddFileCreatesParentsAndUpdatesInPlace) {
  Model m;
  // Reset puts the model in the empty-service state before any change is made.
  m.Reset(false);
  // The relative path is cleaned to "/docs/sub/a.txt", and the missing folders "/docs" and
  // "/docs/sub" are created on the way.
  auto e = m.AddFile("docs/sub/a.txt", "hello", 1700000000);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(Paths(m), (std::vector<std::string>{"/docs", "/docs/sub", "/docs/sub/a.txt"}));
  EXPECT_TRUE(m.FindByPath("/docs")->isDir);
  // Copied by value because the second AddFile updates this same map entry in place; the copy
  // keeps the first values for the comparisons below.
  const Entry first = **e;
  EXPECT_EQ(first.size, 5);
  EXPECT_EQ(first.sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(first.mtime, 1700000000);
  EXPECT_EQ(first.mediaType, "text/plain");
  EXPECT_EQ(m.FindById(first.id), m.FindByPath("/docs/sub/a.txt"));
  // Parents are recorded before the file, one created change each.
  EXPECT_EQ(ChangeLines(m.changes),
            (std::vector<std::string>{"created /docs", "created /docs/sub", "created /docs/sub/a.txt"}));

  // Replacing an existing file keeps its id but gives it a new etag and a higher version; the size
  // becomes 11 for "hello world".
  auto again = m.AddFile("/docs/sub/a.txt", "hello world");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->id, first.id);
  EXPECT_NE((*again)->metadataEtag, first.metadataEtag);
  EXPECT_GT((*again)->version, first.version);
  EXPECT_EQ((*again)->size, 11);
  EXPECT_EQ(m.changes.back().kind, ChangeKind::kUpdated);
  EXPECT_TRUE(m.changes.back().entry.content.empty()) << "change snapshots carry no content";
  // The manifest version equals the seq of the latest change.
  EXPECT_EQ(m.version, m.changes.back().seq);
}

TEST(ModelTest, MoveCarriesSubtreeAndIds) {
  Model m;
  m.Reset(false);
  ASSERT_TRUE(m.AddFile("/a/x.txt", "x"));
  ASSERT_TRUE(m.AddFile("/a/b/y.txt", "y"));
  std::string xid = m.FindByPath("/a/x.txt")->id;
  std::string folderEtag = m.FindByPath("/a")->metadataEtag;
  // Taking the version before the move lets ChangesSince(before) return only what the move
  // recorded.
  std::int64_t before = m.version;

  // "/z" does not exist, so it is created first. That is why "created /z" comes before the moved
  // entries below.
  auto moved = m.MoveEntry("/a", "/z/a2");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ((*moved)->path, "/z/a2");
  EXPECT_NE((*moved)->metadataEtag, folderEtag);
  EXPECT_EQ(Paths(m), (std::vector<std::string>{"/z", "/z/a2", "/z/a2/b", "/z/a2/b/y.txt", "/z/a2/x.txt"}));
  ASSERT_NE(m.FindById(xid), nullptr);
  EXPECT_EQ(m.FindById(xid)->path, "/z/a2/x.txt");
  auto since = m.ChangesSince(before);
  ASSERT_TRUE(since);
  // The moved subtree is reported in path order, so "/z/a2/b" and its file come before
  // "/z/a2/x.txt" because 'b' sorts before 'x'.
  EXPECT_EQ(ChangeLines(*since), (std::vector<std::string>{
                                     "created /z",
                                     "moved /z/a2 from /a",
                                     "moved /z/a2/b from /a/b",
                                     "moved /z/a2/b/y.txt from /a/b/y.txt",
                                     "moved /z/a2/x.txt from /a/x.txt",
                                 }));
}

// Deletes are recorded deepest first: the file, then "/a/b", then "/a". Entries outside the
// subtree, like "/keep.txt", stay.
TEST(ModelTest, RemoveDeletesSubtreeDeepestFirst) {
  Model m;
  m.Reset(false);
  ASSERT_TRUE(m.AddFile("/a/b/y.txt", "y"));
  ASSERT_TRUE(m.AddFile("/keep.txt", "k"));
  std::string yid = m.FindByPath("/a/b/y.txt")->id;
  std::int64_t before = m.version;
  ASSERT_TRUE(m.RemoveEntry("/a"));
  EXPECT_EQ(Paths(m), (std::vector<std::string>{"/keep.txt"}));
  EXPECT_EQ(m.FindById(yid), nullptr);
  EXPECT_EQ(ChangeLines(*m.ChangesSince(before)),
            (std::vector<std::string>{"deleted /a/b/y.txt", "deleted /a/b", "deleted /a"}));
}

// Turns a Result<Entry*> into a Status, so every case in the table below can share one function
// type.
base::Status Drop(const base::Result<Entry*>& r) {
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Each case runs on a fresh model holding "/f.txt" and "/d/g.txt". It checks the error kind with
// base::Is, and checks that neither the paths nor the version changed.
TEST(ModelTest, RejectedChangesLeaveTreeAlone) {
  struct Case {
    const char* name;
    std::function<base::Status(Model&)> op;
    // Holds a reference to the error returned by one of the Err* functions; base::Is compares
    // against it.
    const base::Error& want;
  } cases[] = {
      {"file under a file", [](Model& m) { return Drop(m.AddFile("/f.txt/x", "")); },
       ErrNotAFolder()},
      {"file over a folder", [](Model& m) { return Drop(m.AddFile("/d", "")); }, ErrIsAFolder()},
      {"folder over a file", [](Model& m) { return Drop(m.AddFolder("/f.txt")); },
       ErrNotAFolder()},
      {"the root as a file", [](Model& m) { return Drop(m.AddFile("/", "")); }, ErrInvalidPath()},
      {"remove missing", [](Model& m) { return m.RemoveEntry("/nope"); }, ErrNotFound()},
      {"remove the root", [](Model& m) { return m.RemoveEntry("/"); }, ErrInvalidPath()},
      {"move missing", [](Model& m) { return Drop(m.MoveEntry("/nope", "/x")); }, ErrNotFound()},
      {"move onto existing", [](Model& m) { return Drop(m.MoveEntry("/f.txt", "/d/g.txt")); },
       ErrExists()},
      {"move into itself", [](Model& m) { return Drop(m.MoveEntry("/d", "/d/inner")); },
       ErrInvalidPath()},
  };
  for (const auto& c : cases) {
    Model m;
    m.Reset(false);
    ASSERT_TRUE(m.AddFile("/f.txt", "f"));
    ASSERT_TRUE(m.AddFile("/d/g.txt", "g"));
    auto paths = Paths(m);
    std::int64_t version = m.version;
    auto st = c.op(m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), c.want)) << c.name << ": " << st.error().Text();
    EXPECT_EQ(Paths(m), paths) << c.name;
    EXPECT_EQ(m.version, version) << c.name;
  }
}

// Tokens carry the version they were taken at, so ChangesSince of a token's number returns every
// change made after it.
TEST(ModelTest, SyncTokensAndChangeLog) {
  Model m;
  m.Reset(false);
  std::string t0 = m.SyncToken();
  ASSERT_TRUE(m.AddFile("/a.txt", "1"));
  std::string t1 = m.SyncToken();
  ASSERT_TRUE(m.AddFile("/b.txt", "2"));
  EXPECT_NE(m.ManifestTag(), "m-0");

  auto all = m.ChangesSince(*Model::ParseSyncToken(t0));
  ASSERT_TRUE(all);
  EXPECT_EQ(ChangeLines(*all), (std::vector<std::string>{"created /a.txt", "created /b.txt"}));
  EXPECT_EQ(ChangeLines(*m.ChangesSince(*Model::ParseSyncToken(t1))), (std::vector<std::string>{"created /b.txt"}));
  // A token at the current version yields an empty but present list, while a version beyond the
  // current one yields nullopt.
  EXPECT_TRUE(m.ChangesSince(m.version)->empty());
  EXPECT_FALSE(m.ChangesSince(m.version + 1)) << "a token from the future is not ours";

  // After forgetting seq 1, ChangesSince(0) would need change 1, so it returns nullopt.
  // ChangesSince(1) needs only changes after 1, and those are kept.
  m.TrimChangeLog(1);
  EXPECT_FALSE(m.ChangesSince(0)) << "changes before the trimmed point are gone";
  EXPECT_TRUE(m.ChangesSince(1));

  // Rejected forms: empty, no number, wrong prefix, trailing junk, a negative number, and a number
  // too large for int64.
  for (const char* bad : {"", "t-", "x-1", "t-1a", "t--1", "t-99999999999999999999"}) {
    EXPECT_FALSE(Model::ParseSyncToken(bad)) << bad;
  }
}

// ---- server fixture ---------------------------------------------------------------------

class ServiceTest : public ::testing::Test {
 protected:
  // Routes must be in place before Start.
  void StartService() {
    // The port is chosen by the OS at Start, so BaseURL and the client can only be made after it.
    auto st = svc_.Start();
    ASSERT_TRUE(st) << st.error().Text();
    client_ = std::make_unique<httplib::Client>(svc_.BaseURL());
    // A 30-second read timeout, so a hung server fails the test instead of blocking it.
    client_->set_read_timeout(30, 0);
  }

  // A route like a real endpoint: fault first, then a JSON reply.
  void AddHelloRoute() {
    // The fault route name "hello" is what the tests pass to SetFault. The JSON here is the "real"
    // reply that body faults change.
    svc_.Get("/t/hello", [this](const httplib::Request& req, httplib::Response& res) {
      if (svc_.ApplyFault("hello", req, res)) return;
      FakeService::ReplyJSON(res, 200, json::object{{"greeting", "hello"}, {"n", 42}});
    });
  }

  // Default options mean port 0, so each fixture gets its own free port.
  FakeService svc_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServiceTest, ErrorFaultsAnswerInsteadOfTheHandler) {
  AddHelloRoute();
  StartService();
  struct Case {
    const char* name;
    Fault fault;
    int wantStatus;
    const char* wantReason;
    // A nullptr wantBody leaves the body unchecked, for faults that set no body of their own.
    const char* wantBody;  // nullptr: any
  } cases[] = {
      {"standard phrase", Fault::Status(503), 503, "Service Unavailable", nullptr},
      {"own phrase", Fault::Status(412, "stale_if_match"), 412, "stale_if_match", nullptr},
      {"unknown code keeps an empty phrase", Fault::Status(599), 599, "", nullptr},
      {"own body", Fault::Status(500).Body("{\"detail\":\"boom\"}"), 500, "Internal Server Error",
       "{\"detail\":\"boom\"}"},
      {"2xx with a broken body", Fault::Status(200).Body("not json"), 200, "OK", "not json"},
  };
  // SetFault replaces the route's fault on each pass, so one case's fault never carries into the
  // next.
  for (const auto& c : cases) {
    svc_.SetFault("hello", c.fault);
    auto res = client_->Get("/t/hello");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.wantStatus) << c.name;
    EXPECT_EQ(res->reason, c.wantReason) << c.name;
    if (c.wantBody) {
      EXPECT_EQ(res->body, c.wantBody) << c.name;
    }
    // A fault built with no Times hits one request only, so the next request reaches the real
    // handler again.
    auto after = client_->Get("/t/hello");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << c.name << ": a fault hits once by default";
  }
}

// After(n) lets the first n requests through, Times(k) then fails k of them, -1 never stops and 0
// never hits. The want vectors trace that: after 1 and times 1 gives 200, 500, 200.
TEST_F(ServiceTest, FaultCountsAfterAndTimes) {
  AddHelloRoute();
  StartService();
  struct Case {
    const char* name;
    int after, times;
    std::vector<int> want;
  } cases[] = {
      {"once", 0, 1, {500, 200, 200}},
      {"twice", 0, 2, {500, 500, 200}},
      {"second request only", 1, 1, {200, 500, 200}},
      {"forever", 0, -1, {500, 500, 500, 500}},
      {"never", 0, 0, {200, 200}},
  };
  for (const auto& c : cases) {
    // Each case starts from no faults at all.
    svc_.ClearFaults();
    svc_.SetFault("hello", Fault::Status(500).After(c.after).Times(c.times));
    std::vector<int> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(client_->Get("/t/hello")->status);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A fault stored under another route name does not touch "hello", since ApplyFault looks faults
  // up by route.
  svc_.SetFault("other", Fault::Status(500).Forever());
  EXPECT_EQ(client_->Get("/t/hello")->status, 200) << "faults are per route";
  svc_.ClearFault("other");
}

TEST_F(ServiceTest, BodyFaultsAlterTheRealReply) {
  AddHelloRoute();
  StartService();
  const std::string real = R"({"greeting":"hello","n":42})";

  // Truncate keeps the handler's status and cuts the real body, here to its first 10 bytes.
  svc_.SetFault("hello", Fault().Truncate(10));
  auto cut = client_->Get("/t/hello");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, real.substr(0, 10));

  // Oversize pads the reply to at least 9000 bytes and keeps it valid JSON, with the real members
  // placed after the first 8192 bytes.
  svc_.SetFault("hello", Fault().Oversize(9000));
  auto big = client_->Get("/t/hello");
  ASSERT_TRUE(big);
  EXPECT_GE(big->body.size(), 9000u);
  json::value v = ParseJSON(big->body);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("greeting"), "hello") << "padding keeps the real members";
  EXPECT_GT(big->body.find("\"greeting\""), 8192u) << "real members come after the first 8 KiB";

  // With CutConnection the client either fails or receives only part of the body, never the whole
  // reply.
  svc_.SetFault("hello", Fault().Truncate(5).CutConnection());
  auto broken = client_->Get("/t/hello");
  EXPECT_FALSE(broken && broken->body == real) << "a cut connection never delivers the whole body";

  // The real body is 27 bytes, already larger than Oversize(1), so it goes out unchanged and only
  // the extra header shows.
  svc_.SetFault("hello", Fault().Header("Retry-After", "7").Oversize(1));
  auto hdr = client_->Get("/t/hello");
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->status, 200);
  EXPECT_EQ(hdr->get_header_value("Retry-After"), "7");
  EXPECT_EQ(hdr->body, real);
}

TEST_F(ServiceTest, TruncateCutsStreamedReplies) {
  // The reply has a known length of 100000, is produced at most 7000 bytes per call, and byte i is
  // i % 251, so it matches the string built as full.
  svc_.Get("/t/stream", [this](const httplib::Request& req, httplib::Response& res) {
    if (svc_.ApplyFault("stream", req, res)) return;
    FakeService::SetStatus(res, 200);
    res.set_content_provider(100000, "application/octet-stream",
                             [](size_t offset, size_t len, httplib::DataSink& sink) {
                               std::string chunk(std::min<size_t>(len, 7000), 's');
                               for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((offset + i) % 251);
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  StartService();
  std::string full;
  for (size_t i = 0; i < 100000; ++i) full += static_cast<char>(i % 251);

  // On a content provider's reply, Truncate lowers Content-Length to 12345 and sends exactly that
  // prefix.
  svc_.SetFault("stream", Fault().Truncate(12345));
  auto cut = client_->Get("/t/stream");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->get_header_value("Content-Length"), "12345");
  EXPECT_EQ(cut->body, full.substr(0, 12345));

  svc_.SetFault("stream", Fault().Truncate(12345).CutConnection());
  std::string got;
  // A content receiver keeps what arrived before the break; the result is false because the
  // connection closes short of the announced length.
  auto broken = client_->Get("/t/stream", [&](const char* data, size_t n) {
    got.append(data, n);
    return true;
  });
  EXPECT_FALSE(broken) << "the transfer breaks off";
  EXPECT_EQ(got, full.substr(0, 12345)) << "after exactly the bytes before the cut";

  // Each Truncate fault hit once, so this request gets the whole 100000 bytes.
  auto whole = client_->Get("/t/stream");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, full);
}

TEST_F(ServiceTest, StopReleasesDelayedAndSlowRequests) {
  AddHelloRoute();
  StartService();
  // A ten-minute delay that only Stop can end before the test times out.
  svc_.SetFault("hello", Fault().Delay(std::chrono::minutes(10)));
  std::string url = svc_.BaseURL();
  auto delayed = std::async(std::launch::async, [url] {
    httplib::Client c(url);
    // The 600-second client timeout outlasts the test, so any answer that comes has to come from
    // the server's stop.
    c.set_read_timeout(600, 0);
    auto r = c.Get("/t/hello");
    return r ? r->status : -1;
  });
  auto slow = std::async(std::launch::async, [url] {
    httplib::Client c(url);
    c.set_read_timeout(600, 0);
    auto r = c.Get("/_test/slow-headers?ms=600000");
    return r ? r->status : -1;
  });
  // Both are inside their handlers once the log has them.
  while (svc_.Requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both requests are expected to be answered 503 at once instead of waiting out their sleeps.
  svc_.Stop();
  EXPECT_EQ(delayed.get(), 503);
  EXPECT_EQ(slow.get(), 503);
}

TEST_F(ServiceTest, RequestLogKeepsWhatWasSent) {
  StartService();
  // The body is 1000 bytes over kLogBodyLimit, so the log keeps only the first kLogBodyLimit bytes
  // while bodySize records the full length.
  std::string big(kLogBodyLimit + 1000, 'b');
  httplib::Headers h{{"X-Trace", "t1"}, {"X-Multi", "a"}, {"X-Multi", "b"}};
  ASSERT_TRUE(client_->Get("/_test/echo?x=1&y=%20z", h));
  ASSERT_TRUE(client_->Post("/_test/echo", big, "application/octet-stream"));
  ASSERT_TRUE(client_->Put("/no/such/route", "abc", "text/plain"));

  auto log = svc_.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/_test/echo");
  EXPECT_EQ(log[0].query, "x=1&y=%20z");
  // Header() finds "X-Trace" under a lower-case name, and repeated headers stay as separate
  // entries, two for X-Multi.
  EXPECT_EQ(log[0].Header("x-trace"), "t1");
  int multi = 0;
  for (const auto& [k, v] : log[0].headers) {
    // The REMOTE_ADDR entry that httplib puts among request headers is kept out of the log.
    EXPECT_NE(k, "REMOTE_ADDR") << "the server's own bookkeeping is left out";
    if (k == "X-Multi") ++multi;
  }
  EXPECT_EQ(multi, 2);
  EXPECT_EQ(log[1].body.size(), kLogBodyLimit);
  EXPECT_EQ(log[1].bodySize, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(log[2].method, "PUT") << "unrouted requests are logged too";
  EXPECT_EQ(log[2].body, "abc");

  svc_.ClearRequests();
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ServiceTest, UnreadBodyDoesNotLeakIntoTheNextRequest) {
  // The handler never reads the 200000-byte body. Its leftover is drained, so on a kept-alive
  // connection the next request is parsed from a clean stream.
  svc_.HandleStream("POST", "/t/refuse",
                    [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
                      FakeService::ReplyError(res, 403, "refused", "not reading that");
                    });
  StartService();
  client_->set_keep_alive(true);
  std::string body(200000, 'z');
  for (int round = 0; round < 3; ++round) {
    auto refused = client_->Post("/t/refuse", body, "application/octet-stream");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    auto next = client_->Get("/_test/echo?round=" + std::to_string(round));
    ASSERT_TRUE(next);
    ASSERT_EQ(next->status, 200) << next->body.substr(0, 200);
    // The echoed query must belong to this round; body bytes left on the connection would corrupt
    // the next request.
    EXPECT_EQ(ParseJSON(next->body).at("query"), json::string("round=" + std::to_string(round)));
  }
  // bodySize is the full 200000 although the handler read none of it.
  EXPECT_EQ(svc_.Requests().front().bodySize, 200000);
}

TEST_F(ServiceTest, AuthorizeChecksIssuedTokens) {
  svc_.Get("/t/private", [this](const httplib::Request& req, httplib::Response& res) {
    if (!svc_.Authorize(req, res)) return;
    FakeService::ReplyJSON(res, 200, json::object{{"device", svc_.DeviceOf(req)}});
  });
  StartService();
  svc_.WithState([](Model& m) {
    // Aggregate order is token, deviceId, refreshToken, expiresAt, revoked. "old" expired a second
    // ago and "gone" is revoked.
    m.auth.accessTokens["good"] = AccessToken{"good", "dev_1", "r1", m.Now() + 100};
    m.auth.accessTokens["old"] = AccessToken{"old", "dev_1", "r1", m.Now() - 1};
    m.auth.accessTokens["gone"] = AccessToken{"gone", "dev_1", "r1", m.Now() + 100, true};
  });
  auto get = [&](const char* auth) {
    httplib::Headers h;
    if (auth) h.emplace("Authorization", auth);
    return client_->Get("/t/private", h);
  };
  struct Case {
    const char* auth;
    int want;
  } cases[] = {
      {nullptr, 401}, {"Bearer good", 200}, {"Bearer old", 401}, {"Bearer gone", 401},
      {"Bearer ", 401}, {"good", 401},      {"Basic good", 401}, {"Bearer nope", 401},
  };
  for (const auto& c : cases) {
    auto r = get(c.auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << (c.auth ? c.auth : "(none)");
    if (r->status == 401) {
      EXPECT_EQ(r->reason, "Unauthorized");
      EXPECT_TRUE(ParseJSON(r->body).as_object().contains("error"));
    }
  }
  EXPECT_EQ(ParseJSON(get("Bearer good")->body).at("device"), "dev_1");

  // Advancing the clock by 101 seconds moves Now past "good"'s expiry at Now+100; moving it back
  // by 101 makes the token valid again.
  svc_.ApplySettings(Settings().AdvanceClock(101));
  EXPECT_EQ(get("Bearer good")->status, 401) << "tokens expire on the service clock";
  svc_.ApplySettings(Settings().AdvanceClock(-101));
  EXPECT_EQ(get("Bearer good")->status, 200);
  svc_.ApplySettings(Settings().ExpireTokens());
  EXPECT_EQ(get("Bearer good")->status, 401);
  svc_.ApplySettings(Settings().AuthRequired(false));
  // With AuthRequired(false) even a request with no Authorization header passes.
  EXPECT_EQ(get(nullptr)->status, 200);
}

// ---- transport test endpoints -----------------------------------------------------------

std::string Pattern(std::int64_t from, std::int64_t to) {
  // Byte i is i % 251 for i from from to to, both included, as the bytes and slow-body endpoints
  // send; Pattern(2, 5) is the four bytes 2, 3, 4 and 5.
  std::string s;
  for (std::int64_t i = from; i <= to; ++i) s += static_cast<char>(i % 251);
  return s;
}

TEST_F(ServiceTest, EchoReportsTheRequest) {
  StartService();
  httplib::Headers h{{"X-Multi", "a"}, {"X-Multi", "b"}};
  std::string body(300000, 'q');
  // Each body method sends a 300000-byte body with two X-Multi headers and the query "k=v".
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/_test/echo?k=v";
    req.headers = h;
    req.body = body;
    req.set_header("Content-Type", "application/octet-stream");
    auto r = client_->send(req);
    ASSERT_TRUE(r) << method;
    ASSERT_EQ(r->status, 200) << method;
    auto v = ParseJSON(r->body).as_object();
    EXPECT_EQ(v.at("method"), method);
    EXPECT_EQ(v.at("path"), "/_test/echo");
    EXPECT_EQ(v.at("query"), "k=v");
    EXPECT_EQ(v.at("body_len").to_number<std::int64_t>(), 300000);
    EXPECT_EQ(v.at("body_sha256").as_string(), Sha256Hex(body));
    // Echo lower-cases header names and gives repeated headers as an array in order.
    EXPECT_EQ(v.at("headers").at("x-multi"), (json::array{"a", "b"}));
  }
  // Chunked upload of unknown length.
  auto chunked = client_->Post(
      "/_test/echo",
      [](size_t offset, httplib::DataSink& sink) {
        // offset is the number of bytes written so far, so five pieces of 10000 bytes are sent
        // before done, 50000 in all.
        if (offset < 50000) {
          std::string piece(10000, 'c');
          sink.write(piece.data(), piece.size());
        } else {
          sink.done();
        }
        return true;
      },
      "application/octet-stream");
  ASSERT_TRUE(chunked);
  auto v = ParseJSON(chunked->body).as_object();
  EXPECT_EQ(v.at("body_len").to_number<std::int64_t>(), 50000);
  // A provider with no length makes the client send a chunked body, and echo reports that header.
  EXPECT_EQ(v.at("headers").at("transfer-encoding"), (json::array{"chunked"}));

  auto get = client_->Get("/_test/echo");
  ASSERT_TRUE(get);
  // A GET with no body reports the SHA-256 of the empty string.
  EXPECT_EQ(ParseJSON(get->body).at("body_sha256").as_string(), Sha256Hex(""));
}

TEST_F(ServiceTest, BytesHonoursOneRange) {
  StartService();
  struct Case {
    const char* range;  // nullptr: none
    int wantStatus;
    std::int64_t from, to;     // expected body, inclusive (ignored for 416)
    const char* contentRange;  // nullptr: header absent
  } cases[] = {
      {nullptr, 200, 0, 999, nullptr},
      {"bytes=2-5", 206, 2, 5, "bytes 2-5/1000"},
      {"bytes=990-", 206, 990, 999, "bytes 990-999/1000"},
      {"bytes=990-5000", 206, 990, 999, "bytes 990-999/1000"},
      {"bytes=-3", 206, 997, 999, "bytes 997-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 200, 0, 999, nullptr},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (c.range) h.emplace("Range", c.range);
    auto r = client_->Get("/_test/bytes?n=1000", h);
    std::string name = c.range ? c.range : "(none)";
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, c.wantStatus) << name;
    if (c.wantStatus != 416) {
      EXPECT_EQ(r->body, Pattern(c.from, c.to)) << name;
    }
    EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange ? c.contentRange : "") << name;
  }
  // HEAD gets the full Content-Length but no body.
  auto head = client_->Head("/_test/bytes?n=123456");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "123456");
  EXPECT_TRUE(head->body.empty());
  auto big = client_->Get("/_test/bytes?n=300000");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, Pattern(0, 299999));
}

TEST_F(ServiceTest, StatusRedirectAndSlowReplies) {
  StartService();
  struct Case {
    const char* target;
    int wantStatus;
    const char* wantReason;
    const char* wantBody;
  } cases[] = {
      {"/_test/status?code=404", 404, "Not Found", "status 404"},
      {"/_test/status?code=412&reason=Precondition%20Failed", 412, "Precondition Failed", "status 412"},
      {"/_test/status?code=503&reason=Try%20Later", 503, "Try Later", "status 503"},
      {"/_test/status?code=299", 299, "", "status 299"},
      {"/_test/slow-headers?ms=1", 200, "OK", "ok"},
      {"/_test/nothing", 404, "Not Found", nullptr},
  };
  for (const auto& c : cases) {
    auto r = client_->Get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.wantStatus) << c.target;
    EXPECT_EQ(r->reason, c.wantReason) << c.target;
    if (c.wantBody) {
      EXPECT_EQ(r->body, c.wantBody) << c.target;
    }
  }
  // The target is given percent-encoded and comes back decoded in Location; without a code
  // parameter the redirect is a 302.
  auto moved = client_->Get("/_test/redirect?to=http%3A%2F%2F127.0.0.1%3A1%2Fx&code=307");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 307);
  EXPECT_EQ(moved->get_header_value("Location"), "http://127.0.0.1:1/x");
  EXPECT_EQ(client_->Get("/_test/redirect?to=/y")->status, 302);

  auto slow = client_->Get("/_test/slow-body?n=40000&ms=1");
  ASSERT_TRUE(slow);
  // The slow body still announces its full length up front.
  EXPECT_EQ(slow->get_header_value("Content-Length"), "40000");
  EXPECT_EQ(slow->body, Pattern(0, 39999));

  // The bytes route exists only for GET and HEAD, so a POST to a matched path gets 405, not 404.
  auto wrongMethod = client_->Post("/_test/bytes?n=1", "", "text/plain");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
}

TEST_F(ServiceTest, PathPrefixRoutesTheRest) {
  StartService();
  // The prefix is set with a trailing slash, and the cases show it matches "/tenant/..." as well
  // as unprefixed paths.
  svc_.ApplySettings(Settings().Option(kPathPrefixOption, "/tenant/"));
  struct Case {
    const char* target;
    int want;
  } cases[] = {
      {"/tenant/_test/status?code=201", 201},
      {"/_test/status?code=202", 202},
      {"/tenantx/_test/status?code=201", 404},
      {"/tenant", 404},
  };
  for (const auto& c : cases) {
    auto r = client_->Get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.want) << c.target;
  }
  EXPECT_EQ(svc_.Requests().front().path, "/tenant/_test/status") << "the log keeps the full path";
  // The control file route takes its path group after the prefix, so the file lands at "/p/x.txt".
  ASSERT_TRUE(client_->Put("/tenant/_fake/files/p/x.txt", "x", "text/plain"));
  EXPECT_TRUE(svc_.WithState([](Model& m) { return m.FindByPath("/p/x.txt") != nullptr; }))
      << "path groups are taken after the prefix";
}

// ---- control API, through both kinds of harness -----------------------------------------

class HarnessTest : public ::testing::TestWithParam<bool> {
 protected:
  // An in-process harness is always started; with the parameter true, a remote harness is
  // connected to its URL, so H() goes over HTTP while Svc() inspects the same service directly.
  void SetUp() override {
    auto local = FakeServiceHarness::Start();
    ASSERT_TRUE(local) << local.error().Text();
    local_ = std::move(*local);
    ASSERT_NE(local_->InProcess(), nullptr);
    if (GetParam()) {
      auto remote = FakeServiceHarness::Connect(local_->BaseURL());
      ASSERT_TRUE(remote) << remote.error().Text();
      remote_ = std::move(*remote);
      EXPECT_EQ(remote_->InProcess(), nullptr);
    }
  }
  FakeServiceHarness& H() { return remote_ ? *remote_ : *local_; }
  FakeService& Svc() { return *local_->InProcess(); }

  std::unique_ptr<FakeServiceHarness> local_, remote_;
};

TEST_P(HarnessTest, FilesAndTree) {
  // Bodies with an embedded NUL byte and names with spaces or non-ASCII letters must survive the
  // control API.
  ASSERT_TRUE(H().PutFile("/docs/a b.txt", std::string("x\0y", 3), 1700000001));
  ASSERT_TRUE(H().PutFile("docs/ü.bin", "binary"));
  ASSERT_TRUE(H().MakeFolder("/empty/inner"));
  auto got = H().GetFile("/docs/a b.txt");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::string("x\0y", 3));

  auto tree = H().Tree();
  ASSERT_TRUE(tree) << tree.error().Text();
  std::vector<std::string> paths;
  for (const auto& e : *tree) paths.push_back(e.path + (e.isDir ? "/" : ""));
  // Tree is in path order with folders flagged, so index 1 is "/docs/a b.txt".
  EXPECT_EQ(paths, (std::vector<std::string>{"/docs/", "/docs/a b.txt", "/docs/ü.bin", "/empty/", "/empty/inner/"}));
  EXPECT_EQ((*tree)[1].mtime, 1700000001);
  EXPECT_EQ((*tree)[1].size, 3);
  EXPECT_EQ((*tree)[1].sha256, Sha256Hex(std::string("x\0y", 3)));
  EXPECT_FALSE((*tree)[1].id.empty());

  ASSERT_TRUE(H().DeleteFile("/docs"));
  EXPECT_FALSE(H().GetFile("/docs/a b.txt"));
  // The first delete removed "/docs", so a second delete has nothing to remove and fails.
  EXPECT_FALSE(H().DeleteFile("/docs")) << "deleting a missing entry fails";
  EXPECT_FALSE(H().PutFile("/empty", "x")) << "a file cannot replace a folder";
}

TEST_P(HarnessTest, FaultsSettingsConfigAndReset) {
  httplib::Client c(H().BaseURL());
  ASSERT_TRUE(H().SetFault(route::kConfig, Fault::Status(502, "Upstream Gone").Times(2)));
  // No config endpoint is needed to see the fault stored: a route that applies it shows it.
  auto applied = Svc().WithState([](Model&) { return 0; });
  (void)applied;
  httplib::Request req;
  httplib::Response res;
  // ApplyFault is called with an empty request to show the stored fault directly; Times(2) leaves
  // one more hit after this one.
  EXPECT_TRUE(Svc().ApplyFault(route::kConfig, req, res));
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.reason, "Upstream Gone");
  ASSERT_TRUE(H().ClearFaults());
  // After ClearFaults, ApplyFault lets the request through and returns false.
  EXPECT_FALSE(Svc().ApplyFault(route::kConfig, req, res));

  ASSERT_TRUE(H().SetSettings(Settings().AutoApprove(true).AuthRequired(false).TokenLifetime(5).Option("page_cap", "3")));
  Svc().WithState([](Model& m) {
    EXPECT_TRUE(m.auth.autoApprove);
    EXPECT_FALSE(m.auth.required);
    EXPECT_EQ(m.auth.tokenLifetime, 5);
    EXPECT_EQ(m.options["page_cap"], "3");
  });
  // An option set to the empty string removes the key instead of storing "".
  ASSERT_TRUE(H().SetSettings(Settings().Option("page_cap", "")));
  Svc().WithState([](Model& m) { EXPECT_FALSE(m.options.contains("page_cap")); });

  ASSERT_TRUE(H().SetConfig(R"({"storage_backend":"s3"})"));
  Svc().WithState([](Model& m) { EXPECT_EQ(m.config, (json::object{{"storage_backend", "s3"}})); });
  EXPECT_FALSE(H().SetConfig("{broken"));

  // One authorization is live and one expired a second ago; Approve should approve the live one
  // with a device id and leave the other marked expired.
  Svc().WithState([](Model& m) {
    m.auth.deviceAuths["dc"].deviceCode = "dc";
    m.auth.deviceAuths["dc"].expiresAt = m.Now() + 600;
    m.auth.deviceAuths["late"].deviceCode = "late";
    m.auth.deviceAuths["late"].expiresAt = m.Now() - 1;
  });
  ASSERT_TRUE(H().Approve());
  Svc().WithState([](Model& m) {
    EXPECT_EQ(m.auth.deviceAuths["dc"].status, DeviceAuthStatus::kApproved);
    EXPECT_FALSE(m.auth.deviceAuths["dc"].deviceId.empty());
    EXPECT_EQ(m.auth.deviceAuths["late"].status, DeviceAuthStatus::kExpired);
  });

  ASSERT_TRUE(H().PutFile("/x.txt", "x"));
  ASSERT_TRUE(H().SetFault(route::kList, Fault::Status(500).Forever()));
  // Reset drops the file, the forever fault, the device authorizations and the settings, and
  // restores DefaultConfig.
  ASSERT_TRUE(H().Reset());
  EXPECT_TRUE(H().Tree()->empty());
  EXPECT_FALSE(Svc().ApplyFault(route::kList, req, res));
  Svc().WithState([](Model& m) {
    EXPECT_TRUE(m.auth.deviceAuths.empty());
    EXPECT_TRUE(m.auth.required);
    EXPECT_EQ(m.config, DefaultConfig());
  });
}

TEST_P(HarnessTest, RequestsLeaveOutControlTraffic) {
  httplib::Client c(H().BaseURL());
  ASSERT_TRUE(c.Get("/_test/echo?a=1"));
  ASSERT_TRUE(c.Post("/_test/echo", "payload", "text/plain"));
  ASSERT_TRUE(H().PutFile("/x", "x"));
  auto log = H().Requests();
  ASSERT_TRUE(log) << log.error().Text();
  // Only the two echo requests are logged, because the PutFile control request is left out of the
  // log.
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].query, "a=1");
  EXPECT_EQ((*log)[1].method, "POST");
  EXPECT_EQ((*log)[1].body, "payload");
  EXPECT_EQ((*log)[1].Header("Content-Type"), "text/plain");
  ASSERT_TRUE(H().ClearRequests());
  auto empty = H().Requests();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The parameter becomes the test name suffix, InProcess or Remote.
INSTANTIATE_TEST_SUITE_P(Modes, HarnessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Remote" : "InProcess"; });

TEST(ControlJSONTest, RoundTrips) {
  Fault f = Fault::Status(412, "r")
                .Body("b")
                .Header("H", "v")
                .Delay(std::chrono::milliseconds(7))
                .Truncate(3)
                .CutConnection()
                .Oversize(9)
                .After(2)
                .Forever();
  auto f2 = FaultFromJSON(FaultToJSON(f));
  ASSERT_TRUE(f2);
  // Serialized output is compared because Fault is compared here only through its JSON form.
  EXPECT_EQ(json::serialize(FaultToJSON(*f2)), json::serialize(FaultToJSON(f)));
  // A fault read from an empty object hits once, and a non-object is rejected.
  EXPECT_EQ(FaultFromJSON(json::object{})->times, 1) << "a fault hits once unless told";
  EXPECT_FALSE(FaultFromJSON(json::array{}));

  // Fields in order are method, path, query, headers, body and bodySize. The body holds a 0xff
  // byte and a NUL, which must survive JSON.
  LoggedRequest r{"PUT", "/p", "q=1", {{"A", "1"}, {"A", "2"}}, std::string("\xff\x00z", 3), 3};
  auto r2 = RequestFromJSON(RequestToJSON(r));
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->body, r.body) << "binary bodies survive";
  EXPECT_EQ(r2->headers, r.headers);

  Settings s = Settings().AutoApprove(false).AdvanceClock(-5);
  auto s2 = SettingsFromJSON(SettingsToJSON(s));
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->autoApprove, false);
  EXPECT_EQ(s2->advanceClock, -5);
  // authRequired was never set, so it stays unset after the round trip.
  EXPECT_FALSE(s2->authRequired) << "unset stays unset";
  // Slashes stay, while the space, the UTF-8 bytes of "ü", '?', '#' and '%' are percent-encoded.
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
}

// ---- the standalone program ---------------------------------------------------------------

TEST(StandaloneTest, ServesUntilSIGTERMThenExitsZero) {
  // BC_TEST_TMPDIR picks the directory for the URL file; without it the test uses /tmp.
  std::string tmp = std::getenv("BC_TEST_TMPDIR") ? std::getenv("BC_TEST_TMPDIR") : "/tmp";
  std::filesystem::create_directories(tmp);
  // The process id keeps the name unique, and removing it first means a stale file cannot pass the
  // check below.
  std::string urlFile = tmp + "/fakeservice_test." + std::to_string(getpid()) + ".url";
  std::remove(urlFile.c_str());

  // The child's stdout goes to the pipe's write end; the child closes the read end.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string bin = FAKESERVICE_BIN;
  std::vector<std::string> args{bin, "--url-file", urlFile, "--quiet"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // FAKESERVICE_BIN is the path of the standalone program, which the build supplies as a macro.
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its copy of the write end so that reading sees end-of-file if the child
  // exits without printing.
  close(out[1]);

  // Only the first line of stdout is read, byte by byte up to the newline, which is the URL the
  // program announces.
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
  std::ifstream f(urlFile);
  std::string fromFile;
  std::getline(f, fromFile);
  // The program writes the same URL to --url-file as to stdout.
  EXPECT_EQ(fromFile, line);

  httplib::Client c(line);
  auto r = c.Get("/_test/echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(ParseJSON(r->body).at("method"), "GET");

  // SIGTERM must end the program with a normal exit of status 0, not leave it killed by the
  // signal.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::remove(urlFile.c_str());
}

}  // namespace
}  // namespace brindlecove::fakeservice
