/*
 * Runs a TUS upload against the service. Create POSTs the upload length and metadata to
 * "/upload_file" and resolves the Location it gets back, refusing any location on another origin.
 * PatchFile sends the file from a given offset in chunks. Each chunk goes through SendAuthorized
 * with a new file-section body and moves forward to the server's reported Upload-Offset, asking
 * HEAD when a reply lacks that header. Upload works out the length, creates the upload and patches
 * from 0. After a 409 it asks HEAD for the server's offset and resumes once from there.
 */
#include "internal/upload/tus.hpp"

#include "internal/base/text.hpp"
#include "internal/base/url.hpp"
#include "internal/upload/errors.hpp"
#include "internal/upload/helpers.hpp"
#include "internal/upload/json_util.hpp"
#include "internal/upload/metadata.hpp"
#include "internal/upload/transport.hpp"

namespace brindlecove::upload {
namespace {

// This path is appended to the trimmed base URL, and it is also the label in the error texts of
// the create, head and patch steps.
constexpr const char* kCreatePath = "/upload_file";

// A parse failure becomes "invalid Upload-Offset: parsing "abc": invalid syntax". Negative numbers
// parse successfully, so callers must range-check the result.
base::Result<std::int64_t> ParseOffset(std::string_view text) {
  auto n = base::ParseInt(text);
  if (!n) {
    return base::Fail(base::Errorf("invalid Upload-Offset: %w",
                                   base::Error::New(base::Sprintf("parsing %s: invalid syntax", base::Quote(text)))));
  }
  return *n;
}

}  // namespace

std::string TUSMetadata(const Request& req) {
  // An empty CurrentDir is sent as "/".
  const std::string dir = req.CurrentDir.empty() ? "/" : req.CurrentDir;
  // Both values are base64-encoded and joined as "key value" pairs separated by a comma.
  return "filename " + base::Base64Encode(FileName(req)) + ",currentdir " + base::Base64Encode(dir);
}

base::Result<std::string> ResolveUploadLocation(std::string_view base, std::string_view location) {
  auto loc = base::ParseURL(location);
  if (!loc) return base::Fail(loc.error());
  std::string resolved;
  // A Location that carries a scheme is taken as is.
  if (loc->IsAbs()) {
    resolved = loc->String();
  } else {
    std::string b(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    auto bu = base::ParseURL(b + "/");
    if (!bu) return base::Fail(bu.error());
    resolved = bu->ResolveReference(*loc).String();
  }
  // The bearer token goes only to the service's own scheme, host and port: never to another
  // host, and never from https down to http.
  if (!platform::SameOrigin(base, resolved)) {
    // The refusal message shows the resolved URL only through RedactURL.
    return base::Fail(base::Sprintf("tus upload location %s is not on the service's host", RedactURL(resolved)));
  }
  return resolved;
}

base::Result<std::string> TUSUploader::Create(const base::Context& ctx, std::int64_t length, const Request& req) const {
  // A new ServiceSide is built for each call. The member TokenManager keeps the pointed-to manager
  // alive for the whole call.
  const ServiceSide svc = MakeServiceSide(API, BaseURL, UserAgent, TokenManager);
  const std::string url = svc.baseURL + kCreatePath;
  const std::string meta = TUSMetadata(req);
  // The builder ignores the token it is given because SendAuthorized sets Authorization itself.
  auto resp = SendAuthorized(ctx, svc, req.AccessToken, [&](const std::string&) -> base::Result<platform::Request> {
    platform::Request r;
    r.method = "POST";
    r.url = url;
    r.headers.Set("Tus-Resumable", "1.0.0");
    r.headers.Set("Upload-Length", std::to_string(length));
    r.headers.Set("Upload-Metadata", meta);
    r.body = platform::BodyFromString("");
    r.contentLength = 0;
    return r;
  });
  if (!resp) return base::Fail(resp.error());
  if (!IsSuccess(resp->statusCode)) {
    // The status error keeps the HTTP code, so StatusCode() can read it later, for example 507.
    return base::Fail(StatusErrorFromResponse(*resp, std::string("TUS create ") + kCreatePath).ToError());
  }
  platform::DrainBody(*resp);
  const std::string location = resp->headers.Get("Location");
  if (location.empty()) return base::Fail("tus create missing Location header");
  // BaseURL is passed untrimmed, because ResolveUploadLocation trims it itself.
  return ResolveUploadLocation(BaseURL, location);
}

base::Result<std::int64_t> TUSUploader::HeadOffset(const base::Context& ctx, const std::string& url,
                                                   const Request& req) const {
  const ServiceSide svc = MakeServiceSide(API, BaseURL, UserAgent, TokenManager);
  auto resp = SendAuthorized(ctx, svc, req.AccessToken, [&](const std::string&) -> base::Result<platform::Request> {
    platform::Request r;
    r.method = "HEAD";
    r.url = url;
    r.headers.Set("Tus-Resumable", "1.0.0");
    return r;
  });
  if (!resp) return base::Fail(resp.error());
  if (!IsSuccess(resp->statusCode)) {
    return base::Fail(StatusErrorFromResponse(*resp, std::string("TUS head ") + kCreatePath).ToError());
  }
  platform::DrainBody(*resp);
  const std::string value = resp->headers.Get("Upload-Offset");
  if (value.empty()) return base::Fail("tus head missing Upload-Offset");
  // The offset is returned without a range check. Upload checks it against the file length.
  return ParseOffset(value);
}

base::Result<Result> TUSUploader::PatchFromOffset(const base::Context& ctx, const std::string& path,
                                                  const std::string& url, std::int64_t offset, std::int64_t length,
                                                  const Request& req) const {
  // The file is opened once here, and the same handle serves every chunk.
  auto file = platform::File::Open(path);
  if (!file) return base::Fail(file.error());
  return PatchFile(ctx, std::make_shared<platform::File>(std::move(*file)), url, offset, length, req);
}

base::Result<Result> TUSUploader::PatchFile(const base::Context& ctx, const std::shared_ptr<platform::File>& file,
                                            const std::string& url, std::int64_t offset, std::int64_t length,
                                            const Request& req) const {
  const ServiceSide svc = MakeServiceSide(API, BaseURL, UserAgent, TokenManager);
  // A ChunkSize of 0 or below sends everything that is left in one PATCH. For example, offset 0
  // with length 10 gives a chunk of 10.
  std::int64_t chunk = ChunkSize > 0 ? ChunkSize : length - offset;
  Result acc;
  while (offset < length) {
    // Only the final chunk shrinks. With ChunkSize 4 and length 10, the chunks are 4, 4 and 2.
    if (length - offset < chunk) chunk = length - offset;
    // Copies are taken so the builder sees this iteration's offset and size even if it is called
    // again for a retry.
    const std::int64_t from = offset, size = chunk;
    auto resp = SendAuthorized(ctx, svc, req.AccessToken, [&](const std::string&) -> base::Result<platform::Request> {
      platform::Request r;
      r.method = "PATCH";
      r.url = url;
      r.headers.Set("Tus-Resumable", "1.0.0");
      r.headers.Set("Upload-Offset", std::to_string(from));
      r.headers.Set("Content-Type", "application/offset+octet-stream");
      r.body = FileSection(file, from, size);  // a fresh body each time: a resend starts at from
      r.contentLength = size;
      return r;
    });
    if (!resp) return base::Fail(resp.error());
    if (!IsSuccess(resp->statusCode)) {
      return base::Fail(StatusErrorFromResponse(*resp, std::string("TUS patch ") + kCreatePath).ToError());
    }
    // Each reply body is read up to kResultBodyLimit and merged into acc. An id from an earlier
    // PATCH reply therefore still counts after later, empty replies.
    auto body = ReadLimited(*resp, kResultBodyLimit);
    if (!body) return base::Fail(body.error());
    acc = MergeResult(acc, ResultFromResponse(&*resp, *body, Result{}));

    std::int64_t next = 0;
    const std::string header = resp->headers.Get("Upload-Offset");
    // The Upload-Offset header is preferred. Without it, HEAD gives the server's offset.
    if (!header.empty()) {
      auto n = ParseOffset(header);
      if (!n) return base::Fail(n.error());
      next = *n;
    } else {
      auto n = HeadOffset(ctx, url, req);
      if (!n) return base::Fail(base::Errorf("tus patch response missing Upload-Offset and HEAD verification failed: %w", n.error()));
      next = *n;
    }
    // The offset must strictly grow, otherwise the loop could repeat forever. For example, a PATCH
    // sent at 0 that is answered with 0 fails here.
    if (next <= offset) return base::Fail(base::Sprintf("tus patch made no progress: offset remained %d", next));
    // An offset past the end is refused. For example, 11 for a 10-byte file.
    if (next > length) {
      return base::Fail(base::Sprintf("tus patch returned invalid offset %d beyond file length %d", next, length));
    }
    offset = next;
  }
  return acc;
}

base::Result<Result> TUSUploader::Upload(const base::Context& ctx, const Request& req) const {
  // A token is only required up front when there is no manager to supply one.
  if (!TokenManager && req.AccessToken.empty()) return base::Fail("access token required for TUS");
  auto opened = platform::File::Open(req.Path);
  if (!opened) return base::Fail(opened.error());
  auto file = std::make_shared<platform::File>(std::move(*opened));
  std::int64_t length = req.Size;
  // A Size of 0 means the length is taken from the file system. An empty file therefore creates an
  // upload of length 0, and the PATCH loop never runs.
  if (length == 0) {
    auto size = file->Size();
    if (!size) return base::Fail(size.error());
    length = *size;
  }
  if (length < 0) return base::Fail(base::Sprintf("invalid upload length %d", length));
  auto url = Create(ctx, length, req);
  if (!url) return base::Fail(url.error());
  auto r = PatchFile(ctx, file, *url, 0, length, req);
  // Only a 409 triggers a resume, and only once. An error from the second PatchFile, including
  // another 409, is returned as it is.
  if (!r && StatusCode(r.error()) == 409) {
    auto offset = HeadOffset(ctx, *url, req);
    if (!offset) return base::Fail(offset.error());
    // A server offset outside the file would mean a read at a negative position or a success
    // without the bytes having been sent.
    if (*offset < 0 || *offset > length) {
      return base::Fail(base::Sprintf("tus head returned invalid offset %d for file length %d", *offset, length));
    }
    // The resume reuses the same open file and upload URL from the server's offset.
    r = PatchFile(ctx, file, *url, *offset, length, req);
  }
  if (!r) return base::Fail(r.error());
  // The upload URL is no remote id: only an id the service reports for the file is kept.
  return MergeResult(Result{}, *r);
}

}  // namespace brindlecove::upload
