// The libcurl transport. Each request is one easy handle driven through its own multi handle by
// the calling thread: RoundTrip pumps until the reply headers are in, ResponseBody::Read pumps
// for more body. No thread is started. Connections are shared through one share handle per
// transport.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/platform/http.hpp"

namespace brindlecove::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Runs curl_global_init once per process, however many transports are created; call_once also
// makes concurrent first callers wait until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The shared connection cache (and DNS cache) of one transport.
class Share {
 public:
  // When curl_share_init fails, sh_ stays null and get() returns null, so transfers run without
  // the shared connection and DNS caches. The lock callbacks receive this object through the user
  // pointer, so a Share must not be copied (copying is deleted).
  Share() {
    sh_ = curl_share_init();
    if (!sh_) return;
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() {
    if (sh_) curl_share_cleanup(sh_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  // curl calls this around each access to shared data, which may come from transfers on different
  // threads; shared and exclusive access take the same mutex.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->MutexFor(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->MutexFor(data).unlock(); }
  // One mutex per curl lock kind, so connection-cache and DNS-cache access do not block each
  // other; a kind at or above CURL_LOCK_DATA_LAST falls back to mutex 0.
  std::mutex& MutexFor(curl_lock_data d) {
    size_t i = static_cast<size_t>(d);
    return locks_[i < kLocks ? i : 0];
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_ = nullptr;
  std::mutex locks_[kLocks];
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// ASCII case-insensitive comparison where strings of different length never match: "Chunked"
// equals "chunked", but "chunked " does not.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at the front, and also CR and LF at the end, because curl hands header
// lines over with their line break.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Counts "localhost" in any case, the IPv6 loopback with or without brackets, and any host
// starting with "127." as loopback.
bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost") || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.");
}

// The wake-up side of a transfer, reachable from the context's cancel callback on another
// thread. The multi handle is forgotten under the lock before it is freed.
struct Waker {
  // Guards multi, so the Transfer destructor cannot clear and free the handle while Wake is using
  // it.
  std::mutex mu;
  CURLM* multi = nullptr;
  // Set before the lock is taken, so Pump and ReadBody see the cancel even after the multi handle
  // is gone.
  std::atomic<bool> cancelled{false};
  void Wake() {
    cancelled = true;
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

// One request in flight.
class Transfer {
 public:
  Transfer(const Context& ctx, Request& req, const TransportOptions& opts, std::shared_ptr<Share> share)
      : ctx_(ctx), req_(req), opts_(opts), share_(std::move(share)) {}
  // The order matters. The cancel registration is reset first so no new Wake starts. Then multi is
  // cleared under the lock so a Wake already running cannot reach a freed handle. Finally the easy
  // handle leaves the multi handle before either is cleaned up. Members such as headerList_ and
  // share_ are destroyed after this body, so they stay valid while curl still uses the easy
  // handle.
  ~Transfer() {
    cancelReg_.Reset();
    {
      std::lock_guard lock(waker_->mu);
      waker_->multi = nullptr;
    }
    if (multi_ && easy_ && !removed_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status Start();
  // Pumps until the final reply's headers are in.
  Status AwaitHeaders();
  Result<size_t> ReadBody(char* buf, size_t n);
  Response TakeResponse();

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* data, size_t size, size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  void HeaderLine(std::string_view line);
  // One round of work: performs, then waits for activity (at most until the header deadline).
  Status Pump();
  Status Failure(CURLcode code);
  // Stops the transfer now: an unfinished transfer's connection is closed, so the server sees
  // the abort at once rather than when the reply is dropped.
  Error Abort(Error why);
  Error CancelError() const;

  Context ctx_;
  Request& req_;
  TransportOptions opts_;
  std::shared_ptr<Share> share_;  // outlives the easy handle that uses it
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool removed_ = false;
  // Shared so that the cancel callback, which holds only a weak pointer, can outlive the Transfer
  // without touching it.
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  base::CancelRegistration cancelReg_;
  std::unique_ptr<curl_slist, SlistDeleter> headerList_;
  // curl writes its detailed message here; Failure prefers it to the generic curl_easy_strerror
  // text whenever its first byte is set.
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Request body (held here: the caller's request may be gone while the reply is read).
  std::shared_ptr<BodySource> body_;
  // The body length curl is told and OnRead enforces: the request's contentLength, else the body's
  // own Length(); unset means the body is sent chunked.
  std::optional<std::int64_t> declared_;
  std::int64_t sent_ = 0;
  std::optional<Error> bodyError_;
  // The time the whole request was handed to curl. The reply-header deadline counts from here, and
  // no deadline applies while this is unset.
  std::optional<Clock::time_point> sentAt_;

  // Reply.
  Response resp_;
  bool headersDone_ = false;
  bool inHeaders_ = false;
  // Reply body bytes received but not yet read; bufferPos_ is the next byte to hand out.
  std::string buffer_;
  size_t bufferPos_ = 0;
  // Set when OnWrite paused curl because buffer_ held too much unread data; ReadBody clears it and
  // resumes curl.
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // Kept so that later calls report the header time-out rather than the generic abort result.
  std::optional<Error> headerTimeout_;
};

Status Transfer::Start() {
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  // Either handle may already be set here; the destructor frees whatever was created.
  if (!easy_ || !multi_) return base::Fail("curl: cannot create a transfer");
  {
    std::lock_guard lock(waker_->mu);
    waker_->multi = multi_;
  }

  const std::string method = req_.method.empty() ? "GET" : req_.method;
  curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str());
  // Limits the URL to HTTP and HTTPS. NOSIGNAL keeps curl from using signals for its time-outs,
  // and FOLLOWLOCATION off leaves redirects to callers.
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  if (share_ && share_->get()) curl_easy_setopt(easy_, CURLOPT_SHARE, share_->get());
  // Replies to a proxy CONNECT are not passed to OnHeader, so only the server's status lines reach
  // HeaderLine.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Connection set-up covers the TCP connect and the TLS handshake.
  auto setup = opts_.connectTimeout + opts_.tlsHandshakeTimeout;
  // curl's connect time-out covers both phases, so the two options are added: with the defaults,
  // 30000 + 10000 gives 40000 ms. A zero sum leaves curl's own default in place.
  if (setup.count() > 0) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.count()));
  if (opts_.keepAlive.count() > 0) {
    // curl takes whole seconds: 30000 ms gives 30 s, and anything under 1000 ms is raised to 1 s
    // rather than becoming 0.
    long secs = std::max<long>(1, static_cast<long>(opts_.keepAlive.count() / 1000));
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // The idle reuse limit, in seconds with the same rounding: 90000 ms gives 90 s.
  if (opts_.idleConnTimeout.count() > 0)
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, std::max<long>(1, static_cast<long>(opts_.idleConnTimeout.count() / 1000)));

  // Proxies come from the environment (curl reads http_proxy, https_proxy and no_proxy itself);
  // loopback is never proxied.
  bool noProxy = !opts_.proxyFromEnvironment;
  if (!noProxy) {
    // The URL is parsed only to get its host; when parsing fails, the proxy choice is left to
    // curl.
    if (CURLU* u = curl_url()) {
      if (curl_url_set(u, CURLUPART_URL, req_.url.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
          noProxy = IsLoopbackHost(host);
          curl_free(host);
        }
      }
      curl_url_cleanup(u);
    }
  }
  // An empty proxy string makes curl ignore the proxy environment variables for this transfer.
  if (noProxy) curl_easy_setopt(easy_, CURLOPT_PROXY, "");

  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

  body_ = req_.body;
  bool hasBody = body_ != nullptr;
  // With contentLength unset and a 5-byte string body, declared_ becomes 5; a body whose Length()
  // is unknown leaves declared_ unset.
  if (hasBody) declared_ = req_.contentLength ? req_.contentLength : body_->Length();
  if (!hasBody && req_.contentLength && *req_.contentLength > 0)
    return base::Fail(base::Sprintf("request declares %d body bytes but has no body", *req_.contentLength));
  // POST, PUT and PATCH are sent as uploads even without a body, in which case curl sends a zero
  // length.
  bool sendsBody = hasBody || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    // 0 for an upload without a body, the declared length when it is known, else -1 so curl sends
    // the body chunked.
    curl_off_t size = hasBody ? (declared_ ? static_cast<curl_off_t>(*declared_) : -1) : 0;
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, size);
    // UPLOAD on its own makes curl send PUT, so every other method is named explicitly.
    if (method != "PUT") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers as given. curl's own Accept and Expect are suppressed unless the caller set them;
  // an explicit "Expect: 100-continue" waits at most expectContinueTimeout for the interim reply.
  curl_slist* list = nullptr;
  // A failed append keeps the list built so far, so only that one header is lost.
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (n) list = n;
  };
  for (const auto& [name, value] : req_.headers.All()) {
    // A CR or LF in either part, or a colon in the name, would let one entry become several header
    // lines, so such a header fails the request.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return base::Fail(base::Sprintf("invalid header %q", name));
    // curl drops a header written as "Name:" with nothing after it; "Name;" is curl's way to send
    // a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // "Accept:" and "Expect:" with no value remove curl's default headers of those names.
  if (!req_.headers.Has("Accept")) add("Accept:");
  if (!req_.headers.Has("Expect")) add("Expect:");
  else if (opts_.expectContinueTimeout.count() > 0)
    curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts_.expectContinueTimeout.count()));
  // Held by the Transfer because curl keeps using the list until the transfer ends.
  headerList_.reset(list);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);

  // A request without an upload counts as sent once it starts, so its header deadline begins here;
  // for uploads, OnRead sets sentAt_ instead.
  if (!sendsBody) sentAt_ = Clock::now();
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return base::Fail("curl: cannot start the transfer");

  // Pump also checks ctx_.Done() directly, so a cancel that happens before this registration is
  // still noticed.
  std::weak_ptr<Waker> w = waker_;
  cancelReg_ = ctx_.OnCancel([w] {
    if (auto k = w.lock()) k->Wake();
  });
  return base::Ok();
}

// Uses the context's own error, such as a deadline, when it has one; otherwise a generic cancel
// error.
Error Transfer::CancelError() const {
  if (auto e = ctx_.Err()) return *e;
  return base::ErrCanceled();
}

// Checks in order: a cancel, then a reply-header time-out, then a request-body error, then curl's
// own result. Only CURLE_OPERATION_TIMEDOUT is wrapped, so base::Is(err, ErrTimeout()) matches it.
Status Transfer::Failure(CURLcode code) {
  if (waker_->cancelled || ctx_.Done()) return base::Fail(CancelError());
  if (headerTimeout_) return base::Fail(*headerTimeout_);
  if (bodyError_) return base::Fail(*bodyError_);
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT)
    return base::Fail(Error::Wrap(base::Sprintf("%s: %s", "net/http: timeout", detail), ErrTimeout()));
  return base::Fail(base::Sprintf("%s", detail));
}

// Removing the easy handle stops curl at once and closes an unfinished connection. Setting done_
// and result_ makes ReadBody and AwaitHeaders stop pumping and report through Failure.
Error Transfer::Abort(Error why) {
  if (!removed_ && multi_ && easy_) {
    curl_multi_remove_handle(multi_, easy_);
    removed_ = true;
  }
  if (!done_) {
    done_ = true;
    result_ = CURLE_ABORTED_BY_CALLBACK;
  }
  return why;
}

Status Transfer::Pump() {
  // After an Abort the easy handle is no longer in the multi handle, so pumping would achieve
  // nothing; the stored result is reported instead.
  if (removed_) return Failure(result_);
  if (waker_->cancelled || ctx_.Done()) return base::Fail(Abort(CancelError()));
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_, &running);
  if (mc != CURLM_OK) return base::Fail(base::Sprintf("curl: %s", curl_multi_strerror(mc)));
  int left = 0;
  // Reads every queued message; only a completion message for this transfer's handle sets done_
  // and result_.
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  if (done_) return base::Ok();
  // Checked again because a cancel may have arrived while curl was working.
  if (waker_->cancelled || ctx_.Done()) return base::Fail(Abort(CancelError()));

  int waitMs = 1000;
  // Example: with responseHeaderTimeout at 5000 ms and 250 ms left, waitMs becomes min(1000, 251)
  // = 251, so the poll wakes just past the deadline and the next Pump reports the time-out.
  if (!headersDone_ && sentAt_ && opts_.responseHeaderTimeout.count() > 0) {
    auto deadline = *sentAt_ + opts_.responseHeaderTimeout;
    auto now = Clock::now();
    if (now >= deadline) {
      headerTimeout_ = Error::Wrap("net/http: timeout awaiting response headers", ErrTimeout());
      return base::Fail(Abort(*headerTimeout_));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    waitMs = static_cast<int>(std::min<long long>(waitMs, ms));
  }
  // Buffered body data waiting for the reader needs no wait.
  if (paused_ || bufferPos_ < buffer_.size()) return base::Ok();
  // Sleeps until there is socket activity, waitMs has passed, or Waker::Wake calls
  // curl_multi_wakeup.
  mc = curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
  if (mc != CURLM_OK) return base::Fail(base::Sprintf("curl: %s", curl_multi_strerror(mc)));
  return base::Ok();
}

Status Transfer::AwaitHeaders() {
  while (!headersDone_) {
    // A transfer can finish before a blank line has ended the final headers.
    if (done_) {
      if (result_ != CURLE_OK) return Failure(result_);
      // A reply that ended without a final status (cannot normally happen).
      if (resp_.statusCode == 0) return base::Fail("curl: reply without a status line");
      headersDone_ = true;
      break;
    }
    if (auto s = Pump(); !s) return s;
  }
  return base::Ok();
}

Result<size_t> Transfer::ReadBody(char* buf, size_t n) {
  // A cancelled transfer fails even when data is still buffered.
  if (waker_->cancelled || ctx_.Done()) return base::Fail(Abort(CancelError()));
  for (;;) {
    if (bufferPos_ < buffer_.size()) {
      // Hands out at most n buffered bytes. Once the buffer is used up it is emptied, so it does
      // not grow with the whole body.
      size_t k = std::min(n, buffer_.size() - bufferPos_);
      std::memcpy(buf, buffer_.data() + bufferPos_, k);
      bufferPos_ += k;
      if (bufferPos_ == buffer_.size()) {
        buffer_.clear();
        bufferPos_ = 0;
      }
      return k;
    }
    // Resuming may refill buffer_ at once, so the loop checks the buffer again before it pumps.
    if (paused_) {
      paused_ = false;
      // May call the write callback right away with the data it held back.
      curl_easy_pause(easy_, CURLPAUSE_CONT);
      continue;
    }
    if (done_) {
      // Reports the error of a failed or aborted transfer, including a failure found after the
      // headers were returned.
      if (result_ != CURLE_OK) return base::Fail(Failure(result_).error());
      // The end of the body comes only after curl reported completion and every buffered byte has
      // been read.
      return size_t{0};
    }
    if (auto s = Pump(); !s) return base::Fail(s.error());
  }
}

Response Transfer::TakeResponse() {
  Response r = std::move(resp_);
  // Content-Length is ignored under chunked encoding and must be a whole non-negative number: "42"
  // gives 42, while "42abc" or "-1" leave -1.
  std::string cl = r.headers.Get("Content-Length");
  r.contentLength = -1;
  if (!cl.empty() && !EqualFold(r.headers.Get("Transfer-Encoding"), "chunked")) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) r.contentLength = v;
  }
  // These statuses never carry a body, whatever their headers say.
  if (r.statusCode == 204 || r.statusCode == 304) r.contentLength = 0;
  return r;
}

void Transfer::HeaderLine(std::string_view line) {
  line = Trim(line);
  // Each status line resets the headers, so the headers of a 100 Continue reply are dropped.
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim reply (100) is replaced by the final one.
    resp_.headers = Headers();
    // Example: "HTTP/2 404" gives proto "HTTP/2.0" and code 404; the missing reason is replaced by
    // StatusText(404), giving status "404 Not Found".
    size_t sp = line.find(' ');
    std::string_view proto = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : Trim(line.substr(sp + 1));
    size_t sp2 = rest.find(' ');
    std::string_view codeText = rest.substr(0, sp2);
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : Trim(rest.substr(sp2 + 1));
    int code = 0;
    std::from_chars(codeText.data(), codeText.data() + codeText.size(), code);
    resp_.statusCode = code;
    resp_.proto = proto == "HTTP/2" ? "HTTP/2.0" : proto == "HTTP/3" ? "HTTP/3.0" : std::string(proto);
    if (reason.empty()) reason = StatusText(code);
    resp_.status = base::Sprintf("%d %s", code, reason);
    while (!resp_.status.empty() && resp_.status.back() == ' ') resp_.status.pop_back();
    inHeaders_ = true;
    return;
  }
  if (line.empty()) {
    // The blank line after a 1xx block does not end the headers. Only the blank line after a
    // status of 200 or more does, and that is what AwaitHeaders waits for.
    if (inHeaders_ && resp_.statusCode >= 200) headersDone_ = true;
    inHeaders_ = false;
    return;
  }
  size_t colon = line.find(':');
  // A line without a colon, or one that starts with a colon, is skipped.
  if (colon == std::string_view::npos || colon == 0) return;
  resp_.headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  static_cast<Transfer*>(self)->HeaderLine(std::string_view(data, size * n));
  // Returning anything other than the full size would make curl fail the transfer.
  return size * n;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  // Hold back when the reader is behind; curl hands the same data again after the pause.
  constexpr size_t kHigh = 1 << 20;
  if (t->buffer_.size() - t->bufferPos_ >= kHigh) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer_.append(data, len);
  return len;
}

size_t Transfer::OnRead(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t want = size * n;
  // An upload with no body source sends nothing.
  if (!t->body_) {
    t->sentAt_ = Clock::now();
    return 0;
  }
  // Example: declared 10, sent 8, and curl asks for 16384 bytes: only 2 are read. The next call
  // returns 0, so bytes past the declared length are never sent.
  if (t->declared_) {
    std::int64_t left = *t->declared_ - t->sent_;
    if (left <= 0) {
      t->sentAt_ = Clock::now();
      return 0;
    }
    want = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want)));
  }
  auto r = t->body_->Read(data, want);
  if (!r) {
    t->bodyError_ = base::Errorf("read request body: %w", r.error());
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) {
    // Example: declared 10 and the source ends after 8 fails with "request body ended after 8 of
    // 10 bytes", so curl does not wait for bytes that never come.
    if (t->declared_ && t->sent_ < *t->declared_) {
      t->bodyError_ = Error::New(base::Sprintf("request body ended after %d of %d bytes", t->sent_, *t->declared_));
      return CURL_READFUNC_ABORT;
    }
    t->sentAt_ = Clock::now();
    return 0;
  }
  t->sent_ += static_cast<std::int64_t>(*r);
  // Reaching the declared length marks the body as sent, so the header deadline starts without
  // waiting for one more call.
  if (t->declared_ && t->sent_ >= *t->declared_) t->sentAt_ = Clock::now();
  return *r;
}

int Transfer::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  // curl rewinds to resend the body on a fresh connection; only a full rewind is possible.
  if (origin != SEEK_SET || offset != 0 || !t->body_) return CURL_SEEKFUNC_CANTSEEK;
  if (!t->body_->Rewind()) return CURL_SEEKFUNC_CANTSEEK;
  // The resend counts from zero, and the header deadline restarts once the body has been sent
  // again.
  t->sent_ = 0;
  t->sentAt_.reset();
  return CURL_SEEKFUNC_OK;
}

class CurlBody : public ResponseBody {
 public:
  // Owns the Transfer, so destroying the body runs the Transfer destructor, which stops an
  // unfinished transfer.
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A zero-byte read returns 0 without touching the transfer.
    if (n == 0) return size_t{0};
    return t_->ReadBody(buf, n);
  }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(const TransportOptions& opts) : opts_(opts) {}

  // A done context fails before any handle is created. The Transfer moves into the body only once
  // the headers are in; on an earlier error it is destroyed here, which stops the transfer.
  Result<Response> RoundTrip(const Context& ctx, Request& req) override {
    if (auto s = ctx.Check(); !s) return base::Fail(s.error());
    auto t = std::make_unique<Transfer>(ctx, req, opts_, share_);
    if (auto s = t->Start(); !s) return base::Fail(s.error());
    if (auto s = t->AwaitHeaders(); !s) return base::Fail(s.error());
    Response r = t->TakeResponse();
    r.body = std::make_unique<CurlBody>(std::move(t));
    return r;
  }

 private:
  TransportOptions opts_;
  // Each Transfer also holds the Share, so a reply body can outlive its transport.
  std::shared_ptr<Share> share_ = std::make_shared<Share>();
};

}  // namespace

std::shared_ptr<Transport> NewDefaultTransport(const TransportOptions& opts) {
  // Makes sure curl's global set-up has run before any transport creates handles.
  GlobalInit();
  return std::make_shared<CurlTransport>(opts);
}

}  // namespace brindlecove::platform
