// A scripted in-memory transport for unit tests: replies come from a handler function or from a
// queue of canned replies, and every request is recorded with its full body.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/http.hpp"

namespace brindlecove::platform {

struct RecordedRequest {
  std::string method;
  std::string url;
  Headers headers;
  bool hasBody = false;
  std::string body;  // everything read from the BodySource
  std::optional<std::int64_t> contentLength;  // as declared (request or body length)
};

struct FakeReply {
  int statusCode = 200;
  std::string reason;  // "" gives StatusText(statusCode)
  Headers headers;
  std::string body;
  // When set, the body is produced by this callback instead of body (0 ends it); it may block
  // until the context given to the handler ends.
  std::function<Result<size_t>(char*, size_t)> bodyReader;
  // Fails the body read with this error after body was delivered (a connection cut short).
  std::optional<Error> bodyError;
  // Content-Length of the reply; by default body.size() (or -1 with a bodyReader).
  std::optional<std::int64_t> contentLength;

  static FakeReply Text(int code, std::string body);
  static FakeReply Json(int code, std::string body);  // with Content-Type application/json
};

class FakeTransport : public Transport {
 public:
  using Handler = std::function<Result<FakeReply>(const RecordedRequest&)>;
  using ContextHandler = std::function<Result<FakeReply>(const Context&, const RecordedRequest&)>;

  FakeTransport() = default;
  explicit FakeTransport(Handler h) { SetHandler(std::move(h)); }

  // The handler answers every request for which no queued reply is left.
  void SetHandler(Handler h);
  void SetContextHandler(ContextHandler h);
  // Queued replies are used first, in order.
  void Enqueue(FakeReply r);
  void EnqueueError(Error e);

  std::vector<RecordedRequest> Requests() const;
  RecordedRequest LastRequest() const;  // empty when there was none
  size_t RequestCount() const;
  void ClearRequests();

  // Records the request (reading its whole body; a body shorter than its declared length fails
  // as a real transport would), then answers it. A done context fails before the handler runs.
  Result<Response> RoundTrip(const Context& ctx, Request& req) override;

 private:
  mutable std::mutex mu_;
  ContextHandler handler_;
  std::deque<Result<FakeReply>> queue_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace brindlecove::platform
