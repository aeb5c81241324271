// The harness over the control API of a running service, through the platform HTTP client.
#include <chrono>

#include "internal/platform/http.hpp"
#include "testing/fakeservice/harness_impl.hpp"

namespace brindlecove::fakeservice {

namespace json = boost::json;

namespace {

// One reply: its status and its whole body. The body is quoted when a call fails and parsed by the
// list calls.
struct Reply {
  int status = 0;
  std::string body;
};

// Each harness operation becomes one HTTP request against base_. A 2xx status is success; any
// other status, or a transport failure, becomes an error.
class RemoteImpl : public FakeServiceHarness::Impl {
 public:
  explicit RemoteImpl(std::string baseURL)
      : base_(std::move(baseURL)),
        client_(platform::NewDefaultTransport(), std::chrono::seconds(60)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }

  std::string BaseURL() const override { return base_; }

  base::Status Reset() override { return Expect2xx(Send("POST", "/_fake/reset", "")); }

  // The fault travels as its JSON form, with the route added as a "route" field of the same
  // object.
  base::Status SetFault(const std::string& route, const Fault& fault) override {
    json::object o = FaultToJSON(fault);
    o["route"] = route;
    return Expect2xx(Send("POST", "/_fake/fault", json::serialize(o)));
  }

  base::Status ClearFaults() override {
    // Uses the same endpoint as SetFault, with a clear_all body in place of a fault.
    return Expect2xx(Send("POST", "/_fake/fault", R"({"clear_all":true})"));
  }

  base::Status PutFile(const std::string& path, const std::string& content,
                       std::optional<std::int64_t> mtime) override {
    // The path is rooted first, so "a/b" and "/a/b" address the same file, then escaped for the
    // URL. mtime, when given, is sent as a query parameter.
    std::string target = "/_fake/files" + EscapePath(Rooted(path));
    if (mtime) target += "?mtime=" + std::to_string(*mtime);
    return Expect2xx(Send("PUT", target, content));
  }

  base::Result<std::string> GetFile(const std::string& path) override {
    // GET passes no body, so no Content-Type header or body is attached. The PUT and POST calls
    // pass "" and so send an empty body with the header.
    auto r = Send("GET", "/_fake/files" + EscapePath(Rooted(path)), std::nullopt);
    if (auto st = Expect2xx(r); !st) return std::unexpected(st.error());
    return std::move(r->body);
  }

  base::Status DeleteFile(const std::string& path) override {
    return Expect2xx(Send("DELETE", "/_fake/files" + EscapePath(Rooted(path)), std::nullopt));
  }

  base::Status MakeFolder(const std::string& path) override {
    return Expect2xx(Send("PUT", "/_fake/folders" + EscapePath(Rooted(path)), ""));
  }

  base::Result<std::vector<TreeEntry>> Tree() override {
    return GetList<TreeEntry>("/_fake/tree", TreeEntryFromJSON);
  }

  base::Status Approve() override { return Expect2xx(Send("POST", "/_fake/approve", "")); }

  base::Status SetSettings(const Settings& settings) override {
    return Expect2xx(Send("POST", "/_fake/settings", json::serialize(SettingsToJSON(settings))));
  }

  base::Status SetConfig(const std::string& json) override {
    return Expect2xx(Send("POST", "/_fake/config", json));
  }

  base::Result<std::vector<LoggedRequest>> Requests() override {
    return GetList<LoggedRequest>("/_fake/requests", RequestFromJSON);
  }

  base::Status ClearRequests() override { return Expect2xx(Send("DELETE", "/_fake/requests", std::nullopt)); }

 private:
  // "x" becomes "/x"; "/x" is unchanged.
  static std::string Rooted(const std::string& path) { return path.starts_with("/") ? path : "/" + path; }

  // Transport and body-read failures are wrapped with the method and target. A non-2xx status is
  // not an error here; callers decide that through Expect2xx.
  base::Result<Reply> Send(const std::string& method, const std::string& target,
                           std::optional<std::string> body) {
    platform::Request req;
    req.method = method;
    req.url = base_ + target;
    if (body) {
      req.headers.Set("Content-Type", "application/octet-stream");
      req.body = platform::BodyFromString(std::move(*body));
    }
    // A background context, so only the client's 60-second timeout bounds the call.
    auto resp = client_.Do(base::Context::Background(), req);
    if (!resp) return base::Fail(base::Errorf("fake service %s %s: %w", method, target, resp.error()));
    auto data = platform::ReadBody(*resp);
    if (!data) return base::Fail(base::Errorf("fake service %s %s: %w", method, target, data.error()));
    return Reply{resp->statusCode, std::move(*data)};
  }

  // A transport error is passed through as is. A status outside 200–299 fails with the status and
  // at most the first 300 bytes of the body.
  static base::Status Expect2xx(const base::Result<Reply>& r) {
    if (!r) return std::unexpected(r.error());
    if (r->status < 200 || r->status > 299) {
      return base::Fail(base::Sprintf("fake service: status %d: %s", r->status, r->body.substr(0, 300)));
    }
    return base::Ok();
  }

  // decode runs once per array element. The first element that fails aborts the whole call, so no
  // partial list is returned.
  template <typename T, typename F>
  base::Result<std::vector<T>> GetList(const std::string& target, F decode) {
    auto r = Send("GET", target, std::nullopt);
    if (auto st = Expect2xx(r); !st) return std::unexpected(st.error());
    boost::system::error_code ec;
    json::parse_options opts;
    opts.allow_invalid_utf8 = true;  // names with invalid UTF-8 are a case tests make on purpose
    json::value v = json::parse(r->body, ec, {}, opts);
    // A parse error and a top-level value that is not an array produce the same error.
    if (ec || !v.is_array()) return base::Fail("fake service " + target + ": reply is not a JSON array");
    std::vector<T> out;
    for (const auto& item : v.as_array()) {
      auto x = decode(item);
      if (!x) return std::unexpected(x.error());
      out.push_back(std::move(*x));
    }
    return out;
  }

  std::string base_;
  platform::HttpClient client_;
};

}  // namespace

// This construction does not fail. The Result wrapper gives it the same return type as
// NewInProcessImpl.
base::Result<std::unique_ptr<FakeServiceHarness::Impl>> NewRemoteImpl(std::string baseURL) {
  return std::unique_ptr<FakeServiceHarness::Impl>(std::make_unique<RemoteImpl>(std::move(baseURL)));
}

}  // namespace brindlecove::fakeservice
