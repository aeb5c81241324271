// The HTTP transport: one interface with a libcurl backend (Linux), a WinHTTP backend (Windows)
// and a scripted fake for unit tests. Transports never follow redirects on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace brindlecove::platform {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// Case-insensitive, multi-valued header list that keeps the order headers were added in.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every value of name with one value.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // First value, or "" when absent (as Go's Header.Get).
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A request body that is read in pieces and can be rewound so a request can be sent again
// (after a refreshed token, or on a retry).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes; 0 means the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Starts again from the first byte.
  virtual Status Rewind() = 0;
  // The total length when known.
  virtual std::optional<std::int64_t> Length() const = 0;
};

std::shared_ptr<BodySource> BodyFromString(std::string data);
// A slice of a file: length < 0 means to the end of the file.
Result<std::shared_ptr<BodySource>> BodyFromFile(const std::string& path, std::int64_t offset = 0,
                                                 std::int64_t length = -1);
// A body produced by a callback (rewind calls reset). Length may be unknown (chunked).
std::shared_ptr<BodySource> BodyFromReader(std::function<Result<size_t>(char*, size_t)> read,
                                           std::function<Status()> reset,
                                           std::optional<std::int64_t> length);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::shared_ptr<BodySource> body;  // nullptr: no body
  // Declared length; when unset the body's Length() is used, else the body is sent chunked.
  // A body that ends before its declared length fails the request instead of hanging.
  std::optional<std::int64_t> contentLength;
};

// A streamed reply body. Destroying it aborts a transfer that is still running.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Reads up to n bytes; 0 means the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Response {
  int statusCode = 0;
  // "200 OK": the code and the reason phrase; a standard phrase is supplied when the reply has none.
  std::string status;
  std::string proto;  // "HTTP/1.1"
  Headers headers;
  std::int64_t contentLength = -1;  // -1 when unknown
  std::unique_ptr<ResponseBody> body;  // never null after a successful RoundTrip
  // Keeps alive whatever the body needs (a client's time-out context, for example).
  std::shared_ptr<void> keepAlive;
};

// Reads the whole body, or at most limit bytes when limit >= 0 (then *truncated says whether
// more was left).
Result<std::string> ReadBody(Response& resp, std::int64_t limit = -1, bool* truncated = nullptr);
// Reads and drops the rest of the body so the connection can be reused. Stops after 256 KiB: a
// longer rest is cheaper to drop with its connection when the body is destroyed.
void DrainBody(Response& resp);

// The standard reason phrase for a status code ("Not Found"), or "" for unknown codes.
std::string_view StatusText(int code);

struct TransportOptions {
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds keepAlive{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  std::chrono::milliseconds responseHeaderTimeout{0};  // 0: none
  std::chrono::milliseconds idleConnTimeout{90000};
  std::chrono::milliseconds expectContinueTimeout{1000};
  bool proxyFromEnvironment = true;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and returns once the reply headers arrived. Cancelling ctx aborts the
  // transfer, also while the body is being read.
  virtual Result<Response> RoundTrip(const Context& ctx, Request& req) = 0;
};

// The platform's default transport (curl on Linux, WinHTTP on Windows).
std::shared_ptr<Transport> NewDefaultTransport(const TransportOptions& opts = {});
// The transfer transport: connect 30 s (keep-alive 30 s), TLS handshake 30 s, reply headers 300 s,
// idle 90 s, expect-continue 10 s.
TransportOptions TransferTransportOptions();
std::shared_ptr<Transport> NewTransferTransport();

// A client: a transport and an optional overall time-out that covers reading the body too.
class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(std::shared_ptr<Transport> t, std::chrono::milliseconds timeout = std::chrono::milliseconds{0})
      : transport_(std::move(t)), timeout_(timeout) {}
  Result<Response> Do(const Context& ctx, Request& req) const;
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_{0};
};

// When a redirect is followed by our own code: true when scheme, host and port are the same, so
// that Authorization may be sent again.
bool SameOrigin(std::string_view a, std::string_view b);

// Sends req with client and follows up to maxRedirects redirects (301, 302, 303, 307, 308) in our
// own code: 307/308 resend the method and the rewound body; 301/302/303 become GET without a body
// (HEAD stays HEAD), as Go does. Authorization (and Cookie) are dropped once scheme, host or port
// change. More redirects than maxRedirects fail with "stopped after N redirects". The final
// reply is returned as it is (a 3xx without Location too).
Result<Response> DoFollowingRedirects(const HttpClient& client, const Context& ctx, Request& req,
                                      int maxRedirects = 10);

// A transport error's kind, for callers that must tell a time-out from other failures:
// base::Is(err, ErrTimeout()) for connect, reply-header and TLS time-outs ("timeout").
const Error& ErrTimeout();

}  // namespace brindlecove::platform
