/*
 * Tests the HTTP file operator against a fake transport that records every request and replays
 * queued replies. Each case builds a fresh Fixture, so queued replies and recorded requests never
 * carry over between cases. The tests check four things: bad input fails before anything is sent,
 * move, delete and folder calls send exact JSON bodies and headers, reply status codes map to
 * success, staleness or failure, and move and create replies are merged with the request's own
 * values.
 */
#include "internal/sync/http_file_ops.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/platform/http_fake.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/remote_test_support.hpp"

namespace brindlecove::sync {
namespace {

using platform::FakeReply;
using platform::FakeTransport;
using platform::RecordedRequest;
using testing_support::TokenFixture;

// Wires one operator to a shared fake transport and a token fixture. The base URL ends in two
// slashes while every expected URL has one slash before "api", so the operator must trim them.
struct Fixture {
  TokenFixture tokens;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  HTTPFileOperator op;
  Fixture() {
    op.BaseURL = "https://svc.test//";
    op.API = platform::HttpClient(transport);
    op.TokenManager = tokens.manager;
  }
  std::vector<RecordedRequest> reqs() const { return transport->Requests(); }
};

// Builds a JSON fake reply with an empty reason unless one is given; the error texts below still
// read like "412 Precondition Failed", so that status text does not come from this field.
FakeReply reply(int code, std::string body, std::string reason = "") {
  FakeReply r = FakeReply::Json(code, std::move(body));
  r.reason = std::move(reason);
  return r;
}

// One background context, created on first use and shared by every call in the file.
const base::Context& bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

TEST(HTTPFileOperator, ValidationBeforeSending) {
  struct Case {
    const char* name;
    std::function<std::optional<base::Error>(HTTPFileOperator&)> call;
    std::string want;
  };
  // Turn a Status or Result into the optional error the case table compares, empty on success.
  auto status = [](base::Status s) { return s ? std::nullopt : std::optional<base::Error>(s.error()); };
  auto entry = [](base::Result<RemoteEntry> r) { return r ? std::nullopt : std::optional<base::Error>(r.error()); };
  // Each case must fail with exactly this text. The id "zip-stream" counts as no id at all, so a
  // delete naming only it fails like one naming nothing.
  const Case cases[] = {
      {"move without manager", [&](HTTPFileOperator& o) { o.TokenManager.reset(); return entry(o.Move(bg(), {.RemoteID = "f1", .ToPath = "/x"})); },
       "token manager required for file move"},
      {"move without source", [&](HTTPFileOperator& o) { return entry(o.Move(bg(), {.ToPath = "/x"})); },
       "file move requires remote id or source path"},
      {"move without destination", [&](HTTPFileOperator& o) { return entry(o.Move(bg(), {.RemoteID = "f1"})); },
       "file move requires destination path"},
      {"delete without manager", [&](HTTPFileOperator& o) { o.TokenManager.reset(); return status(o.Delete(bg(), {.Path = "/a"})); },
       "token manager required for file delete"},
      {"delete naming nothing", [&](HTTPFileOperator& o) { return status(o.Delete(bg(), {.IfMatch = "e"})); },
       "file delete requires remote id or path"},
      {"delete naming only a placeholder id",
       [&](HTTPFileOperator& o) { return status(o.Delete(bg(), {.RemoteID = "zip-stream"})); },
       "file delete requires remote id or path"},
      {"folder create without path", [&](HTTPFileOperator& o) { return entry(o.CreateFolder(bg(), {.ClientOperationID = "x"})); },
       "folder create requires path"},
      {"folder create without manager", [&](HTTPFileOperator& o) { o.TokenManager.reset(); return entry(o.CreateFolder(bg(), {.Path = "/d"})); },
       "token manager required for folder create"},
      {"folder delete naming nothing", [&](HTTPFileOperator& o) { return status(o.DeleteFolder(bg(), {})); },
       "folder delete requires remote id or path"},
      {"folder delete without manager", [&](HTTPFileOperator& o) { o.TokenManager.reset(); return status(o.DeleteFolder(bg(), {.Path = "/d"})); },
       "token manager required for folder delete"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto err = c.call(f.op);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Text(), c.want) << c.name;
    // Validation runs before any request is built, so the fake transport must stay untouched.
    EXPECT_EQ(f.transport->RequestCount(), 0u) << c.name;
  }
}

TEST(HTTPFileOperator, RequestBodiesAndHeaders) {
  struct Case {
    const char* name;
    std::function<void(HTTPFileOperator&)> call;
    std::string method, url, body, key;
  };
  // Bodies are compared byte for byte: keys come out sorted, values are sent untrimmed and
  // undecoded, and id, if_match and path appear even when empty. client_operation_id is left out
  // only when empty, and the Idempotency-Key header carries it trimmed, so " op-1 " gives "op-1"
  // and "   " gives no header. An id that is a URL or equals the entry's file name is sent as an
  // empty id.
  const Case cases[] = {
      {"move keeps values raw, keys sorted",
       [](HTTPFileOperator& o) { (void)o.Move(bg(), {"f1", " /a b.txt", "/c%20d.txt", "e1", " op-1 "}); },
       "POST", "https://svc.test/api/files/move",
       R"({"client_operation_id":" op-1 ","from_path":" /a b.txt","id":"f1","if_match":"e1","to_path":"/c%20d.txt"})",
       "op-1"},
      {"delete with empty values present",
       [](HTTPFileOperator& o) { (void)o.Delete(bg(), {.Path = "/a"}); }, "POST",
       "https://svc.test/api/files/delete", R"({"id":"","if_match":"","path":"/a"})", ""},
      {"blank operation id is sent without a key",
       [](HTTPFileOperator& o) { (void)o.Delete(bg(), {.RemoteID = "f2", .ClientOperationID = "   "}); }, "POST",
       "https://svc.test/api/files/delete", R"({"client_operation_id":"   ","id":"f2","if_match":"","path":""})", ""},
      {"folder create", [](HTTPFileOperator& o) { (void)o.CreateFolder(bg(), {"/New", "k1"}); }, "POST",
       "https://svc.test/api/files/folders", R"({"client_operation_id":"k1","path":"/New","type":"folder"})", "k1"},
      {"folder delete uses DELETE with a body",
       [](HTTPFileOperator& o) { (void)o.DeleteFolder(bg(), {"d1", "/Old", "e4", "k2"}); }, "DELETE",
       "https://svc.test/api/files/folders",
       R"({"client_operation_id":"k2","id":"d1","if_match":"e4","path":"/Old","type":"folder"})", "k2"},
      {"placeholder ids never go out as id",
       [](HTTPFileOperator& o) { (void)o.Delete(bg(), {.RemoteID = "https://svc.test/upload_file/77", .Path = "/up.bin"}); },
       "POST", "https://svc.test/api/files/delete", R"({"id":"","if_match":"","path":"/up.bin"})", ""},
      {"a file name recorded as id is a placeholder",
       [](HTTPFileOperator& o) { (void)o.Move(bg(), {.RemoteID = "r.txt", .FromPath = "/d/r.txt", .ToPath = "/e/r.txt"}); },
       "POST", "https://svc.test/api/files/move",
       R"({"from_path":"/d/r.txt","id":"","if_match":"","to_path":"/e/r.txt"})", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.op.UserAgent = "bc/9";
    // One 204 is queued so each call gets exactly one reply; the call's result is ignored because
    // only the outgoing request is checked.
    f.transport->Enqueue(reply(204, ""));
    c.call(f.op);
    ASSERT_EQ(f.transport->RequestCount(), 1u) << c.name;
    RecordedRequest r = f.transport->LastRequest();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.url, c.url) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.Get("Idempotency-Key"), c.key) << c.name;
    // Has is checked apart from Get so an empty header value cannot pass for a missing header.
    EXPECT_EQ(r.headers.Has("Idempotency-Key"), !c.key.empty()) << c.name;
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer tok-1") << c.name;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.headers.Get("User-Agent"), "bc/9") << c.name;
  }
}

TEST(HTTPFileOperator, DeleteReplies) {
  struct Case {
    const char* name;
    DeleteRequest req;
    std::vector<FakeReply> replies;
    size_t wantRequests;
    std::string wantError;  // "" for success
    bool wantStale;
  };
  // A 404 is success whatever its body or reason. A 412 is tagged stale only when the request
  // carried an if-match, and either way it fails after one request instead of being sent again
  // without the condition. Error bodies follow the status, and a 1000-byte body is cut to its
  // first 300 bytes plus "...".
  const Case cases[] = {
      {"2xx", {.RemoteID = "f1"}, {reply(200, R"({"deleted":true})")}, 1, "", false},
      {"404 Not Found counts as gone", {.RemoteID = "f1", .IfMatch = "e"}, {reply(404, R"({"error":"source_object_not_found"})")}, 1, "", false},
      {"404 with another reason still names not found", {.Path = "/a"}, {reply(404, "", "Path Not Found")}, 1, "", false},
      {"stale if-match is reported, never forced",
       {.RemoteID = "f1", .IfMatch = "e1", .ClientOperationID = "op"},
       {reply(412, R"({"error":"stale_if_match"})")}, 1,
       R"(remote object changed since it was listed: file operation failed: 412 Precondition Failed: {"error":"stale_if_match"})",
       true},
      {"412 without if-match fails as it is", {.RemoteID = "f1"}, {reply(412, "")}, 1,
       "file operation failed: 412 Precondition Failed", false},
      {"409 fails", {.Path = "/a"}, {reply(409, "conflict")}, 1, "file operation failed: 409 Conflict: conflict", false},
      {"long body is cut to 300 bytes", {.Path = "/a"}, {reply(500, std::string(1000, 'x'))}, 1,
       "file operation failed: 500 Internal Server Error: " + std::string(300, 'x') + "...", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& r : c.replies) f.transport->Enqueue(r);
    auto st = f.op.Delete(bg(), c.req);
    EXPECT_EQ(f.transport->RequestCount(), c.wantRequests) << c.name;
    if (c.wantError.empty()) {
      // On failure the unexpected error text is printed beside the case name.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), c.wantError) << c.name;
    // Staleness must be detectable with base::Is, not only visible in the message.
    EXPECT_EQ(base::Is(st.error(), ErrRemoteDeleteStale()), c.wantStale) << c.name;
  }

  // Folder deletes follow the same rules.
  Fixture f;
  // A folder delete with an if-match gets the same stale tagging, and a 404 on a folder delete is
  // success too.
  f.transport->Enqueue(reply(412, "", "Precondition Failed"));
  auto st = f.op.DeleteFolder(bg(), {.Path = "/d", .IfMatch = "e2"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrRemoteDeleteStale()));
  f.transport->Enqueue(reply(404, ""));
  EXPECT_TRUE(f.op.DeleteFolder(bg(), {.RemoteID = "d1"}).has_value());
}

TEST(HTTPFileOperator, MoveAndCreateReplies) {
  struct Case {
    const char* name;
    bool folder;
    FakeReply reply;
    RemoteEntry want;
  };
  auto e = [](std::string id, std::string path, std::string etag, bool dir, std::int64_t size = 0) {
    RemoteEntry r;
    r.RemoteID = std::move(id);
    r.Path = std::move(path);
    r.MetadataETag = std::move(etag);
    r.IsDir = dir;
    r.Size = size;
    return r;
  };
  // A 200 whose body is padded past 9000 bytes; the id "srv" and path "/elsewhere" must not appear
  // in the result, so a reply cut at the read limit is treated like one with no body.
  FakeReply cut = reply(200, R"({"file":{"id":"srv","path":"/elsewhere"},"pad":")" + std::string(9000, 'p') + "\"}");
  // Every call uses the destination "to\b%20c.txt", which must come back as "/to/b%20c.txt":
  // backslash turned to slash, leading slash added, percent sequence left undecoded. Fields the
  // reply carries, wrapped or at top level, replace the request's; missing ones keep the request's
  // id and if-match as the etag. A created folder is always a directory, and a 204 create has no
  // id.
  const Case cases[] = {
      {"move 204", false, reply(204, ""), e("f1", "/to/b%20c.txt", "e1", false)},
      {"move blank body", false, reply(200, "  \n"), e("f1", "/to/b%20c.txt", "e1", false)},
      {"move reply without id keeps the request's", false,
       reply(200, R"({"file":{"path":"/to/b c.txt","size":4,"metadata_etag":"e2"}})"), e("f1", "/to/b c.txt", "e2", false, 4)},
      {"move reply with its own id", false, reply(200, R"({"id":"f9","metadata_etag":"e3"})"), e("f9", "/to/b%20c.txt", "e3", false)},
      {"move reply cut at the read limit is not a failure", false, cut, e("f1", "/to/b%20c.txt", "e1", false)},
      {"move reply that does not parse is not a failure", false, reply(200, "<html>ok</html>"),
       e("f1", "/to/b%20c.txt", "e1", false)},
      {"create 201 with type file is still a folder", true,
       reply(201, R"({"folder":{"id":"d1","path":"/to/b c.txt","type":"file"}})"), e("d1", "/to/b c.txt", "", true)},
      {"create 204", true, reply(204, ""), e("", "/to/b%20c.txt", "", true)},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.transport->Enqueue(c.reply);
    auto got = c.folder ? f.op.CreateFolder(bg(), {.Path = "to\\b%20c.txt"})
                        : f.op.Move(bg(), {.RemoteID = "f1", .FromPath = "/a", .ToPath = "to\\b%20c.txt", .IfMatch = "e1"});
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  Fixture f;
  // A failed move keeps the reply body in its error text after the status.
  f.transport->Enqueue(reply(409, R"({"error":"target_exists"})"));
  auto failed = f.op.Move(bg(), {.RemoteID = "f1", .ToPath = "/b"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), R"(file operation failed: 409 Conflict: {"error":"target_exists"})");
}

TEST(HTTPFileOperator, UsesTheDefaultClientWhenUnsetAndKeepsIt) {
  // With API left unset, the first call creates a default transport and the second call reuses it.
  // Both calls fail because nothing answers at the base URL, which is what lets this test run
  // without any fake reply.
  HTTPFileOperator op;
  TokenFixture tokens;
  op.TokenManager = tokens.manager;
  op.BaseURL = "http://127.0.0.1:9";  // nothing listens there
  EXPECT_FALSE(op.Delete(bg(), {.Path = "/a"}).has_value());
  auto first = op.API.transport();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(op.Delete(bg(), {.Path = "/a"}).has_value());
  EXPECT_EQ(op.API.transport(), first);
}

}  // namespace
}  // namespace brindlecove::sync
