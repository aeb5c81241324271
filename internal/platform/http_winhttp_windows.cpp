// The WinHTTP transport. One asynchronous session per transport; each request is a request
// handle whose operations complete through the status callback. The calling thread issues
// every WinHTTP call and waits for its completion, the context's cancellation or the reply
// header deadline, so a handle is only ever closed by the thread that uses it. A request's state
// stays alive until WinHTTP reports the handle closing, so a late callback never touches freed
// memory.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/utf16.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/http.hpp"

namespace brindlecove::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Maps the WinHTTP and socket error codes this transport is most likely to see to readable text;
// any other code gets a generic phrase, and the numeric code is still shown by WinError.
std::string WinHttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server reply could not be parsed";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL scheme is not supported";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server certificate is not valid";
    case ERROR_WINHTTP_HEADER_NOT_FOUND: return "header not found";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNREFUSED: return "connection refused";
    case WSAETIMEDOUT: return "the operation timed out";
    default: break;
  }
  return "WinHTTP failure";
}

// Builds the message as "op: text (error code)". Only the two time-out codes are wrapped with
// ErrTimeout, so callers can test for a timeout with base::Is whether WinHTTP or the socket layer
// reported it.
Error WinError(std::string_view op, DWORD code) {
  std::string text = base::Sprintf("%s: %s (error %d)", op, WinHttpErrorText(code), static_cast<unsigned long>(code));
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return Error::Wrap(std::move(text), ErrTimeout());
  return Error::New(std::move(text));
}

// Owns one HINTERNET and closes it when destroyed, reassigned or closed. It is move-only, so each
// WinHTTP handle has exactly one owner. Close is idempotent because it nulls the pointer.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Close() {
    if (h_) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_ = nullptr;
};

// The session and its connection handles by host and port. Shared by the transport and every
// request still running.
class Session {
 public:
  Session(Handle s) : session_(std::move(s)) {}
  HINTERNET get() const { return session_.get(); }
  // Returns the cached connection handle for host and port, or opens one and keeps it for the
  // session's lifetime. The returned raw handle stays valid while the Session lives, and each
  // Transfer holds the Session by shared_ptr. For example, host L"example.com" with port 443 gives
  // the key L"example.com:443". A failed WinHttpConnect is not cached, so the next call tries
  // again.
  Result<HINTERNET> Connect(const std::wstring& host, INTERNET_PORT port) {
    // The mutex guards the map because several transfers may connect at the same time.
    std::lock_guard lock(mu_);
    auto key = host + L":" + std::to_wstring(port);
    auto it = connects_.find(key);
    if (it != connects_.end()) return it->second.get();
    Handle c(WinHttpConnect(session_.get(), host.c_str(), port, 0));
    if (!c) return base::Fail(WinError("connect", GetLastError()));
    HINTERNET h = c.get();
    connects_.emplace(key, std::move(c));
    return h;
  }
  ~Session() {
    connects_.clear();  // before the session handle
  }

 private:
  Handle session_;
  std::mutex mu_;
  std::map<std::wstring, Handle> connects_;
};

// What the status callback reports for one request.
struct RequestState {
  std::mutex mu;
  std::condition_variable cv;
  bool opDone = false;         // the pending operation completed
  DWORD bytes = 0;             // bytes read or written by it
  std::optional<DWORD> error;  // it failed
  bool cancelled = false;
  // A self-reference that keeps the state alive while WinHTTP can still call back. It is released
  // by the HANDLE_CLOSING notification, or by CloseRequest when no request handle was ever made.
  std::shared_ptr<RequestState> self;  // held until the handle is closing
  // WinHttpReadData fills this 64 KiB buffer asynchronously. It lives in the shared state, not in
  // Transfer, so a read still pending when the Transfer is destroyed writes into memory that still
  // exists.
  std::vector<char> readBuf = std::vector<char>(64 * 1024);
  std::vector<char> writeBuf;
};

// Runs on a WinHTTP thread. It records the outcome of the one pending operation under the state's
// mutex and wakes the waiting caller. The context is the RequestState pointer set on the request
// handle. Connection and session notifications carry no context, so they are ignored.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLen) {
  auto* st = reinterpret_cast<RequestState*>(context);
  if (!st) return;
  std::shared_ptr<RequestState> release;
  {
    std::lock_guard lock(st->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        st->opDone = true;
        break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        // For a write completion, info points to the DWORD count of bytes written.
        st->bytes = info ? *static_cast<DWORD*>(info) : 0;
        st->opDone = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        // For a read completion, infoLen is the number of bytes placed in readBuf; zero means the
        // body has ended.
        st->bytes = infoLen;
        st->opDone = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        st->error = r ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        st->opDone = true;
        break;
      }
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        // The last reference may go here. It is moved out so the state is destroyed only after its
        // mutex is unlocked, never while the lock is held.
        release = std::move(st->self);  // dropped after the lock
        break;
      default:
        // Other notifications change nothing, so nobody is woken.
        return;
    }
  }
  st->cv.notify_all();
}

// Case-insensitive ASCII comparison; strings of different lengths never match.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsLoopbackHost(const std::wstring& host) {
  std::wstring h = host;
  std::transform(h.begin(), h.end(), h.begin(), ::towlower);
  return h == L"localhost" || h == L"::1" || h == L"[::1]" || h.rfind(L"127.", 0) == 0;
}

class Transfer {
 public:
  // The state starts out referencing itself. That cycle keeps it alive until WinHTTP reports the
  // request handle closing.
  Transfer(const Context& ctx, Request& req, const TransportOptions& opts, std::shared_ptr<Session> session)
      : ctx_(ctx), req_(req), opts_(opts), session_(std::move(session)) {
    st_->self = st_;
  }
  ~Transfer() {
    // The cancel registration is dropped first, so a late cancellation does not act on a transfer
    // that is being torn down.
    cancelReg_.Reset();
    CloseRequest();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status Run();  // sends the request and waits for the reply headers
  Result<size_t> ReadBody(char* buf, size_t n);
  Response TakeResponse() { return std::move(resp_); }

 private:
  Status Open();
  Status Spool();
  Status SendBody();
  Status ReadHeaders();
  // Waits for the pending operation; closes the request on cancellation or at the deadline.
  Status Wait(std::string_view op, std::optional<Clock::time_point> deadline = std::nullopt);
  Status Begin(std::string_view op, BOOL started);
  Status WriteAll(const char* data, size_t n);
  void CloseRequest() {
    request_.Close();
    // Once a request handle exists, its HANDLE_CLOSING notification releases the self-reference.
    // Without one, nothing would, so it is released here.
    if (!opened_) {
      // No request handle was made: nothing will report closing.
      std::lock_guard lock(st_->mu);
      st_->self.reset();
    }
  }
  // Prefers the context's own error, such as a deadline error, over a generic cancellation.
  Error CancelError() const { return ctx_.Err() ? *ctx_.Err() : base::ErrCanceled(); }

  Context ctx_;
  Request& req_;
  TransportOptions opts_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<RequestState> st_ = std::make_shared<RequestState>();
  Handle request_;
  bool opened_ = false;  // a request handle exists (its closing releases st_)
  base::CancelRegistration cancelReg_;
  std::optional<std::int64_t> declared_;
  std::shared_ptr<BodySource> body_;  // what is sent: the request's body or its spooled copy
  std::optional<TempFile> spool_;
  std::optional<Error> failed_;  // the transfer is over with this error
  Response resp_;
  std::int64_t received_ = 0;
  size_t bufPos_ = 0, bufLen_ = 0;
  bool eof_ = false;
};

// Turns the result of starting an asynchronous WinHTTP call into a Status. If the call failed at
// once and a cancellation had been requested, the cancellation error is reported instead of
// WinHTTP's code. Otherwise it waits for the completion callback.
Status Transfer::Begin(std::string_view op, BOOL started) {
  if (!started) {
    DWORD e = GetLastError();
    // GetLastError is read first, because the cancellation checks could otherwise change it.
    if (st_->cancelled || ctx_.Done()) return base::Fail(CancelError());
    return base::Fail(WinError(op, e));
  }
  return Wait(op);
}

Status Transfer::Wait(std::string_view op, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(st_->mu);
  auto ready = [&] { return st_->opDone || st_->cancelled; };
  bool timedOut = false;
  // wait_until returns the predicate's value, so false means the deadline passed with neither
  // completion nor cancellation.
  if (deadline) timedOut = !st_->cv.wait_until(lock, *deadline, ready);
  else st_->cv.wait(lock, ready);
  if (st_->cancelled || timedOut) {
    lock.unlock();
    // Closing the handle aborts the pending operation; its state lives on until WinHTTP is done.
    request_.Close();
    // A timeout can only be reported when the predicate was false, so a cancellation is never
    // mislabelled as a timeout.
    Error e = timedOut ? Error::Wrap("net/http: timeout awaiting response headers", ErrTimeout()) : CancelError();
    // Stored so that every later ReadBody call fails with the same error.
    failed_ = e;
    return base::Fail(e);
  }
  if (st_->error) {
    Error e = WinError(op, *st_->error);
    failed_ = e;
    return base::Fail(e);
  }
  return base::Ok();
}

// Parses the URL, gets a pooled connection, creates the request handle and sets its options. It
// then validates and collects the request headers and fixes the body length, spooling the body if
// its length is unknown. Finally it registers for cancellation. It must run before anything in Run
// is sent.
Status Transfer::Open() {
  std::wstring url = base::Utf8ToWide(req_.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  // Setting the lengths to -1 with null buffers makes WinHttpCrackUrl return pointers into url
  // instead of copying. That is why host and path are copied out right after, while url still
  // exists.
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc))
    return base::Fail(base::Sprintf("parse %q: invalid URL", req_.url));
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
    return base::Fail(base::Sprintf("unsupported protocol scheme in %q", req_.url));
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  if (uc.lpszExtraInfo) {
    std::wstring extra(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    // The fragment is never sent.
    extra = extra.substr(0, extra.find(L'#'));
    path += extra;
  }
  if (path.empty()) path = L"/";

  auto connect = session_->Connect(host, uc.nPort);
  if (!connect) return base::Fail(connect.error());
  std::wstring method = base::Utf8ToWide(req_.method.empty() ? "GET" : req_.method);
  // Escaping is disabled so the path and query go out exactly as given in the URL.
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (uc.nScheme == INTERNET_SCHEME_HTTPS) flags |= WINHTTP_FLAG_SECURE;
  request_ = Handle(WinHttpOpenRequest(*connect, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request_) return base::Fail(WinError("open request", GetLastError()));
  opened_ = true;

  // From here on the callback knows the request, so its closing releases the state.
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(st_.get());
  // Each callback for this handle then carries the state pointer; Run passes the same value to
  // WinHttpSendRequest.
  WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  // WinHTTP would follow redirects itself and send Authorization to the new host.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request_.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  // For example, a 30 s response header timeout becomes 30000 ms for both the response and the
  // receive time-outs.
  if (opts_.responseHeaderTimeout.count() > 0) {
    // WinHTTP may wait for the reply inside its own calls, so it gets the limit too; it is
    // lifted again for the body once the headers are in.
    DWORD ms = static_cast<DWORD>(opts_.responseHeaderTimeout.count());
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
  }
  // Loopback hosts never go through a proxy, even when proxies come from the environment.
  if (!opts_.proxyFromEnvironment || IsLoopbackHost(host)) {
    WINHTTP_PROXY_INFO none{};
    none.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_PROXY, &none, sizeof none);
  }

  std::wstring headers;
  for (const auto& [name, value] : req_.headers.All()) {
    // A CR or LF in a name or value, or a colon in a name, would split one header into several
    // request lines, so the request is refused.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return base::Fail(base::Sprintf("invalid header %q", name));
    // WinHTTP sends the body at once and cannot always read an interim 100 reply (Wine's
    // fails on it), so the request goes without the expectation: the server reads the body
    // as it would after its 100.
    if (EqualFoldAscii(name, "Expect")) continue;
    headers += base::Utf8ToWide(name) + L": " + base::Utf8ToWide(value) + L"\r\n";
  }
  body_ = req_.body;
  // An explicit contentLength wins over the length the body reports itself. declared_ stays empty
  // only when neither is known.
  if (body_) declared_ = req_.contentLength ? req_.contentLength : body_->Length();
  // A declared positive length without a body fails. A declared length of zero without a body is
  // accepted.
  if (!body_ && req_.contentLength && *req_.contentLength > 0)
    return base::Fail(base::Sprintf("request declares %d body bytes but has no body", *req_.contentLength));
  if (body_ && !declared_) {
    if (auto s = Spool(); !s) return s;
  }
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(request_.get(), headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD))
    return base::Fail(WinError("add request headers", GetLastError()));

  // The callback holds only a weak reference. After the state is gone a cancellation does nothing,
  // and the registration never extends the state's life.
  std::weak_ptr<RequestState> w = st_;
  cancelReg_ = ctx_.OnCancel([w] {
    if (auto s = w.lock()) {
      {
        std::lock_guard lock(s->mu);
        s->cancelled = true;
      }
      s->cv.notify_all();
    }
  });
  return base::Ok();
}

// Sends n bytes from the shared writeBuf in chunks of at most 1 MiB (1 << 20 bytes). Each chunk
// waits for its completion and advances by the byte count WinHTTP reports.
Status Transfer::WriteAll(const char* data, size_t n) {
  // The buffer must stay put until the write completes.
  st_->writeBuf.assign(data, data + n);
  size_t off = 0;
  while (off < n) {
    {
      std::lock_guard lock(st_->mu);
      // The flags are reset before each write, so Wait sees only this write's completion or error.
      st_->opDone = false;
      st_->error.reset();
    }
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - off, 1u << 20));
    if (auto s = Begin("write request body", WinHttpWriteData(request_.get(), st_->writeBuf.data() + off, chunk,
                                                               nullptr));
        !s)
      return s;
    DWORD put;
    {
      std::lock_guard lock(st_->mu);
      put = st_->bytes;
    }
    // A completion that wrote zero bytes would never advance off, so it ends the loop with an
    // error.
    if (put == 0) return base::Fail("write request body: nothing written");
    off += put;
  }
  return base::Ok();
}

Status Transfer::Spool() {
  // WinHTTP cannot stream a body of unknown length everywhere (Wine's sends nothing after the
  // headers), so such a body is gathered first, in memory while small and in a temporary file
  // beyond that, and sent with its length.
  constexpr size_t kInMemory = 8u << 20;
  std::string mem;
  std::vector<char> buf(64 * 1024);
  std::int64_t total = 0;
  for (;;) {
    // Checking the context on each chunk lets a long spool stop once the caller cancels.
    if (auto s = ctx_.Check(); !s) return s;
    auto r = body_->Read(buf.data(), buf.size());
    if (!r) return base::Fail(base::Errorf("read request body: %w", r.error()));
    if (*r == 0) break;
    total += static_cast<std::int64_t>(*r);
    if (!spool_ && mem.size() + *r <= kInMemory) {
      mem.append(buf.data(), *r);
      continue;
    }
    if (!spool_) {
      auto t = TempFile::Create(TempDir(), "brindlecove-upload-*.tmp");
      if (!t) return base::Fail(base::Errorf("spool request body: %w", t.error()));
      spool_ = std::move(*t);
      if (auto s = spool_->Write(mem); !s) return base::Fail(base::Errorf("spool request body: %w", s.error()));
      // Swapping with an empty string releases the in-memory buffer once its bytes are in the
      // file.
      std::string().swap(mem);
    }
    if (auto s = spool_->Write(std::string_view(buf.data(), *r)); !s)
      return base::Fail(base::Errorf("spool request body: %w", s.error()));
  }
  if (spool_) {
    if (auto p = spool_->file().Seek(0); !p) return base::Fail(base::Errorf("spool request body: %w", p.error()));
    // The spooled body reads through this Transfer's spool_, from offset 0 after the seek, and
    // reports total as its length.
    body_ = BodyFromReader([this](char* b, size_t n) { return spool_->file().Read(b, n); }, nullptr, total);
  } else {
    body_ = BodyFromString(std::move(mem));
  }
  // From here the body has a known length, so Run can send it in one request with that length.
  declared_ = total;
  return base::Ok();
}

// Copies the body to the request in 64 KiB reads, never reading past the declared length. For
// example, with 100000 declared bytes it reads 65536, then 34464, then stops, even if the body
// holds more. A body that ends short of the declared length fails.
Status Transfer::SendBody() {
  if (!body_) return base::Ok();
  std::vector<char> buf(64 * 1024);
  std::int64_t sent = 0;
  for (;;) {
    size_t want = buf.size();
    if (declared_) {
      std::int64_t left = *declared_ - sent;
      if (left <= 0) break;
      want = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want)));
    }
    auto r = body_->Read(buf.data(), want);
    if (!r) return base::Fail(base::Errorf("read request body: %w", r.error()));
    if (*r == 0) {
      if (declared_ && sent < *declared_)
        return base::Fail(base::Sprintf("request body ended after %d of %d bytes", sent, *declared_));
      break;
    }
    sent += static_cast<std::int64_t>(*r);
    if (auto s = WriteAll(buf.data(), *r); !s) return s;
  }
  return base::Ok();
}

// Uses the usual two-call pattern. The first call has no buffer and reports the required size in
// bytes through ERROR_INSUFFICIENT_BUFFER; the second call fills a buffer with room for the
// terminator. On success len is the byte count without the terminator, so the string is cut to len
// / 2 wide characters. Any failure gives an empty string.
std::wstring QueryString(HINTERNET h, DWORD what) {
  DWORD len = 0;
  WinHttpQueryHeaders(h, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &len, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || len == 0) return {};
  std::wstring out(len / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(h, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &len, WINHTTP_NO_HEADER_INDEX))
    return {};
  out.resize(len / sizeof(wchar_t));
  return out;
}

// Removes spaces and tabs at both ends, and also a trailing CR left over when lines are split on
// '\n'.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Fills resp_ from the reply headers: status code and text, protocol, the header list and the body
// length. It also marks the body empty when no body can follow.
Status Transfer::ReadHeaders() {
  DWORD code = 0, len = sizeof code;
  if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &len, WINHTTP_NO_HEADER_INDEX))
    return base::Fail(WinError("read status", GetLastError()));
  resp_.statusCode = static_cast<int>(code);
  std::string reason(TrimView(base::WideToUtf8(QueryString(request_.get(), WINHTTP_QUERY_STATUS_TEXT))));
  // If the server sent no reason phrase, the standard text for the code is used. If even that is
  // empty, the status is just the number, for example "200" instead of "200 OK".
  if (reason.empty()) reason = std::string(StatusText(resp_.statusCode));
  resp_.status = reason.empty() ? std::to_string(code) : base::Sprintf("%d %s", static_cast<unsigned long>(code), reason);
  resp_.proto = base::WideToUtf8(QueryString(request_.get(), WINHTTP_QUERY_VERSION));
  if (resp_.proto.empty()) resp_.proto = "HTTP/1.1";
  // Normalizes WinHTTP's "HTTP/2" to "HTTP/2.0".
  if (resp_.proto == "HTTP/2") resp_.proto = "HTTP/2.0";

  // The raw block starts with the status line and ends with empty lines. Both are skipped, as are
  // lines with no colon or an empty name.
  std::string raw = base::WideToUtf8(QueryString(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF));
  std::string_view rest = raw;
  bool first = true;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = TrimView(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (first) {  // the status line
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos || colon == 0) continue;
    resp_.headers.Add(std::string(TrimView(line.substr(0, colon))), std::string(TrimView(line.substr(colon + 1))));
  }
  resp_.contentLength = -1;
  std::string cl = resp_.headers.Get("Content-Length");
  // Content-Length is ignored when Transfer-Encoding is present. It is used only if it is a whole
  // non-negative decimal: "12abc" stops strtoll at 'a' and leaves the length at -1, meaning
  // unknown.
  if (!cl.empty() && resp_.headers.Get("Transfer-Encoding").empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end && *end == '\0' && v >= 0) resp_.contentLength = v;
  }
  std::string method = req_.method.empty() ? "GET" : req_.method;
  if (resp_.statusCode == 204 || resp_.statusCode == 304) resp_.contentLength = 0;
  // With eof_ set, ReadBody returns 0 without asking WinHTTP, so a HEAD reply or a 204/304 never
  // waits for body bytes.
  if (method == "HEAD" || resp_.contentLength == 0) eof_ = true;
  return base::Ok();
}

// Runs the request up to the reply headers: open, send the request line and headers, send the
// body, then wait for the reply. The header deadline is armed only after the body is sent.
Status Transfer::Run() {
  if (auto s = Open(); !s) return s;
  if (auto s = ctx_.Check(); !s) return s;
  {
    std::lock_guard lock(st_->mu);
    st_->opDone = false;
  }
  // WinHttpSendRequest takes a 32-bit total, so the declared length is clipped here; lengths past
  // 4 GiB are handled just below.
  DWORD total = declared_ ? static_cast<DWORD>(std::min<std::int64_t>(*declared_, 0xFFFFFFFFLL)) : 0;
  bool hasLength = body_ ? declared_.has_value() : false;
  const std::string method = req_.method.empty() ? "GET" : req_.method;
  bool sendsBody = body_ || method == "POST" || method == "PUT" || method == "PATCH";
  if (declared_ && *declared_ > 0xFFFFFFFFLL) {
    // Past 4 GiB the length goes in a header of our own.
    std::wstring h = L"Content-Length: " + std::to_wstring(*declared_) + L"\r\n";
    WinHttpAddRequestHeaders(request_.get(), h.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD);
    // With this value WinHTTP does not add a length of its own, and the body is still written with
    // WinHttpWriteData.
    total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
  } else if (!hasLength) {
    total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
  }
  // Only a real zero total gets here. The ignore-length constant is nonzero, so a body of unknown
  // or very large length never receives "Content-Length: 0".
  if (sendsBody && total == 0) {
    // WinHTTP leaves the length out for some methods; a server would then wait for a body.
    WinHttpAddRequestHeaders(request_.get(), L"Content-Length: 0\r\n", static_cast<DWORD>(-1L),
                             WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  }
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(st_.get());
  if (auto s = Begin("send request", WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                        WINHTTP_NO_REQUEST_DATA, 0, total, context));
      !s)
    return s;
  // The handle is closed so a partly sent request does not stay open; the error is passed on as it
  // is.
  if (auto s = SendBody(); !s) {
    request_.Close();
    return s;
  }
  {
    std::lock_guard lock(st_->mu);
    st_->opDone = false;
    st_->error.reset();
  }
  // Asynchronous: the outcome arrives as HEADERS_AVAILABLE or REQUEST_ERROR, and Wait picks it up.
  if (!WinHttpReceiveResponse(request_.get(), nullptr)) {
    if (st_->cancelled || ctx_.Done()) return base::Fail(CancelError());
    DWORD e = GetLastError();
    if (e == ERROR_WINHTTP_TIMEOUT || e == WSAETIMEDOUT)
      return base::Fail(Error::Wrap("net/http: timeout awaiting response headers", ErrTimeout()));
    return base::Fail(WinError("receive reply", e));
  }
  std::optional<Clock::time_point> deadline;
  // The deadline counts from the start of the wait for headers, after the whole body has been
  // sent.
  if (opts_.responseHeaderTimeout.count() > 0) deadline = Clock::now() + opts_.responseHeaderTimeout;
  if (auto s = Wait("receive reply", deadline); !s) {
    // A timeout from WinHTTP itself or from the deadline in Wait is reported as the same header
    // timeout, unless the context has ended.
    bool timedOut = base::Is(s.error(), ErrTimeout()) && !ctx_.Done();
    if (timedOut) return base::Fail(Error::Wrap("net/http: timeout awaiting response headers", ErrTimeout()));
    return s;
  }
  // A receive time-out of 0 means none, so the header limit does not also cap the slow reads of a
  // large body.
  if (opts_.responseHeaderTimeout.count() > 0) {
    DWORD infinite = 0;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &infinite, sizeof infinite);
  }
  return ReadHeaders();
}

// Returns up to n bytes: first what is left in readBuf, then one 64 KiB WinHTTP read, copying as
// much as the caller asked for. For example, after a read of 65536 bytes, a request for 1000
// returns 1000 and the next calls return the rest before WinHTTP is asked again. A zero n returns
// 0. Once failed_ is set, every call returns that error.
Result<size_t> Transfer::ReadBody(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (failed_) return base::Fail(*failed_);
  {
    std::lock_guard lock(st_->mu);
    if (st_->cancelled) {
      // Cancelled between reads: stop the transfer now.
      request_.Close();
      failed_ = CancelError();
      return base::Fail(*failed_);
    }
  }
  if (bufPos_ < bufLen_) {
    size_t k = std::min(n, bufLen_ - bufPos_);
    std::memcpy(buf, st_->readBuf.data() + bufPos_, k);
    bufPos_ += k;
    return k;
  }
  // The end is checked only after buffered bytes are served, so data read before the end is never
  // lost.
  if (eof_) return size_t{0};
  {
    std::lock_guard lock(st_->mu);
    st_->opDone = false;
    st_->error.reset();
  }
  DWORD want = static_cast<DWORD>(st_->readBuf.size());
  if (auto s = Begin("read reply body", WinHttpReadData(request_.get(), st_->readBuf.data(), want, nullptr)); !s)
    return base::Fail(s.error());
  DWORD got;
  {
    std::lock_guard lock(st_->mu);
    got = st_->bytes;
  }
  if (got == 0) {
    eof_ = true;
    // WinHTTP ends quietly when the server closes early; a declared length tells.
    if (resp_.contentLength >= 0 && received_ < resp_.contentLength) {
      failed_ = Error::New(base::Sprintf("unexpected EOF: reply body ended after %d of %d bytes", received_,
                                         resp_.contentLength));
      return base::Fail(*failed_);
    }
    return size_t{0};
  }
  received_ += got;
  bufPos_ = 0;
  bufLen_ = got;
  size_t k = std::min(n, bufLen_);
  std::memcpy(buf, st_->readBuf.data(), k);
  bufPos_ = k;
  return k;
}

// The response body owns the Transfer. Destroying the body destroys the Transfer, which closes the
// request handle.
class WinHttpBody : public ResponseBody {
 public:
  explicit WinHttpBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(char* buf, size_t n) override { return t_->ReadBody(buf, n); }

 private:
  std::unique_ptr<Transfer> t_;
};

class WinHttpTransport : public Transport {
 public:
  WinHttpTransport(const TransportOptions& opts, std::shared_ptr<Session> s) : opts_(opts), session_(std::move(s)) {}

  // Each call makes its own Transfer and runs it to the reply headers. The Transfer then moves
  // into the response body, so the request stays open until the body is dropped. On failure the
  // Transfer is destroyed here, which closes its handle.
  Result<Response> RoundTrip(const Context& ctx, Request& req) override {
    if (auto s = ctx.Check(); !s) return base::Fail(s.error());
    if (!session_) return base::Fail("winhttp: no session");
    auto t = std::make_unique<Transfer>(ctx, req, opts_, session_);
    if (auto s = t->Run(); !s) return base::Fail(s.error());
    Response r = t->TakeResponse();
    r.body = std::make_unique<WinHttpBody>(std::move(t));
    return r;
  }

 private:
  TransportOptions opts_;
  std::shared_ptr<Session> session_;
};

// Opens an asynchronous session and sets its callback and time-outs. It returns nullptr if
// WinHttpOpen fails, which RoundTrip then reports as "no session".
std::shared_ptr<Session> OpenSession(const TransportOptions& opts) {
  const wchar_t* agent = L"Brindlecove";
  Handle s;
  if (opts.proxyFromEnvironment) {
    s = Handle(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                           WINHTTP_FLAG_ASYNC));
    // Older systems (and Wine) may lack automatic proxy discovery.
    if (!s)
      s = Handle(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                             WINHTTP_FLAG_ASYNC));
  } else {
    s = Handle(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                           WINHTTP_FLAG_ASYNC));
  }
  if (!s) return nullptr;
  // The callback is set on the session. Connection and request handles made from it use the same
  // callback, and only requests carry a context.
  WinHttpSetStatusCallback(s.get(), &OnStatus,
                           WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
  // Resolve and connect within the connect time-out (plus the TLS handshake); sends and body
  // reads have no time-out of their own (as the transports on other platforms), the reply
  // header wait is watched by the request itself.
  int connect = static_cast<int>((opts.connectTimeout + opts.tlsHandshakeTimeout).count());
  WinHttpSetTimeouts(s.get(), connect, connect, 0, 0);
  return std::make_shared<Session>(std::move(s));
}

}  // namespace

// The transport is built even when the session could not be opened; in that case each RoundTrip
// fails.
std::shared_ptr<Transport> NewDefaultTransport(const TransportOptions& opts) {
  return std::make_shared<WinHttpTransport>(opts, OpenSession(opts));
}

}  // namespace brindlecove::platform
