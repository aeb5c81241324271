// The transport test endpoints (/_test/...) and the control API (/_fake/...). Neither needs a
// bearer token.
#include <algorithm>
#include <cctype>
#include <memory>

#include <openssl/evp.h>

#include "testing/fakeservice/endpoints.hpp"
#include "testing/fakeservice/fake_service.hpp"

namespace brindlecove::fakeservice {

namespace json = boost::json;

namespace {

// Largest piece the slow-body provider writes per call, so each pause separates at most 16 KiB of
// data.
constexpr size_t kSlowPiece = 16 * 1024;
// Fault route name that both echo handlers pass to ApplyFault, so one fault set for it hits every
// echo method.
constexpr const char* kEchoRoute = route::kTestEcho;

// Deleter that lets unique_ptr release the OpenSSL digest context when a Sha256 goes out of scope.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Incremental SHA-256: the constructor starts the digest, Update may be called any number of
// times, and Hex finalizes it, so Hex belongs after the last Update and is called once. The
// streamed echo feeds each body chunk to Update and calls Hex once reading ends.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string Hex() {
    // EVP_MAX_MD_SIZE fits any digest; len receives the real size, 32 bytes for SHA-256, so only
    // the written bytes are turned into hex.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return HexLower(md, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// Reads an optional signed integer query parameter. It gives nullopt when the parameter is absent
// or empty, when it is longer than 18 characters, or when anything other than digits follows an
// optional leading '-'. Eighteen characters keep the accumulated value below the int64 limit, so
// the loop cannot overflow. Example: "-250" gives -250, while "+5" and "1e3" give nullopt.
std::optional<std::int64_t> IntParam(const httplib::Request& req, const std::string& name) {
  if (!req.has_param(name)) return std::nullopt;
  std::string v = req.get_param_value(name);
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  bool neg = v[0] == '-';
  for (size_t i = neg ? 1 : 0; i < v.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return std::nullopt;
    n = n * 10 + (v[i] - '0');
  }
  return neg ? -n : n;
}

// Lowercases ASCII letters so header names become case-insensitive keys in the echo; the unsigned
// char parameter keeps tolower defined for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Returns the raw query after the first '?' of the target, still percent-encoded, or empty when
// there is none, so the echo shows the query as sent.
std::string QueryOf(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

// Replies 200 with a JSON description of the request: method, path, raw query, headers, and the
// body length and SHA-256 that the caller measured. Headers are grouped by lowercased name, each
// mapping to an array of values in arrival order, so "Accept" and "accept" sent together show up
// as one key with two values.
void Echo(const httplib::Request& req, httplib::Response& res, std::int64_t len, const std::string& sha) {
  json::object headers;
  for (const auto& [k, v] : req.headers) {
    // These names are connection details that the server library files among the request headers;
    // they change per connection, so dropping them keeps echoes comparable.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    auto& slot = headers[Lower(k)];
    // The first time a name appears, operator[] has made a null slot, which is turned into an
    // array here.
    if (!slot.is_array()) slot = json::array{};
    slot.as_array().push_back(json::string(v));
  }
  FakeService::ReplyJSON(res, 200,
                         json::object{{"method", req.method},
                                      {"path", req.path},
                                      {"query", QueryOf(req)},
                                      {"headers", std::move(headers)},
                                      {"body_len", len},
                                      {"body_sha256", sha}});
}

// Byte i of every generated test body is i mod 251, taken from the absolute offset, so any range
// or chunk can be checked on its own; offset 300 holds 49.
char PatternByte(std::int64_t i) { return static_cast<char>(i % 251); }

// Registers the transport test routes; the handlers capture svc by reference, so the service must
// outlive its server.
void RegisterTransportTests(FakeService& svc) {
  // The echo takes faults too (route "test.echo"), after reading the body, so the fault path
  // can be tried over any transport.
  auto echoStream = [&svc](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    // Body-carrying methods hash the body as it streams in without keeping it, so large uploads
    // are measured without holding them in memory.
    Sha256 sha;
    std::int64_t len = 0;
    reader([&](const char* data, size_t n) {
      sha.Update(data, n);
      len += static_cast<std::int64_t>(n);
      return true;
    });
    // When ApplyFault reports a fault, the response it prepared is left as is.
    if (svc.ApplyFault(kEchoRoute, req, res)) return;
    Echo(req, res, len, sha.Hex());
  };
  auto echoPlain = [&svc](const httplib::Request& req, httplib::Response& res) {
    // For these methods the library has already buffered any body in req.body, so the fault can be
    // checked before hashing.
    if (svc.ApplyFault(kEchoRoute, req, res)) return;
    Sha256 sha;
    sha.Update(req.body.data(), req.body.size());
    Echo(req, res, static_cast<std::int64_t>(req.body.size()), sha.Hex());
  };
  // Methods that normally carry a body go to the streaming handler; GET, HEAD and OPTIONS use the
  // buffered one.
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) svc.HandleStream(m, "/_test/echo", echoStream);
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) svc.Handle(m, "/_test/echo", echoPlain);

  svc.Get("/_test/bytes", [](const httplib::Request& req, httplib::Response& res) {
    auto n = IntParam(req, "n");
    // n must be a non-negative count; n=0 with no range gives an empty 200 body.
    if (!n || *n < 0) return FakeService::ReplyError(res, 400, "bad_request", "n must be a count of bytes");
    std::int64_t first = 0, last = *n - 1;
    res.set_header("Accept-Ranges", "bytes");
    auto range = FakeService::ParseRange(req, *n);
    if (!range) {
      FakeService::SetStatus(res, 416);
      res.set_header("Content-Range", "bytes */" + std::to_string(*n));
      return;
    }
    if (*range) {
      std::tie(first, last) = **range;
      FakeService::SetStatus(res, 206);
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(*n));
    } else {
      FakeService::SetStatus(res, 200);
    }
    // With n=0 and no range, last is -1, so length is 0 and the branch below skips the provider.
    // Example: n=1000 with range 10-19 gives length 10.
    auto length = static_cast<size_t>(last - first + 1);
    if (length == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    res.set_content_provider(length, "application/octet-stream",
                             [first](size_t offset, size_t len, httplib::DataSink& sink) {
                               // offset counts from the start of the served range, so first is
                               // added back to get the absolute index for the pattern. Each call
                               // writes at most 64 KiB, and the library calls again for the rest.
                               std::string chunk(std::min<size_t>(len, 64 * 1024), '\0');
                               for (size_t i = 0; i < chunk.size(); ++i) {
                                 chunk[i] = PatternByte(first + static_cast<std::int64_t>(offset + i));
                               }
                               return sink.write(chunk.data(), chunk.size());
                             });
  });

  // Delays the whole response, headers included, by ms milliseconds; a missing or negative ms
  // means no delay. The 503 goes out when the sleep is cut short because the service is stopping.
  svc.Get("/_test/slow-headers", [&svc](const httplib::Request& req, httplib::Response& res) {
    auto ms = IntParam(req, "ms").value_or(0);
    if (!svc.SleepUnlessStopping(std::chrono::milliseconds(std::max<std::int64_t>(0, ms)))) {
      return FakeService::ReplyError(res, 503, "stopping", "fake service is stopping");
    }
    FakeService::SetStatus(res, 200);
    res.set_content("ok", "text/plain");
  });

  // Sends n pattern bytes and pauses ms before every piece after the first, so the headers and
  // first piece arrive at once. With n=40000 the provider writes at most 16 KiB per call, so it
  // needs at least three calls and two pauses.
  svc.Get("/_test/slow-body", [&svc](const httplib::Request& req, httplib::Response& res) {
    auto n = IntParam(req, "n").value_or(0);
    auto ms = std::chrono::milliseconds(std::max<std::int64_t>(0, IntParam(req, "ms").value_or(0)));
    FakeService::SetStatus(res, 200);
    if (n <= 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    res.set_content_provider(static_cast<size_t>(n), "application/octet-stream",
                             [&svc, ms](size_t offset, size_t len, httplib::DataSink& sink) {
                               // Returning false ends the body early when the service stops during
                               // a pause.
                               if (offset > 0 && !svc.SleepUnlessStopping(ms)) return false;
                               std::string chunk(std::min(len, kSlowPiece), '\0');
                               for (size_t i = 0; i < chunk.size(); ++i) {
                                 chunk[i] = PatternByte(static_cast<std::int64_t>(offset + i));
                               }
                               return sink.write(chunk.data(), chunk.size());
                             });
  });

  // Replies with any code from 100 to 999 and the optional "reason" parameter as the phrase, so
  // clients can be tested on unusual statuses.
  svc.Get("/_test/status", [](const httplib::Request& req, httplib::Response& res) {
    auto code = IntParam(req, "code");
    if (!code || *code < 100 || *code > 999) {
      return FakeService::ReplyError(res, 400, "bad_request", "code must be a status code");
    }
    FakeService::SetStatus(res, static_cast<int>(*code), req.get_param_value("reason"));
    res.set_content("status " + std::to_string(*code), "text/plain");
  });

  // Sets the given code, 302 when missing, and a Location copied from the "to" parameter, with no
  // body.
  svc.Get("/_test/redirect", [](const httplib::Request& req, httplib::Response& res) {
    auto code = IntParam(req, "code").value_or(302);
    FakeService::SetStatus(res, static_cast<int>(code));
    res.set_header("Location", req.get_param_value("to"));
  });
}

// ---- control API ----------------------------------------------------------------------------

std::optional<json::value> ParseAny(const std::string& body, httplib::Response& res) {
  // Parses the body as a JSON value of any type. On failure it has already written a 400 with the
  // parser's message, so the caller only returns.
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) {
    FakeService::ReplyError(res, 400, "bad_request", "invalid JSON body: " + ec.message());
    return std::nullopt;
  }
  return v;
}

// Not found gives 404, already existing gives 409, and any other model error gives 400; the exists
// check runs second, so it decides when both match.
void ReplyModelError(httplib::Response& res, const base::Error& err) {
  int status = 400;
  if (base::Is(err, ErrNotFound())) status = 404;
  if (base::Is(err, ErrExists())) status = 409;
  FakeService::ReplyError(res, status, "model", err.Text());
}

// Registers the control API; every handler reads or changes the shared model only inside
// WithState.
void RegisterControl(FakeService& svc) {
  svc.Post("/_fake/reset", [&svc](const httplib::Request&, httplib::Response& res) {
    svc.Reset();
    FakeService::ReplyJSON(res, 200, json::object{{"ok", true}});
  });

  // {"route": "...", ...fault}; {"route": "...", "clear": true}; {"clear_all": true}.
  svc.Post("/_fake/fault", [&svc](const httplib::Request& req, httplib::Response& res) {
    // The checks run in a fixed order. clear_all overrides everything else. Next a non-empty route
    // is required, and clear removes only that route's fault. Only otherwise is the whole body
    // parsed as a fault and stored under the route.
    auto body = FakeService::ParseJSONBody(req, res);
    if (!body) return;
    if (const auto* all = body->if_contains("clear_all"); all && all->is_bool() && all->as_bool()) {
      svc.ClearFaults();
      return FakeService::ReplyJSON(res, 200, json::object{{"ok", true}});
    }
    const auto* route = body->if_contains("route");
    if (!route || !route->is_string() || route->as_string().empty()) {
      return FakeService::ReplyError(res, 400, "bad_request", "fault needs a route");
    }
    std::string name(route->as_string());
    if (const auto* clear = body->if_contains("clear"); clear && clear->is_bool() && clear->as_bool()) {
      svc.ClearFault(name);
      return FakeService::ReplyJSON(res, 200, json::object{{"ok", true}});
    }
    // FaultFromJSON reads the same object, so the route key sits beside the fault's own fields.
    auto fault = FaultFromJSON(*body);
    if (!fault) return FakeService::ReplyError(res, 400, "bad_request", fault.error().Text());
    svc.SetFault(name, *fault);
    FakeService::ReplyJSON(res, 200, json::object{{"ok", true}});
  });

  // The regex capture is the path below /_fake/files/, and "/" is prepended to make a tree path.
  // An mtime query that is present must parse, or the reply is 400.
  svc.Put("/_fake/files/(.+)", [&svc](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::int64_t> mtime = IntParam(req, "mtime");
    if (req.has_param("mtime") && !mtime) return FakeService::ReplyError(res, 400, "bad_request", "bad mtime");
    std::string path = "/" + std::string(req.matches[1]);
    // The entry is copied into a TreeEntry inside WithState, so nothing refers into the model
    // after its lock is released.
    auto entry = svc.WithState([&](Model& m) -> base::Result<TreeEntry> {
      auto e = m.AddFile(path, req.body, mtime);
      if (!e) return std::unexpected(e.error());
      const Entry& x = **e;
      return TreeEntry{x.id, x.path, x.isDir, x.size, x.sha256, x.mtime, x.metadataEtag, x.version};
    });
    if (!entry) return ReplyModelError(res, entry.error());
    FakeService::ReplyJSON(res, 200, TreeEntryToJSON(*entry));
  });

  svc.Put("/_fake/folders/(.+)", [&svc](const httplib::Request& req, httplib::Response& res) {
    std::string path = "/" + std::string(req.matches[1]);
    auto entry = svc.WithState([&](Model& m) -> base::Result<TreeEntry> {
      // Here an mtime that does not parse is passed on as nullopt instead of being refused.
      auto e = m.AddFolder(path, IntParam(req, "mtime"));
      if (!e) return std::unexpected(e.error());
      const Entry& x = **e;
      return TreeEntry{x.id, x.path, x.isDir, x.size, x.sha256, x.mtime, x.metadataEtag, x.version};
    });
    if (!entry) return ReplyModelError(res, entry.error());
    FakeService::ReplyJSON(res, 200, TreeEntryToJSON(*entry));
  });

  svc.Get("/_fake/files/(.+)", [&svc](const httplib::Request& req, httplib::Response& res) {
    std::string path = "/" + std::string(req.matches[1]);
    // File content is copied out under the state lock; folders and missing paths both answer 404.
    auto content = svc.WithState([&](Model& m) -> std::optional<std::string> {
      const Entry* e = m.FindByPath(path);
      if (!e || e->isDir) return std::nullopt;
      return e->content;
    });
    if (!content) return FakeService::ReplyError(res, 404, "not_found", "no file " + path);
    FakeService::SetStatus(res, 200);
    res.set_content(*content, "application/octet-stream");
  });

  svc.Delete("/_fake/files/(.+)", [&svc](const httplib::Request& req, httplib::Response& res) {
    std::string path = "/" + std::string(req.matches[1]);
    // Removal errors go through ReplyModelError, so a missing path answers 404 and success answers
    // 204 with no body.
    auto st = svc.WithState([&](Model& m) { return m.RemoveEntry(path); });
    if (!st) return ReplyModelError(res, st.error());
    FakeService::SetStatus(res, 204);
  });

  svc.Get("/_fake/tree", [&svc](const httplib::Request&, httplib::Response& res) {
    json::array out;
    // Tree() runs inside WithState, and only the copy it returns is turned into JSON.
    for (const auto& e : svc.WithState([](Model& m) { return m.Tree(); })) out.push_back(TreeEntryToJSON(e));
    FakeService::ReplyJSON(res, 200, out);
  });

  svc.Get("/_fake/manifest", [&svc](const httplib::Request&, httplib::Response& res) {
    // Version, tag and sync token are read in one WithState call, so they describe the same state.
    auto v = svc.WithState([](Model& m) {
      return json::object{{"version", m.version}, {"tag", m.ManifestTag()}, {"sync_token", m.SyncToken()}};
    });
    FakeService::ReplyJSON(res, 200, v);
  });

  // Body optional: {"deny": true} denies instead.
  svc.Post("/_fake/approve", [&svc](const httplib::Request& req, httplib::Response& res) {
    // Without a body, every pending item is approved. A body must parse as JSON, and only a
    // boolean "deny" changes the choice. The reply key is "approved" or "denied", holding the
    // count that ApprovePending returned.
    bool deny = false;
    if (!req.body.empty()) {
      auto body = FakeService::ParseJSONBody(req, res);
      if (!body) return;
      if (const auto* d = body->if_contains("deny"); d && d->is_bool()) deny = d->as_bool();
    }
    int n = svc.WithState([&](Model& m) { return m.ApprovePending(!deny); });
    FakeService::ReplyJSON(res, 200, json::object{{deny ? "denied" : "approved", n}});
  });

  svc.Post("/_fake/settings", [&svc](const httplib::Request& req, httplib::Response& res) {
    // ParseAny leaves judging the value's shape to SettingsFromJSON.
    auto v = ParseAny(req.body, res);
    if (!v) return;
    auto s = SettingsFromJSON(*v);
    if (!s) return FakeService::ReplyError(res, 400, "bad_request", s.error().Text());
    svc.ApplySettings(*s);
    FakeService::ReplyJSON(res, 200, json::object{{"ok", true}});
  });

  svc.Get("/_fake/requests", [&svc](const httplib::Request&, httplib::Response& res) {
    // The control API's own requests are left out of the copy it reports.
    json::array out;
    for (const auto& r : svc.Requests()) {
      // rfind with position 0 is a prefix test: it is true only when the path starts with
      // "/_fake/".
      if (r.path.rfind("/_fake/", 0) != 0) out.push_back(RequestToJSON(r));
    }
    FakeService::ReplyJSON(res, 200, out);
  });

  svc.Delete("/_fake/requests", [&svc](const httplib::Request&, httplib::Response& res) {
    svc.ClearRequests();
    FakeService::SetStatus(res, 204);
  });

  svc.Post("/_fake/config", [&svc](const httplib::Request& req, httplib::Response& res) {
    auto v = ParseAny(req.body, res);
    if (!v) return;
    // Replaces the stored config with whatever JSON was sent; multipart init reads
    // direct_upload.part_size from it.
    svc.WithState([&](Model& m) { m.config = std::move(*v); });
    FakeService::ReplyJSON(res, 200, json::object{{"ok", true}});
  });
}

}  // namespace

// Entry point that registers both route groups on the service.
void RegisterTestEndpoints(FakeService& svc) {
  RegisterTransportTests(svc);
  RegisterControl(svc);
}

}  // namespace brindlecove::fakeservice
