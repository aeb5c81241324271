/*
 * Implements the scripted test transport. RoundTrip first checks the context, then reads the whole
 * request body into a RecordedRequest and stores it under the lock. It then takes the oldest
 * queued reply or, when the queue is empty, calls the handler. The reply becomes a Response whose
 * FakeBody serves either the canned string or the reply's callback, checking the context before
 * each read. The handler, the queue and the recorded requests are all guarded by one mutex.
 */
#include "internal/platform/http_fake.hpp"

namespace brindlecove::platform {

FakeReply FakeReply::Text(int code, std::string body) {
  FakeReply r;
  r.statusCode = code;
  r.body = std::move(body);
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

FakeReply FakeReply::Json(int code, std::string body) {
  FakeReply r;
  r.statusCode = code;
  r.body = std::move(body);
  r.headers.Set("Content-Type", "application/json");
  return r;
}

// A null handler clears any handler, including one set by SetContextHandler; any other handler is
// wrapped so that it ignores the context.
void FakeTransport::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  if (!h) {
    handler_ = nullptr;
    return;
  }
  handler_ = [h = std::move(h)](const Context&, const RecordedRequest& r) { return h(r); };
}

void FakeTransport::SetContextHandler(ContextHandler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void FakeTransport::Enqueue(FakeReply r) {
  std::lock_guard lock(mu_);
  queue_.emplace_back(std::move(r));
}

void FakeTransport::EnqueueError(Error e) {
  std::lock_guard lock(mu_);
  // The RoundTrip that takes this entry fails with the error, after the request has been recorded.
  queue_.emplace_back(base::Fail(std::move(e)));
}

std::vector<RecordedRequest> FakeTransport::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest FakeTransport::LastRequest() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

size_t FakeTransport::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeTransport::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

namespace {

class FakeBody : public ResponseBody {
 public:
  FakeBody(Context ctx, FakeReply r) : ctx_(std::move(ctx)), reply_(std::move(r)) {}
  // Example: body "abc" with bodyError set: reads of 2 bytes give 2, then 1, then the error.
  // Without bodyError, the third read gives 0.
  Result<size_t> Read(char* buf, size_t n) override {
    if (auto s = ctx_.Check(); !s) return base::Fail(s.error());
    if (reply_.bodyReader) {
      auto r = reply_.bodyReader(buf, n);
      // When the callback ends the body with 0, bodyError is returned instead, if one is set.
      if (r && *r == 0 && reply_.bodyError) return base::Fail(*reply_.bodyError);
      return r;
    }
    size_t k = std::min(n, reply_.body.size() - pos_);
    if (k == 0 && reply_.bodyError) return base::Fail(*reply_.bodyError);
    std::copy_n(reply_.body.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  Context ctx_;
  FakeReply reply_;
  size_t pos_ = 0;
};

// Reads the body to its end in 16 KiB pieces; a body shorter or longer than its declared length
// fails.
Result<RecordedRequest> Record(Request& req) {
  RecordedRequest rec;
  rec.method = req.method.empty() ? "GET" : req.method;
  rec.url = req.url;
  rec.headers = req.headers;
  if (!req.body) return rec;
  rec.hasBody = true;
  rec.contentLength = req.contentLength ? req.contentLength : req.body->Length();
  char buf[16 * 1024];
  for (;;) {
    auto r = req.body->Read(buf, sizeof buf);
    if (!r) return base::Fail(base::Errorf("read request body: %w", r.error()));
    if (*r == 0) break;
    rec.body.append(buf, *r);
  }
  if (rec.contentLength && static_cast<std::int64_t>(rec.body.size()) != *rec.contentLength)
    return base::Fail(base::Sprintf("request body length %d does not match the declared %d", rec.body.size(),
                                    *rec.contentLength));
  return rec;
}

}  // namespace

Result<Response> FakeTransport::RoundTrip(const Context& ctx, Request& req) {
  if (auto s = ctx.Check(); !s) return base::Fail(s.error());
  auto rec = Record(req);
  {
    std::lock_guard lock(mu_);
    // A request whose body could not be read is not recorded.
    if (rec) requests_.push_back(*rec);
  }
  if (!rec) return base::Fail(rec.error());

  Result<FakeReply> reply = base::Fail("unset");
  ContextHandler handler;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    } else if (handler_) {
      // Copied so that the handler runs outside the lock.
      handler = handler_;
    } else {
      return base::Fail(base::Sprintf("fake transport: no reply scripted for %s %s", rec->method, rec->url));
    }
  }
  // The handler runs without the lock, so it may block or look at the recorded requests.
  if (handler) reply = handler(ctx, *rec);
  if (!reply) return base::Fail(reply.error());

  Response resp;
  resp.statusCode = reply->statusCode;
  std::string reason = reply->reason.empty() ? std::string(StatusText(reply->statusCode)) : reply->reason;
  resp.status = base::Sprintf("%d %s", reply->statusCode, reason);
  resp.proto = "HTTP/1.1";
  resp.headers = reply->headers;
  // Computed before a HEAD reply's body is dropped, so a HEAD reply still reports the length of
  // the scripted body.
  if (reply->contentLength) resp.contentLength = *reply->contentLength;
  else resp.contentLength = reply->bodyReader ? -1 : static_cast<std::int64_t>(reply->body.size());
  if (rec->method == "HEAD") {
    reply->body.clear();
    reply->bodyReader = nullptr;
  }
  // A Content-Length header is added only when none was scripted and the length is known.
  if (!resp.headers.Has("Content-Length") && resp.contentLength >= 0)
    resp.headers.Set("Content-Length", std::to_string(resp.contentLength));
  resp.body = std::make_unique<FakeBody>(ctx, std::move(*reply));
  return resp;
}

}  // namespace brindlecove::platform
