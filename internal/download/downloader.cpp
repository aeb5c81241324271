/*
 * Downloads one remote file through the service's download endpoint. It builds a list of query
 * forms from the request's ID and path, and sends each as an authorized GET in turn. The first 2xx
 * reply either goes to a temporary file that is committed over the local path, or is streamed as a
 * byte range to the caller's callback. A 400 or 404 reply records its status and a body snippet
 * and moves on to the next form; any other status stops the loop. The recorded failures then
 * become one error, which is marked as not-found only when every code is 400 or 404 and at least
 * one is 404.
 */
#include "internal/download/downloader.hpp"

#include <limits>
#include <vector>

#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/base/url.hpp"
#include "internal/download/send.hpp"
#include "internal/platform/fs.hpp"

namespace brindlecove::download {
namespace {

// Default chunk size for StreamRange when ChunkSize is 0 or below: 1 MiB.
constexpr std::int64_t kDefaultChunk = 1048576;
// At most this many bytes of a failed reply's body are read for the error text.
constexpr std::int64_t kSnippetLimit = 4096;
// Scratch buffer size for copying a whole reply body into the temporary file.
constexpr size_t kCopyBuffer = 256 * 1024;

// ---- attempts -----------------------------------------------------------------------------

struct Attempts {
  std::vector<DownloadAttempt> list;
};

// Parses the endpoint's own query and sets each pair on top of it, so an existing key with the
// same name is replaced and other keys are kept. If that query does not parse, it is dropped. The
// test shows the encoded keys come out sorted, for example "id=z&v=2".
std::string WithQuery(const base::URL& endpoint, const std::vector<std::pair<std::string, std::string>>& kv) {
  base::URL u = endpoint;
  auto q = base::ParseQuery(u.rawQuery);
  base::QueryValues values = q ? *q : base::QueryValues{};
  for (const auto& [k, v] : kv) values.Set(k, v);
  u.rawQuery = values.Encode();
  return u.String();
}

// ---- failure texts --------------------------------------------------------------------------

struct Failures {
  std::vector<std::string> texts;
  std::vector<int> codes;

  // Decided by the status codes: a reason phrase may be missing (HTTP/2) or worded otherwise.
  bool NotFound() const {
    bool seen404 = false;
    for (int c : codes) {
      if (c != 400 && c != 404) return false;
      seen404 = seen404 || c == 404;
    }
    return seen404;
  }
};

// The attempt count is the number of recorded failures, not the number of query forms built. The
// not-found sentinel is wrapped with %w, so callers can test it with base::Is while the full text
// is still shown.
base::Error Exhausted(std::string_view prefix, const Request& req, const Failures& f) {
  std::string msg = base::Sprintf("%sdownload failed for %q after %d attempt(s): %s", prefix, req.RemotePath,
                                  static_cast<int>(f.texts.size()), base::JoinStrings(f.texts, "; "));
  if (f.NotFound()) return base::Errorf("%w: %s", ErrRemoteFileNotFound(), msg);
  return base::Error::New(msg);
}

// Gives the inclusive last byte for a Range header, for example offset 10 and length 25 give 34.
// It returns the largest int64 when offset+length-1 would overflow: offset 5 with length INT64_MAX
// gives 9223372036854775807.
std::int64_t RangeEnd(std::int64_t offset, std::int64_t length) {
  if (length > std::numeric_limits<std::int64_t>::max() - offset) return std::numeric_limits<std::int64_t>::max();
  return offset + length - 1;
}

// Parses "bytes a-b/n" (n may be "*"); returns a.
std::optional<std::int64_t> ContentRangeStart(std::string_view v) {
  v = base::TrimSpace(v);
  if (!base::HasPrefix(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return base::ParseInt(base::TrimSpace(v.substr(0, dash)));
}

// Reads until n bytes are in buf or the body ends.
base::Result<size_t> ReadFull(platform::ResponseBody& body, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = body.Read(buf + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error e = base::Error::New("unexpected EOF");
  return e;
}

// Discards n bytes, using buf as scratch. If the body ends before n bytes are read, this is an
// error, because the bytes after them would be delivered at wrong offsets.
base::Status Skip(platform::ResponseBody& body, std::int64_t n, std::vector<char>& buf) {
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(buf.size())));
    auto r = body.Read(buf.data(), want);
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail(ErrUnexpectedEOF());
    n -= static_cast<std::int64_t>(*r);
  }
  return base::Ok();
}

base::Status WriteResponse(platform::Response& resp, const std::string& localPath) {
  const std::string dir = base::DirPath(localPath);
  // The temporary file is created in the target's own folder, so that folder must exist first.
  if (auto s = platform::MkdirAll(dir); !s) return s;
  auto tmp = platform::TempFile::Create(dir, ".download-*");
  if (!tmp) return base::Fail(tmp.error());
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    auto r = resp.body->Read(buf.data(), buf.size());
    if (!r) return base::Fail(r.error());  // tmp removes itself
    if (*r == 0) break;
    if (auto s = tmp->Write(std::string_view(buf.data(), *r)); !s) return s;
  }
  // The target is replaced only here, after the whole body has been written. Any earlier return
  // leaves an existing file at localPath as it was.
  return tmp->Commit(localPath);
}

// A 206 reply must start where this side expects. Any other 2xx reply is taken to be the whole
// file, so the first offset bytes are skipped locally. For example, offset 100 with length 10
// against a server that ignores Range gets 200, skips 100 bytes and delivers one chunk at 100.
base::Status StreamResponse(platform::Response& resp, StreamRangeOptions opts, bool rangeSent) {
  std::int64_t offset = opts.Offset;
  std::int64_t length = opts.Length;
  // StreamRange has already made ChunkSize positive, so this cast cannot wrap.
  const size_t chunk = static_cast<size_t>(opts.ChunkSize);
  std::vector<char> buf(chunk);
  if (resp.statusCode == 206) {
    // Bytes written at the wrong place would corrupt a hydrated file: the range must start where
    // it was asked to.
    auto start = ContentRangeStart(resp.headers.Get("Content-Range"));
    // Without a Range header, a 206 can only be valid if it starts at byte 0.
    std::int64_t want = rangeSent ? offset : 0;
    if (!start || *start != want) {
      return base::Fail(base::Errorf("unexpected content range %q for offset %d",
                                     resp.headers.Get("Content-Range"), want));
    }
    if (!rangeSent && offset > 0) {
      if (auto s = Skip(*resp.body, offset, buf); !s) return s;
    }
  } else if (offset > 0) {
    if (auto s = Skip(*resp.body, offset, buf); !s) return s;
  }
  // A negative length means read to the end, so the loop stops only on a short read. A positive
  // length stops the loop once it reaches 0.
  while (length != 0) {
    // Reads min(length, chunk) while bounded. For example, length 25 with chunk 10 reads 10, 10,
    // then 5.
    size_t want = (length > 0 && length < static_cast<std::int64_t>(chunk)) ? static_cast<size_t>(length) : chunk;
    auto n = ReadFull(*resp.body, buf.data(), want);
    if (!n) return base::Fail(n.error());
    if (*n > 0) {
      if (auto s = opts.OnChunk(offset, std::string_view(buf.data(), *n)); !s) return s;
      // Only a bounded length counts down, so a negative length stays negative until the body
      // ends.
      if (length > 0) length -= static_cast<std::int64_t>(*n);
      offset += static_cast<std::int64_t>(*n);
    }
    // A short read means the body has ended. For a read-to-the-end stream this is the normal
    // finish. For a bounded stream the file was shorter than asked: for example, 295 plus 10 on a
    // 300-byte file delivers 5 bytes, then fails.
    if (*n < want) {
      if (length <= 0) return base::Ok();
      return base::Fail(ErrUnexpectedEOF());
    }
  }
  return base::Ok();
}

}  // namespace

const base::Error& ErrRemoteFileNotFound() {
  static const base::Error e = base::Error::New("remote file not found");
  return e;
}

// Collapses the slashes, then drops the leading one. For example "a//b/./c.txt" gives "a/b/c.txt"
// and "/Docs/x" gives "Docs/x", while "/" or "." gives "".
std::string RelativeRemotePath(std::string_view p) {
  std::string c = base::CleanSlash(p);
  if (c == "." || c == "/") return "";
  return std::string(base::TrimPrefix(c, "/"));
}

std::string APICurrentDir(std::string_view d) { return RelativeRemotePath(d); }

// Same cleaning as RelativeRemotePath, but it keeps or adds one leading slash: "Docs" gives
// "/Docs". The root still gives "".
std::string APIAbsoluteCurrentDir(std::string_view d) {
  std::string c = base::CleanSlash(d);
  if (c == "." || c == "/") return "";
  if (c.front() != '/') c.insert(c.begin(), '/');
  return c;
}

// For example "/Docs/Q1 report.pdf" gives ("Docs", "Q1 report.pdf"), and "report.txt" gives ("",
// "report.txt").
std::pair<std::string, std::string> SplitRemotePath(std::string_view p) {
  std::string c = base::CleanSlash(p);
  return {APICurrentDir(base::DirSlash(c)), base::BaseSlash(c)};
}

std::pair<std::string, std::string> SplitRemotePathAbsolute(std::string_view p) {
  std::string c = base::CleanSlash(p);
  return {APIAbsoluteCurrentDir(base::DirSlash(c)), base::BaseSlash(c)};
}

// Order matters, because RunAttempts sends the forms in this order: ID forms first, then path
// forms. An endpoint that does not parse gives no attempts.
std::vector<DownloadAttempt> DownloadAttempts(std::string_view endpoint, const Request& req) {
  std::vector<DownloadAttempt> out;
  auto u = base::ParseURL(endpoint);
  if (!u) return out;
  // Skips a form whose full URL equals one already listed, so the same request is never sent
  // twice.
  auto add = [&](std::string name, std::vector<std::pair<std::string, std::string>> kv) {
    std::string url = WithQuery(*u, kv);
    for (const auto& a : out) {
      if (a.url == url) return;
    }
    out.push_back({std::move(name), std::move(url)});
  };
  if (!req.RemoteID.empty()) {
    add("id", {{"id", req.RemoteID}});
    add("file_id", {{"file_id", req.RemoteID}});
  }
  if (!req.RemotePath.empty()) {
    add("path", {{"path", req.RemotePath}});
    std::string rel = RelativeRemotePath(req.RemotePath);
    // Added only when cleaning changed the path, for example when the path has a leading slash.
    if (!rel.empty() && rel != req.RemotePath) add("path-relative", {{"path", rel}});
    auto [dir, name] = SplitRemotePath(req.RemotePath);
    add("filename/currentdir", {{"filename", name}, {"currentdir", dir}});
    auto [absDir, absName] = SplitRemotePathAbsolute(req.RemotePath);
    // For a file at the root, such as "/report.txt", both folders are empty, so both absolute
    // forms are left out.
    if (!absDir.empty() && absDir != dir) {
      add("filename/currentdir-absolute", {{"filename", absName}, {"currentdir", absDir}});
      // Ensures exactly one trailing slash, for example "/Docs" becomes "/Docs/".
      std::string trailing = std::string(base::TrimRight(absDir, "/")) + "/";
      add("filename/currentdir-absolute-trailing", {{"filename", absName}, {"currentdir", trailing}});
    }
  }
  return out;
}

namespace {

// Sends the attempts in order; handle is called with the first 2xx reply.
base::Status RunAttempts(const HTTPDownloader& d, const base::Context& ctx, const Request& req,
                         std::string_view prefix, const platform::Headers& extra,
                         const std::function<base::Status(platform::Response&)>& handle) {
  // Checked before any request, so bad input never reaches the network.
  if (!d.TokenManager && req.AccessToken.empty()) return base::Fail("access token required for download");
  if (req.RemotePath.empty() && req.RemoteID.empty()) return base::Fail("remote path required");
  std::string base(d.BaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto attempts = DownloadAttempts(base + "/api/files/download", req);
  if (attempts.empty()) {
    return base::Fail(base::Sprintf("%sdownload failed for %q: no download attempts were made", prefix, req.RemotePath));
  }
  const platform::HttpClient client = ClientOrDefault(d.API);
  Failures failures;
  for (const auto& a : attempts) {
    // The request is built inside a callback, so the header uses whatever token the auth layer
    // supplies.
    auto resp = SendAuthorized(ctx, client, d.TokenManager.get(), req.AccessToken, [&](const std::string& token) {
      platform::Request r;
      r.method = "GET";
      r.url = a.url;
      r.headers.Set("Authorization", "Bearer " + token);
      if (!d.UserAgent.empty()) r.headers.Set("User-Agent", d.UserAgent);
      // Extra headers are applied last, so one with the same name replaces an earlier header.
      for (const auto& [k, v] : extra.All()) r.headers.Set(k, v);
      return base::Result<platform::Request>(std::move(r));
    });
    // A transport failure returns at once, unwrapped, and no further forms are tried.
    if (!resp) return base::Fail(resp.error());
    // The handler's result becomes the result of the whole call. No later form is tried, even if
    // the handler fails.
    if (resp->statusCode >= 200 && resp->statusCode <= 299) return handle(*resp);
    auto body = platform::ReadBody(*resp, kSnippetLimit);
    if (!body) return base::Fail(body.error());
    std::string snippet = base::TrimSpaceCopy(*body);
    failures.texts.push_back(base::Sprintf("%s => %s%s", a.name, resp->status, snippet.empty() ? "" : ": " + snippet));
    failures.codes.push_back(resp->statusCode);
    // Only 400 and 404 suggest that another query form might work. Any other status, such as 403
    // or 500, ends the loop.
    if (resp->statusCode != 400 && resp->statusCode != 404) break;
  }
  return base::Fail(Exhausted(prefix, req, failures));
}

}  // namespace

base::Status HTTPDownloader::Download(const base::Context& ctx, const Request& req) const {
  // No extra headers and no prefix on the error text.
  return RunAttempts(*this, ctx, req, "", {}, [&](platform::Response& resp) {
    return WriteResponse(resp, req.LocalPath);
  });
}

base::Status HTTPDownloader::StreamRange(const base::Context& ctx, const Request& req, StreamRangeOptions opts) const {
  if (!TokenManager && req.AccessToken.empty()) return base::Fail("access token required for download");
  if (req.RemotePath.empty() && req.RemoteID.empty()) return base::Fail("remote path required");
  if (!opts.OnChunk) return base::Fail("stream chunk handler is required");
  if (opts.Offset < 0) opts.Offset = 0;
  // Returns before any request is sent.
  if (opts.Length == 0) return base::Ok();
  if (opts.ChunkSize <= 0) opts.ChunkSize = static_cast<int>(kDefaultChunk);
  platform::Headers extra;
  // A Range header is sent only for a bounded, enabled request. Otherwise the whole body is
  // fetched and the bytes before Offset are skipped locally.
  const bool rangeSent = opts.Length > 0 && !opts.DisableRange;
  // For example offset 10 with length 25 gives "bytes=10-34".
  if (rangeSent) extra.Set("Range", base::Sprintf("bytes=%d-%d", opts.Offset, RangeEnd(opts.Offset, opts.Length)));
  return RunAttempts(*this, ctx, req, "stream ", extra, [&](platform::Response& resp) {
    return StreamResponse(resp, opts, rangeSent);
  });
}

}  // namespace brindlecove::download
