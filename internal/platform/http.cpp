/*
 * Provides the platform-neutral parts of the HTTP layer: a header list with case-insensitive
 * names, request body sources, reply-body helpers, status phrases and the client that sends
 * requests. Request bodies implement BodySource's Read, Rewind and Length over a string, a byte
 * window of a file, or caller-supplied functions. HttpClient::Do sends a request through its own
 * transport or a process-wide default one and wraps failures with the method and URL. Under a
 * client time-out it attaches the time-out context to the response, so the context stays alive
 * until the response releases its keep-alive hold.
 */
#include "internal/platform/http.hpp"

#include <algorithm>
#include <cctype>

#include "internal/platform/fs.hpp"

namespace brindlecove::platform {

// ---- Headers ----------------------------------------------------------------------------

namespace {
// Compares byte by byte after std::tolower, so only case differences are ignored; strings of
// different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

// Keeps any earlier entries of the same name, so one name may hold several values in insertion
// order.
void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// Replaces the first entry whose name matches case-insensitively, keeping its position but taking
// the new spelling, then removes every later entry with that name. Example:
// [("Accept","a"),("X","1"),("accept","b")] after Set("ACCEPT","c") becomes
// [("ACCEPT","c"),("X","1")]. If nothing matches, the pair is appended.
void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
  if (it == items_.end()) {
    items_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->first = std::move(name);
  it->second = std::move(value);
  // n views the stored name, which stays valid because remove_if only moves entries after it.
  std::string_view n = it->first;
  auto next = std::remove_if(it + 1, items_.end(), [&](const auto& kv) { return EqualFold(kv.first, n); });
  items_.erase(next, items_.end());
}

// Removes every value of the name, whatever its case.
void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// Returns the first value only, and an empty string both for a missing name and for an empty
// value; Has tells the two apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& kv : items_)
    if (EqualFold(kv.first, name)) return kv.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& kv : items_)
    if (EqualFold(kv.first, name)) out.push_back(kv.second);
  return out;
}

// ---- request bodies ---------------------------------------------------------------------

namespace {

// Serves a body held in memory. Its length is known, and Rewind always succeeds because the data
// is kept.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string d) : data_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never exceeds data_.size(), so the subtraction cannot wrap. At the end k is 0, which
    // signals end of body.
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  Status Rewind() override {
    pos_ = 0;
    return base::Ok();
  }
  std::optional<std::int64_t> Length() const override { return static_cast<std::int64_t>(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Serves length bytes starting at offset. ReadAt leaves the file pointer where it was and pos_
// alone tracks progress, so Rewind only has to reset pos_.
class FileBody : public BodySource {
 public:
  FileBody(File f, std::int64_t offset, std::int64_t length)
      : file_(std::move(f)), offset_(offset), length_(length) {}
  Result<size_t> Read(char* buf, size_t n) override {
    std::int64_t left = length_ - pos_;
    if (left <= 0) return size_t{0};
    size_t want = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(n)));
    auto r = file_.ReadAt(buf, want, offset_ + pos_);
    // After a failed read pos_ stays put, so a retry starts at the same place.
    if (!r) return r;
    pos_ += static_cast<std::int64_t>(*r);
    return r;
  }
  Status Rewind() override {
    pos_ = 0;
    return base::Ok();
  }
  std::optional<std::int64_t> Length() const override { return length_; }

 private:
  File file_;
  std::int64_t offset_;
  std::int64_t length_;
  std::int64_t pos_ = 0;
};

// Adapts caller-supplied functions. Length is whatever the caller gave, and may be empty when
// unknown.
class ReaderBody : public BodySource {
 public:
  ReaderBody(std::function<Result<size_t>(char*, size_t)> read, std::function<Status()> reset,
             std::optional<std::int64_t> length)
      : read_(std::move(read)), reset_(std::move(reset)), length_(length) {}
  Result<size_t> Read(char* buf, size_t n) override { return read_(buf, n); }
  Status Rewind() override {
    // Without a reset function the body can be read only once.
    if (!reset_) return base::Fail("body cannot be rewound");
    return reset_();
  }
  std::optional<std::int64_t> Length() const override { return length_; }

 private:
  std::function<Result<size_t>(char*, size_t)> read_;
  std::function<Status()> reset_;
  std::optional<std::int64_t> length_;
};

}  // namespace

std::shared_ptr<BodySource> BodyFromString(std::string data) {
  return std::make_shared<StringBody>(std::move(data));
}

// A negative length means up to the end of the file. Example: a 100-byte file with offset 30 gives
// length 70, and offset 150 gives 0 rather than a negative length. The file is opened before the
// offset check, so a missing file is reported even when the offset is also bad.
Result<std::shared_ptr<BodySource>> BodyFromFile(const std::string& path, std::int64_t offset, std::int64_t length) {
  auto f = File::Open(path, kOpenRead);
  if (!f) return base::Fail(f.error());
  if (offset < 0) return base::Fail(base::Sprintf("body from %s: negative offset %d", path, offset));
  if (length < 0) {
    auto size = f->Size();
    if (!size) return base::Fail(size.error());
    length = std::max<std::int64_t>(0, *size - offset);
  }
  return std::shared_ptr<BodySource>(std::make_shared<FileBody>(std::move(*f), offset, length));
}

std::shared_ptr<BodySource> BodyFromReader(std::function<Result<size_t>(char*, size_t)> read,
                                           std::function<Status()> reset, std::optional<std::int64_t> length) {
  return std::make_shared<ReaderBody>(std::move(read), std::move(reset), length);
}

// ---- reply bodies -----------------------------------------------------------------------

Result<std::string> ReadBody(Response& resp, std::int64_t limit, bool* truncated) {
  // A negative limit reads until the body ends. truncated, when not null, is set only when the
  // limit was reached and at least one more byte followed.
  if (truncated) *truncated = false;
  std::string out;
  // A response with no body yields an empty string.
  if (!resp.body) return out;
  char buf[32 * 1024];
  for (;;) {
    size_t want = sizeof buf;
    if (limit >= 0) {
      std::int64_t left = limit - static_cast<std::int64_t>(out.size());
      if (left <= 0) {
        // One more byte tells whether the body went on.
        char extra;
        // The probe byte is consumed and discarded, and a read error here is ignored. Example:
        // with limit 10 and a 15-byte body, 10 bytes are returned and truncated is set; with a
        // body of exactly 10 bytes the probe reads 0 and truncated stays false.
        auto r = resp.body->Read(&extra, 1);
        if (r && *r > 0 && truncated) *truncated = true;
        return out;
      }
      // Never asks for more than the limit leaves, so out never grows past limit.
      want = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want)));
    }
    auto r = resp.body->Read(buf, want);
    if (!r) return base::Fail(r.error());
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

// Reads and discards the rest of the body. It stops at end of body, at the first read error, or
// once the byte count reaches the cap; a read that starts below the cap may carry the count past
// it by less than one buffer.
void DrainBody(Response& resp) {
  if (!resp.body) return;
  // Past this much it is cheaper to drop the connection than to read on.
  constexpr size_t kMaxDrain = 256 * 1024;
  char buf[16 * 1024];
  size_t total = 0;
  while (total < kMaxDrain) {
    auto r = resp.body->Read(buf, sizeof buf);
    if (!r || *r == 0) return;
    total += *r;
  }
}

// ---- status text ------------------------------------------------------------------------

std::string_view StatusText(int code) {
  // Returns the standard reason phrase, or an empty string for any code not listed.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Built once on first use and returned by reference, so every caller sees the same object to match
// against.
const Error& ErrTimeout() {
  static const Error e = Error::New("timeout");
  return e;
}

// ---- transports and the client ----------------------------------------------------------

TransportOptions TransferTransportOptions() {
  // Preset for transfers; its 300 s wait for response headers is far longer than any of its other
  // limits.
  TransportOptions o;
  o.connectTimeout = std::chrono::seconds(30);
  o.keepAlive = std::chrono::seconds(30);
  o.tlsHandshakeTimeout = std::chrono::seconds(30);
  o.responseHeaderTimeout = std::chrono::seconds(300);
  o.idleConnTimeout = std::chrono::seconds(90);
  o.expectContinueTimeout = std::chrono::seconds(10);
  return o;
}

std::shared_ptr<Transport> NewTransferTransport() { return NewDefaultTransport(TransferTransportOptions()); }

namespace {

// "Get", "Post", ... as Go's url.Error names the operation.
std::string OpName(std::string_view method) {
  // Keeps the first character and lowercases the rest: "POST" becomes "Post" and "DELETE" becomes
  // "Delete", while "get" stays "get".
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Created on first use and then shared by every client that has no transport of its own;
// function-local static initialization is thread-safe in C++11 and later.
const std::shared_ptr<Transport>& SharedDefaultTransport() {
  static const std::shared_ptr<Transport> t = NewDefaultTransport();
  return t;
}

// What a reply read under a client time-out keeps alive: the time-out context and its cancel.
struct TimeoutHold {
  // inner carries the response's previous keepAlive, so wrapping it does not drop what it held.
  TimeoutHold(Context c, base::CancelFunc f, std::shared_ptr<void> in)
      : ctx(std::move(c)), cancel(std::move(f)), inner(std::move(in)) {}
  TimeoutHold(const TimeoutHold&) = delete;
  TimeoutHold& operator=(const TimeoutHold&) = delete;
  Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<void> inner;
  // Cancelling when the hold is destroyed releases the time-out once the response lets go of it.
  ~TimeoutHold() {
    if (cancel) cancel();
  }
};

}  // namespace

// A timeout_ of zero or less sends the request under the caller's context alone.
Result<Response> HttpClient::Do(const Context& ctx, Request& req) const {
  const std::shared_ptr<Transport>& t = transport_ ? transport_ : SharedDefaultTransport();
  std::string op = OpName(req.method.empty() ? "GET" : req.method);
  if (timeout_.count() <= 0) {
    auto r = t->RoundTrip(ctx, req);
    // Example: a failed POST to u gives "Post \"u\": <cause>", with the cause wrapped so it can
    // still be matched.
    if (!r) return base::Fail(base::Errorf("%s %q: %w", op, req.url, r.error()));
    return r;
  }
  auto [tctx, cancel] = base::WithTimeout(ctx, timeout_);
  auto r = t->RoundTrip(tctx, req);
  if (!r) {
    // The time-out is blamed only when the derived context hit its deadline while the caller's own
    // context is not done. A caller's cancel or an earlier caller deadline is therefore not
    // reported as the client time-out.
    bool ours = tctx.Err() && base::Is(*tctx.Err(), base::ErrDeadlineExceeded()) && !ctx.Done();
    // On failure there is no response to hold the context, so it is cancelled now.
    cancel();
    if (ours)
      return base::Fail(
          base::Errorf("%s %q: %w (Client.Timeout exceeded while awaiting headers)", op, req.url, r.error()));
    return base::Fail(base::Errorf("%s %q: %w", op, req.url, r.error()));
  }
  // On success the cancel is handed to a TimeoutHold stored in keepAlive. The time-out context
  // then lives, and its cancel waits, until the response releases that hold.
  r->keepAlive = std::make_shared<TimeoutHold>(tctx, std::move(cancel), std::move(r->keepAlive));
  return r;
}

}  // namespace brindlecove::platform
