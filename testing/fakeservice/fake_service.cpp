#include "testing/fakeservice/fake_service.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <exception>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/fakeservice/endpoints.hpp"

namespace brindlecove::fakeservice {

namespace json = boost::json;

// One registered route: the method is compared exactly, the regex must match the whole routed
// path, and only one of handler or stream is set (Handle sets handler, HandleStream sets stream).
struct FakeService::Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  StreamHandler stream;
};

// A fault plus its counters; ApplyFault compares seen with fault.after and hits with fault.times.
struct FakeService::FaultSlot {
  Fault fault;
  int seen = 0;  // matching requests so far
  int hits = 0;  // requests the fault was applied to
};

namespace {

// The reason phrase for the reply being written on this thread. cpp-httplib writes its own
// phrase for a status (and a wrong one for codes it does not know); the service needs exact
// phrases, which its socket stream puts into the status line.
thread_local std::optional<std::string> tlReplyReason;

// A buffered stream over one accepted socket that swaps the status line's reason phrase.
class ReasonStream : public httplib::Stream {
 public:
  // stopping_ is a reference to the service's flag, which lets waits on an idle client end early.
  ReasonStream(int sock, const std::atomic<bool>& stopping) : sock_(sock), stopping_(stopping) {}

  // Bytes still in the buffer count as readable without polling the socket.
  bool is_readable() const override { return pos_ < len_ || Wait(POLLIN, kReadTimeout); }
  bool is_writable() const override { return Wait(POLLOUT, kWriteTimeout); }

  // Refills the 16 KiB buffer only once it is empty, and a read of at least the buffer's size goes
  // straight to recv. Example: 300 buffered bytes and size 100 returns 100 and leaves 200 for the
  // next call.
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!Wait(POLLIN, kReadTimeout)) return -1;
      if (size >= sizeof(buf_)) return Recv(ptr, size);
      ssize_t n = Recv(buf_, sizeof(buf_));
      // Zero (peer closed) or an error is passed through with the buffer left empty.
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // The status line is the first write that starts with "HTTP/1.1 " and has at least 12 bytes,
  // enough for the version and a three-digit code. Those 12 bytes are kept, the phrase is
  // appended, and everything from the first CRLF on follows. Example: "HTTP/1.1 404 Not
  // Found\r\n..." with the phrase "Gone" becomes "HTTP/1.1 404 Gone\r\n...".
  ssize_t write(const char* ptr, size_t size) override {
    std::string_view data(ptr, size);
    if (tlReplyReason && data.starts_with("HTTP/1.1 ") && data.size() >= 12) {
      auto eol = data.find("\r\n");
      if (eol != std::string_view::npos) {
        std::string line = std::string(data.substr(0, 12)) + " " + *tlReplyReason;
        // Cleared after one use, so a later body write that happens to begin with "HTTP/1.1 " is
        // sent as it is.
        tlReplyReason.reset();
        std::string out = line + std::string(data.substr(eol));
        // Reports the caller's size, not the rewritten length, so the caller sees its whole buffer
        // as accepted.
        return SendAll(out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
      }
    }
    // Any other write is a single send that may be partial; the return value tells the caller how
    // much was taken.
    if (!is_writable()) return -1;
    ssize_t w;
    do {
      w = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    return w;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Addr(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Addr(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr int kReadTimeout = 5000, kWriteTimeout = 5000;  // ms

  // Polls in 20 ms steps until timeoutMs. Read waits give up as soon as the service is stopping,
  // while write waits do not, so replies still go out. Returns true once poll reports any event,
  // and false on a timeout or a poll error.
  bool Wait(short events, int timeoutMs) const {
    pollfd p{sock_, events, 0};
    // Short steps so a stopping service is not held up by a quiet client; replies still go out.
    for (int waited = 0; waited < timeoutMs && (events == POLLOUT || !stopping_.load()); waited += 20) {
      int r = ::poll(&p, 1, 20);
      if (r != 0) return r > 0;
    }
    return false;
  }

  // Retries only when a signal interrupts the call; every other result is returned unchanged.
  ssize_t Recv(char* p, size_t n) {
    ssize_t r;
    do {
      r = ::recv(sock_, p, n, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  // Sends until every byte has gone out, waiting for writability before each attempt; an error or
  // a zero-byte send fails the whole write.
  bool SendAll(const char* p, size_t n) {
    while (n > 0) {
      if (!is_writable()) return false;
      ssize_t w = ::send(sock_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Handles IPv4 only; when the call fails or the family differs, ip and port are left as they
  // were.
  void Addr(bool peer, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int r = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len)
                 : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r != 0 || ss.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    ip = buf;
    port = ntohs(in->sin_port);
  }

  int sock_;
  const std::atomic<bool>& stopping_;
  char buf_[16 * 1024];
  // Unread buffered bytes lie in buf_[pos_, len_).
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

// cpp-httplib's server with its per-connection loop replaced, to send exact reason phrases
// and to let go of idle keep-alive connections as soon as the service stops.
class ReasonServer : public httplib::Server {
 public:
  explicit ReasonServer(const std::atomic<bool>& stopping) : stopping_(stopping) {}

 private:
  // One ReasonStream serves the whole connection, so bytes it has already buffered carry over to
  // the next pipelined request. At most keep_alive_max_count_ requests are served, and the last
  // one is told to close (count == 1). The stream goes out of scope before the socket is shut down
  // and closed.
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    {
      ReasonStream strm(sock, stopping_);
      for (size_t count = keep_alive_max_count_; count > 0; --count) {
        if (svr_sock_ == INVALID_SOCKET || stopping_.load()) break;
        if (!WaitForRequest(sock)) break;
        bool closed = false;
        // Drops any phrase a previous request left unwritten, so it cannot end up on this reply.
        tlReplyReason.reset();
        ok = process_request(strm, count == 1, closed, nullptr);
        if (!ok || closed) break;
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Waits for the next request on an idle keep-alive connection in 20 ms steps, for at most
  // keep_alive_timeout_sec_, and stops at once when the service is stopping.
  bool WaitForRequest(int sock) const {
    pollfd p{sock, POLLIN, 0};
    for (int waited = 0; waited < keep_alive_timeout_sec_ * 1000 && !stopping_.load(); waited += 20) {
      int r = ::poll(&p, 1, 20);
      if (r != 0) return r > 0;
    }
    return false;
  }

  const std::atomic<bool>& stopping_;
};

namespace {

// The body fault ApplyFault arranged for the request being handled on this thread.
thread_local std::optional<Fault>* tlPendingBodyFault = nullptr;

// Headers cpp-httplib adds to a request itself.
bool IsSyntheticHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Returns the raw text after the first '?', undecoded, or "" when the target has no query.
std::string QueryOf(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

// Grows the body to at least target bytes. Example: "{}" with a target of 20 has no members, so
// the tail is a lone quote, and the padding is 20 - 2 - 12 - 1 = 5 x's, giving
// {"_padding":"xxxxx"}, exactly 20 bytes. When the head and tail alone already exceed the room
// left, pad clamps to 0 and the result ends up longer than target.
void PadBody(std::string& body, std::int64_t target) {
  auto size = static_cast<std::int64_t>(body.size());
  if (size >= target) return;
  if (!body.empty() && body.front() == '{') {
    // A leading member pushes the real ones past a reader's size limit while the body stays
    // one JSON object.
    bool empty = body.find_first_not_of(" \t\r\n", 1) == body.find('}', 1);
    std::string head = "\"_padding\":\"";
    std::string tail = empty ? "\"" : "\",";
    std::int64_t pad = std::max<std::int64_t>(0, target - size - static_cast<std::int64_t>(head.size() + tail.size()));
    body.insert(1, head + std::string(static_cast<size_t>(pad), 'x') + tail);
    return;
  }
  // A body that is not a JSON object gets trailing spaces.
  body.append(static_cast<size_t>(target - size), ' ');
}

// Truncation of a streamed reply of known length: the provider is clipped at cut bytes, and
// either the announced length shrinks to match or the connection drops at the cut.
void ClipProvider(httplib::Response& res, size_t cut, bool cutConnection) {
  // A cut at or beyond the announced length changes nothing.
  if (cut >= res.content_length_) return;
  if (!cutConnection) res.content_length_ = cut;
  auto inner = std::move(res.content_provider_);
  // The wrapper stops at offset cut, caps the requested length at cut - offset, and trims any
  // write that would cross the cut. The clip sink captures pos and sink by reference, so the inner
  // provider may use it only during this call.
  res.content_provider_ = [inner, cut](size_t offset, size_t length, httplib::DataSink& sink) {
    if (offset >= cut) return false;
    httplib::DataSink clip;
    size_t pos = offset;
    clip.write = [&](const char* data, size_t n) {
      if (pos >= cut) return false;
      size_t k = std::min(n, cut - pos);
      if (!sink.write(data, k)) return false;
      pos += k;
      return true;
    };
    clip.is_writable = [&] { return sink.is_writable(); };
    clip.done = [&] { sink.done(); };
    return inner(offset, std::min(length, cut - offset), clip);
  };
}

// For a streamed reply, only truncation of a fixed-length provider is applied; oversize is ignored
// and chunked providers are left alone. A plain body is padded first and then truncated, so a
// truncation cuts into the padded body.
void ApplyBodyFault(httplib::Response& res, const Fault& f) {
  if (res.content_provider_) {
    if (f.truncate >= 0 && !res.is_chunked_content_provider_) {
      ClipProvider(res, static_cast<size_t>(f.truncate), f.cutConnection);
    }
    return;
  }
  if (f.oversize > 0) PadBody(res.body, f.oversize);
  if (f.truncate < 0 || static_cast<size_t>(f.truncate) >= res.body.size()) return;
  auto cut = static_cast<size_t>(f.truncate);
  // Without cutConnection, the reply is simply shorter and complete.
  if (!f.cutConnection) {
    res.body.resize(cut);
    return;
  }
  // With cutConnection, the full size is still announced but only cut bytes are served. Example: a
  // 100-byte body with truncate 40 announces Content-Length 100, sends 40 bytes and then the
  // connection drops. The shared_ptr keeps the body alive for the provider.
  std::string type = res.get_header_value("Content-Type");
  auto full = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  res.set_content_provider(full->size(), type, [full, cut](size_t offset, size_t, httplib::DataSink& sink) {
    if (offset < cut) {
      sink.write(full->data() + offset, cut - offset);
      return true;
    }
    return false;  // closes the connection before the announced length
  });
}

}  // namespace

namespace {

// The phrase the status line gets: the handler's, else the standard one ("" when the code has
// none, rather than cpp-httplib's fallback).
void FinishReason(const httplib::Response& res) {
  // A status of -1 is one the handler never set, which cpp-httplib sends as 200, so the phrase for
  // 200 is chosen.
  int status = res.status == -1 ? 200 : res.status;
  tlReplyReason = res.reason.empty() ? std::string(ReasonPhrase(status)) : res.reason;
}

}  // namespace

// Resets the model with the configured autoApprove. The exception handler turns any throw into a
// JSON 500, and it sets the phrase itself because the throw skipped Dispatch's FinishReason.
FakeService::FakeService(ServiceOptions opts) : opts_(opts), server_(std::make_unique<ReasonServer>(stopping_)) {
  model_.Reset(opts_.autoApprove);
  // Idle keep-alive connections each hold a worker, so leave room for pooled clients.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    ReplyError(res, 500, "internal", "fake service handler failed: " + what);
    tlReplyReason = res.reason;
  });

  if (!opts_.quiet) {
    server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "fakeservice: %s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }

  // Dispatch changes ranges, body and matches on the request, hence the const_cast.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(const_cast<httplib::Request&>(req), res, nullptr);
  };
  auto withReader = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    Dispatch(const_cast<httplib::Request&>(req), res, &reader);
  };
  // The ".*" pattern sends every request to Dispatch; methods that can carry a body also get a
  // reader form, so stream handlers can read the body as it arrives.
  server_->Get(".*", plain);
  server_->Options(".*", plain);
  server_->Post(".*", plain);
  server_->Post(".*", withReader);
  server_->Put(".*", plain);
  server_->Put(".*", withReader);
  server_->Patch(".*", plain);
  server_->Patch(".*", withReader);
  server_->Delete(".*", plain);
  server_->Delete(".*", withReader);

  // Routes are kept in the order they are added, and Dispatch uses the first one whose pattern and
  // method both match.
  RegisterTestEndpoints(*this);
  RegisterAuthEndpoints(*this);
  RegisterFilesEndpoints(*this);
  RegisterTransferEndpoints(*this);
}

FakeService::~FakeService() { Stop(); }

// Port 0 binds any free port, and the chosen port is kept in port_. The listen loop runs on
// thread_, and the shared flag tells this thread when that loop has returned.
base::Status FakeService::Start() {
  if (thread_.joinable()) return base::Fail("fake service: already started");
  if (opts_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return base::Fail("fake service: cannot bind 127.0.0.1");
  } else {
    if (!server_->bind_to_port("127.0.0.1", opts_.port)) {
      return base::Fail("fake service: cannot bind 127.0.0.1:" + std::to_string(opts_.port));
    }
    port_ = opts_.port;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::jthread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  // Stop only takes effect once the loop runs; wait for it so Stop never misses it.
  while (!server_->is_running()) {
    // The loop returned before it was ever running, so the thread is joined and Start fails.
    if (*ended) {
      thread_.join();
      return base::Fail("fake service: the server loop ended at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return base::Ok();
}

// The flag is set under stopMu_ so a waiter in SleepUnlessStopping cannot check the predicate and
// miss the notify. Without a started thread, a call only sets the flag, which lets the destructor
// call it after Stop.
void FakeService::Stop() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeService::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns true when the whole duration elapsed, and false as soon as the service is stopping, at
// once if it already is.
bool FakeService::SleepUnlessStopping(std::chrono::milliseconds d) const {
  std::unique_lock lock(stopMu_);
  return !stopCv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

// The pattern is compiled here, so an invalid regex throws std::regex_error from this call.
void FakeService::Handle(std::string method, std::string pattern, Handler h) {
  routes_.push_back(std::make_shared<Route>(Route{std::move(method), std::regex(pattern), std::move(h), nullptr}));
}

void FakeService::HandleStream(std::string method, std::string pattern, StreamHandler h) {
  routes_.push_back(std::make_shared<Route>(Route{std::move(method), std::regex(pattern), nullptr, std::move(h)}));
}

void FakeService::Dispatch(httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader* reader) {
  // Handlers deal with Range themselves; cpp-httplib would slice their bodies again.
  req.ranges.clear();
  // With a path prefix set, "/prefix/api/..." is routed as "/api/..." (req.path keeps it all).
  std::string routed = req.path;
  {
    std::lock_guard lock(mu_);
    auto it = model_.options.find(kPathPrefixOption);
    if (it != model_.options.end()) {
      // Example with the prefix "/svc": "/svc/api/x" routes as "/api/x" and "/svc" as "/", while
      // "/svcx/api" is left alone because of the boundary check.
      std::string prefix = CleanPath(it->second);
      if (prefix != "/" && routed.starts_with(prefix) &&
          (routed.size() == prefix.size() || routed[prefix.size()] == '/')) {
        routed = routed.size() == prefix.size() ? "/" : routed.substr(prefix.size());
      }
    }
  }
  const Route* found = nullptr;
  bool otherMethod = false;
  // The first pass looks for the request's own method; the second runs only for HEAD and looks for
  // GET. For any other method the second entry is empty and the loop ends.
  for (const auto& lookFor : {req.method, std::string(req.method == "HEAD" ? "GET" : "")}) {
    if (lookFor.empty()) break;
    for (const auto& r : routes_) {
      if (!std::regex_match(routed, r->pattern)) continue;
      if (r->method != lookFor) {
        // A path that matches under another method turns a 404 into a 405.
        otherMethod = true;
        continue;
      }
      found = r.get();
      // Fills req.matches with the capture groups the handler reads.
      std::regex_match(routed, req.matches, r->pattern);
      break;
    }
    if (found) break;
  }
  // Plain handlers and unrouted requests get the whole body read into req.body. Reading an
  // unrouted body also keeps it from being taken as the next request.
  if ((!found || !found->stream) && reader) {
    std::string body;
    (*reader)([&](const char* data, size_t n) {
      body.append(data, n);
      return true;
    });
    req.body = std::move(body);
  }
  if (!found) {
    Log(req, req.body, static_cast<std::int64_t>(req.body.size()));
    if (otherMethod) {
      ReplyError(res, 405, "method_not_allowed", req.method + " " + req.path);
    } else {
      ReplyError(res, 404, "not_found", "no route for " + req.method + " " + req.path);
    }
    FinishReason(res);
    return;
  }

  // ApplyFault parks a deferred body fault in pending through the thread-local pointer; the guard
  // clears that pointer on every exit, including a throw.
  std::optional<Fault> pending;
  struct PendingGuard {
    explicit PendingGuard(std::optional<Fault>* p) { tlPendingBodyFault = p; }
    ~PendingGuard() { tlPendingBodyFault = nullptr; }
  } guard(&pending);
  if (found->stream) {
    // The entry is logged before the handler runs and filled in afterwards by index. The
    // generation check stops a Reset or ClearRequests made meanwhile from letting that index fall
    // on another entry.
    auto [index, gen] = Log(req, "", 0);
    std::string captured;
    std::int64_t total = 0;
    httplib::ContentReader empty(
        [](httplib::ContentReceiver) { return true; },
        [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return true; });
    const httplib::ContentReader& src = reader ? *reader : empty;
    // Tee what the handler reads into the log entry.
    bool used = false;
    httplib::ContentReader tee(
        [&](httplib::ContentReceiver receiver) {
          used = true;
          return src([&](const char* data, size_t n) {
            total += static_cast<std::int64_t>(n);
            // The captured copy stops at kLogBodyLimit, while total counts every byte; multipart
            // reads are neither captured nor counted.
            if (captured.size() < kLogBodyLimit) captured.append(data, std::min(n, kLogBodyLimit - captured.size()));
            return receiver(data, n);
          });
        },
        [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
          used = true;
          return src(std::move(header), std::move(receiver));
        });
    found->stream(req, res, tee);
    // A handler that answered without reading (a fault, a refusal) leaves the body on the
    // connection, where it would be taken for the next request.
    if (!used && reader) {
      (*reader)([&](const char*, size_t n) {
        total += static_cast<std::int64_t>(n);
        return true;
      });
    }
    std::lock_guard lock(mu_);
    if (gen == logGeneration_ && index < log_.size()) {
      log_[index].body = std::move(captured);
      log_[index].bodySize = total;
    }
  } else {
    Log(req, req.body, static_cast<std::int64_t>(req.body.size()));
    found->handler(req, res);
  }
  // Applied after the handler, so truncation and padding act on the body the handler actually
  // produced.
  if (pending) ApplyBodyFault(res, *pending);
  FinishReason(res);
}

// Synthetic headers are left out, and the stored body is capped at kLogBodyLimit while bodySize
// keeps the given size. Returns the entry's index together with the generation it belongs to.
std::pair<std::size_t, std::uint64_t> FakeService::Log(const httplib::Request& req,
                                                       std::string_view body, std::int64_t size) {
  LoggedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.query = QueryOf(req);
  for (const auto& [k, v] : req.headers) {
    if (!IsSyntheticHeader(k)) r.headers.emplace_back(k, v);
  }
  r.body = std::string(body.substr(0, kLogBodyLimit));
  r.bodySize = size;
  std::lock_guard lock(mu_);
  log_.push_back(std::move(r));
  return {log_.size() - 1, logGeneration_};
}

std::vector<LoggedRequest> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Bumping the generation invalidates indexes that in-flight stream requests still hold.
void FakeService::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
  ++logGeneration_;
}

// Replacing a fault also resets its seen and hits counters.
void FakeService::SetFault(const std::string& route, Fault f) {
  std::lock_guard lock(mu_);
  faults_[route] = FaultSlot{std::move(f)};
}

void FakeService::ClearFault(const std::string& route) {
  std::lock_guard lock(mu_);
  faults_.erase(route);
}

void FakeService::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Returns true when the reply is final and the handler should stop. The first `after` calls pass
// untouched. With times negative the fault never expires; otherwise it is erased at its times-th
// hit, and times 0 erases it unapplied. Example with after=1 and times=2: the second and third
// calls get the fault, and the fourth finds no slot.
bool FakeService::ApplyFault(const std::string& route, const httplib::Request&, httplib::Response& res) {
  Fault f;
  {
    std::lock_guard lock(mu_);
    auto it = faults_.find(route);
    if (it == faults_.end()) return false;
    FaultSlot& slot = it->second;
    if (slot.seen++ < slot.fault.after) return false;
    f = slot.fault;
    if (f.times >= 0 && ++slot.hits >= f.times) faults_.erase(it);
    if (f.times == 0) return false;
  }
  // The delay is slept outside the lock; when a stop cuts it short, the reply is a 503.
  if (f.delay.count() > 0 && !SleepUnlessStopping(f.delay)) {
    ReplyError(res, 503, "stopping", "fake service is stopping");
    return true;
  }
  for (const auto& [k, v] : f.headers) res.set_header(k, v);
  // A nonzero status replaces the reply outright, and its body faults apply at once.
  if (f.status != 0) {
    SetStatus(res, f.status, f.reason);
    if (f.body.empty()) {
      std::string message = f.reason.empty() ? ReasonPhrase(f.status) : f.reason;
      res.set_content(json::serialize(json::object{{"error", "injected"}, {"message", message}}),
                      "application/json");
    } else {
      res.set_content(f.body, f.body.front() == '{' || f.body.front() == '[' ? "application/json" : "text/plain");
    }
    ApplyBodyFault(res, f);
    return true;
  }
  // With status 0, the injected headers stay on res and any body fault waits for the handler's
  // body; the false return lets the handler run.
  if ((f.truncate >= 0 || f.oversize > 0) && tlPendingBodyFault) *tlPendingBodyFault = f;
  return false;
}

// Checks under mu_ and writes the reply outside it. A token passes only if it follows "Bearer "
// with at least one character, exists, is not revoked and expires after the model's clock. While
// auth is not required, every request passes, even one without a header.
bool FakeService::Authorize(const httplib::Request& req, httplib::Response& res) {
  std::string header = req.get_header_value("Authorization");
  {
    std::lock_guard lock(mu_);
    if (!model_.auth.required) return true;
    static constexpr std::string_view kBearer = "Bearer ";
    if (header.size() > kBearer.size() && header.compare(0, kBearer.size(), kBearer) == 0) {
      auto it = model_.auth.accessTokens.find(header.substr(kBearer.size()));
      if (it != model_.auth.accessTokens.end() && !it->second.revoked &&
          it->second.expiresAt > model_.Now()) {
        return true;
      }
    }
  }
  res.set_header("WWW-Authenticate", "Bearer");
  ReplyError(res, 401, "unauthorized",
             header.empty() ? "missing bearer token" : "invalid or expired access token");
  return false;
}

// Applies the same token rules as Authorize but ignores auth.required; any failure yields "".
std::string FakeService::DeviceOf(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  static constexpr std::string_view kBearer = "Bearer ";
  if (header.size() <= kBearer.size() || header.compare(0, kBearer.size(), kBearer) != 0) return "";
  std::lock_guard lock(mu_);
  auto it = model_.auth.accessTokens.find(header.substr(kBearer.size()));
  if (it == model_.auth.accessTokens.end() || it->second.revoked || it->second.expiresAt <= model_.Now()) {
    return "";
  }
  return it->second.deviceId;
}

// Only the fields that are set change anything. The clock advance happens before tokens are
// expired, so expiry uses the advanced time, and expiries that are already earlier are kept. An
// option with an empty value is removed.
void FakeService::ApplySettings(const Settings& s) {
  std::lock_guard lock(mu_);
  AuthState& a = model_.auth;
  if (s.autoApprove) a.autoApprove = *s.autoApprove;
  if (s.authRequired) a.required = *s.authRequired;
  if (s.tokenLifetime) a.tokenLifetime = *s.tokenLifetime;
  if (s.advanceClock) model_.clockOffset += *s.advanceClock;
  if (s.expireTokens.value_or(false)) {
    for (auto& [tok, t] : a.accessTokens) t.expiresAt = std::min(t.expiresAt, model_.Now());
  }
  for (const auto& [k, v] : s.options) {
    if (v.empty()) {
      model_.options.erase(k);
    } else {
      model_.options[k] = v;
    }
  }
}

// Brings the model, faults and log back to their state after construction; the routes stay
// registered.
void FakeService::Reset() {
  std::lock_guard lock(mu_);
  model_.Reset(opts_.autoApprove);
  faults_.clear();
  log_.clear();
  ++logGeneration_;
}

void FakeService::SetStatus(httplib::Response& res, int status, std::string_view reason) {
  res.status = status;
  res.reason = reason.empty() ? std::string(ReasonPhrase(status)) : std::string(reason);
}

void FakeService::ReplyJSON(httplib::Response& res, int status, const json::value& v) {
  SetStatus(res, status);
  res.set_content(json::serialize(v), "application/json");
}

void FakeService::ReplyError(httplib::Response& res, int status, std::string_view code,
                             std::string_view message) {
  ReplyJSON(res, status, json::object{{"error", code}, {"message", message}});
}

// Invalid UTF-8 is accepted. On failure, the 400 reply has already been written when nullopt is
// returned.
std::optional<json::object> FakeService::ParseJSONBody(const httplib::Request& req, httplib::Response& res) {
  boost::system::error_code ec;
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  json::value v = json::parse(req.body, ec, {}, opts);
  if (ec || !v.is_object()) {
    ReplyError(res, 400, "bad_request", ec ? "invalid JSON body: " + ec.message() : "JSON body is not an object");
    return std::nullopt;
  }
  return std::move(v.as_object());
}

// nullopt means the whole body is served (no header, another unit, several ranges, or a malformed
// spec); a pair is an inclusive range; Fail means 416. Examples for size 1000: "bytes=-500" gives
// 500..999, "bytes=100-5000" gives 100..999, "bytes=5-3" is ignored, and "bytes=1000-" fails.
base::Result<std::optional<std::pair<std::int64_t, std::int64_t>>> FakeService::ParseRange(
    const httplib::Request& req, std::int64_t size) {
  std::string h = req.get_header_value("Range");
  if (h.empty()) return std::nullopt;
  if (h.compare(0, 6, "bytes=") != 0) return std::nullopt;
  std::string ranges = h.substr(6);
  if (ranges.find(',') != std::string::npos) return std::nullopt;
  auto dash = ranges.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::int64_t> {
    // At most 18 digits keep n * 10 + 9 inside int64.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  std::string_view first(ranges.data(), dash), last(ranges.data() + dash + 1, ranges.size() - dash - 1);
  if (first.empty()) {  // suffix: the last n bytes
    auto n = number(last);
    if (!n || *n == 0 || size == 0) return base::Fail("range: not satisfiable");
    // A suffix longer than the data starts at 0. Example: "-500" on 200 bytes gives 0..199.
    return std::pair{std::max<std::int64_t>(0, size - *n), size - 1};
  }
  auto a = number(first);
  if (!a) return std::nullopt;
  std::int64_t b = size - 1;
  if (!last.empty()) {
    auto lb = number(last);
    if (!lb || *lb < *a) return std::nullopt;  // malformed: ignored, as servers do
    b = std::min(*lb, size - 1);
  }
  if (*a >= size) return base::Fail("range: not satisfiable");
  return std::pair{*a, b};
}

void FakeService::ReplyBytes(const httplib::Request& req, httplib::Response& res, const std::string& data,
                             std::string_view contentType) {
  auto size = static_cast<std::int64_t>(data.size());
  res.set_header("Accept-Ranges", "bytes");
  auto range = ParseRange(req, size);
  if (!range) {
    SetStatus(res, 416);
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  if (!*range) {
    SetStatus(res, 200);
    res.set_content(data, std::string(contentType));
    return;
  }
  auto [a, b] = **range;
  SetStatus(res, 206);
  res.set_header("Content-Range",
                 "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size));
  res.set_content(data.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)), std::string(contentType));
}

}  // namespace brindlecove::fakeservice
