/*
 * Uploads one file in parts through the service. Upload posts the file's folder, name and size to
 * the init endpoint and gets back an upload id, a part size and presigned part URLs, using Parser
 * or DefaultDirectInitParser. EnsureParts then fills in parts 1..count, signing any the reply left
 * out through Signer or SignPart. Each part's byte range is read from one shared open file and
 * sent to its URL in order, and its ETag is kept. The ETags become a completion body (Completer or
 * DefaultDirectCompleter) that is posted to the complete endpoint, whose reply gives the Result.
 * Every step returns at once on failure, and nothing here calls Abort.
 */
#include "internal/upload/direct_multipart.hpp"

#include <map>

#include <boost/json.hpp>

#include "internal/upload/errors.hpp"
#include "internal/upload/helpers.hpp"
#include "internal/upload/json_util.hpp"
#include "internal/upload/metadata.hpp"
#include "internal/upload/transport.hpp"

namespace brindlecove::upload {
namespace json = boost::json;

namespace {
constexpr const char* kInitPath = "/api/uploads/init";
constexpr const char* kSignPath = "/api/uploads/sign-part";
constexpr const char* kCompletePath = "/api/uploads/complete";
constexpr const char* kAbortPath = "/api/uploads/abort";

// Removes all leading and trailing double quotes, so an ETag header of "abc" in quotes yields abc;
// a header of only quotes yields an empty string, which Upload rejects as a missing ETag.
std::string StripQuotes(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}
}  // namespace

// Rounds up: size 10 with partSize 4 gives 2 + 1 = 3 parts, size 8 gives exactly 2. A zero or
// negative size or partSize gives 0.
std::int64_t PartCount(std::int64_t size, std::int64_t partSize) {
  if (size <= 0 || partSize <= 0) return 0;
  // Written without size + partSize - 1, which could overflow.
  return size / partSize + (size % partSize != 0 ? 1 : 0);
}

// upload_id must be a string and part_size an integer. An absent or null "parts" leaves Parts
// empty, and Upload then rejects the reply.
base::Result<DirectInitResult> DefaultDirectInitParser(std::string_view body) {
  auto v = ParseJSON(body);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("multipart init reply is not a JSON object");
  const auto& o = v->as_object();
  DirectInitResult r;
  auto id = StringMember(o, "upload_id");
  auto size = IntMember(o, "part_size");
  if (!id || !size) return base::Fail("multipart init reply: \"upload_id\" or \"part_size\" has the wrong type");
  r.UploadID = *id;
  r.PartSize = *size;
  if (const json::value* parts = o.if_contains("parts"); parts && !parts->is_null()) {
    if (!parts->is_array()) return base::Fail("multipart init reply: \"parts\" is not a list");
    for (const auto& p : parts->as_array()) {
      if (!p.is_object()) return base::Fail("multipart init reply: a part is not an object");
      auto n = IntMember(p.as_object(), "part_number");
      auto url = StringMember(p.as_object(), "url");
      // The range check keeps the cast to int below from overflowing. Part 0 passes here, but
      // EnsureParts only looks up numbers from 1, so it is never used.
      if (!n || !url || *n < 0 || *n > 0x7fffffff) return base::Fail("multipart init reply: a part has the wrong type");
      r.Parts.push_back({static_cast<int>(*n), *url});
    }
  }
  return r;
}

// Keys are written in insertion order, and parts and ETags appear in the order given, with the
// ETags unchanged.
base::Result<std::string> DefaultDirectCompleter(const std::string& uploadID, const std::vector<PartETag>& parts) {
  json::array list;
  for (const auto& p : parts) {
    json::object o;  // insertion order: "PartNumber" then "ETag"
    o["PartNumber"] = p.PartNumber;
    o["ETag"] = p.ETag;
    list.push_back(std::move(o));
  }
  json::object body;
  body["parts"] = std::move(list);
  body["upload_id"] = uploadID;
  return json::serialize(body);
}

// A token is required only when no TokenManager is set. The whole body is read before the status
// check so that a failure's error can quote it. A reply without a string url, or with an empty
// one, is a failure.
base::Result<std::string> DirectMultipartUploader::SignPart(const base::Context& ctx, const std::string& token,
                                                            const std::string& uploadID, int partNumber) const {
  json::object req;
  req["part_number"] = partNumber;
  req["upload_id"] = uploadID;
  if (!TokenManager && token.empty()) return base::Fail("access token required for sign-part");
  const ServiceSide svc = MakeServiceSide(API, BaseURL, UserAgent, TokenManager);
  auto resp = PostJSON(ctx, svc, kSignPath, token, json::serialize(req));
  if (!resp) return base::Fail(resp.error());
  auto body = platform::ReadBody(*resp);
  if (!body) return base::Fail(body.error());
  if (!IsSuccess(resp->statusCode)) {
    return base::Fail(
        StatusErrorFromBody(resp->statusCode, std::string("direct multipart sign part ") + kSignPath, *body).ToError());
  }
  auto v = ParseJSON(*body);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("sign-part reply is not a JSON object");
  auto url = StringMember(v->as_object(), "url");
  if (!url) return base::Fail("sign-part reply: \"url\" is not a string");
  if (url->empty()) return base::Fail("sign-part missing url");
  return *url;
}

// For a 10-byte file with partSize 4 and listed parts 1 and 3, count is 3: parts 1 and 3 keep
// their listed URLs, part 2 is signed, and the result is 1, 2, 3. Listed numbers above count never
// reach the output. An empty file gives count 0 and an empty list.
base::Result<std::vector<PresignedPart>> DirectMultipartUploader::EnsureParts(const base::Context& ctx,
                                                                             const std::string& uploadID,
                                                                             std::int64_t partSize,
                                                                             const std::vector<PresignedPart>& listed,
                                                                             const Request& req) const {
  std::map<std::int64_t, std::string> byNumber;
  for (const auto& p : listed) byNumber[p.PartNumber] = p.URL;  // a later duplicate wins
  const std::int64_t count = PartCount(req.Size, partSize);
  // The cap keeps the int casts of part numbers in range and bounds the number of signing
  // requests.
  if (count > 10000000) return base::Fail(base::Sprintf("multipart upload would need %d parts", count));
  std::vector<PresignedPart> out;
  for (std::int64_t n = 1; n <= count; ++n) {
    auto it = byNumber.find(n);
    if (it != byNumber.end()) {
      out.push_back({static_cast<int>(n), it->second});
      continue;
    }
    // Signing happens one part at a time, and the first failure ends the whole call.
    auto url = Signer ? Signer(ctx, req.AccessToken, uploadID, static_cast<int>(n))
                      : SignPart(ctx, req.AccessToken, uploadID, static_cast<int>(n));
    if (!url) return base::Fail(url.error());
    out.push_back({static_cast<int>(n), *url});
  }
  return out;
}

base::Result<Result> DirectMultipartUploader::Upload(const base::Context& ctx, const Request& req) const {
  if (!TokenManager && req.AccessToken.empty()) return base::Fail("access token required for direct multipart");
  const ServiceSide svc = MakeServiceSide(API, BaseURL, UserAgent, TokenManager);

  // The service gets only the folder, name and size, and it chooses the part size in its reply.
  json::object init;
  init["currentdir"] = req.CurrentDir;
  init["filename"] = FileName(req);
  init["size"] = req.Size;
  auto resp = PostJSON(ctx, svc, kInitPath, req.AccessToken, json::serialize(init));
  if (!resp) return base::Fail(resp.error());
  // The body is read fully before the status check so that the error can include it.
  auto body = platform::ReadBody(*resp);
  if (!body) return base::Fail(body.error());
  if (!IsSuccess(resp->statusCode)) {
    return base::Fail(
        StatusErrorFromBody(resp->statusCode, std::string("direct multipart init ") + kInitPath, *body).ToError());
  }
  auto parsed = Parser ? Parser(*body) : DefaultDirectInitParser(*body);
  if (!parsed) return base::Fail(parsed.error());
  // An init reply with no presigned parts fails here, even though EnsureParts could sign every
  // part.
  if (parsed->UploadID.empty() || parsed->Parts.empty()) return base::Fail("missing upload ID or presigned parts");
  // A zero or negative part size would make PartCount return 0 and the offsets meaningless, so it
  // is rejected.
  if (parsed->PartSize <= 0) {
    return base::Fail(base::Sprintf("invalid multipart part size %d", parsed->PartSize));
  }
  auto parts = EnsureParts(ctx, parsed->UploadID, parsed->PartSize, parsed->Parts, req);
  if (!parts) return base::Fail(parts.error());

  auto file = platform::File::Open(req.Path);
  if (!file) return base::Fail(file.error());
  // All parts read sections of this one handle by offset, so the file is opened once.
  auto shared = std::make_shared<platform::File>(std::move(*file));
  std::vector<PartETag> etags;
  for (const auto& part : *parts) {
    // Part numbers start at 1. With part size 4 and a 10-byte file, part 3 has offset 8 and length
    // min(4, 2) = 2.
    const std::int64_t offset = parsed->PartSize * (part.PartNumber - 1);
    const std::int64_t length = std::min(parsed->PartSize, req.Size - offset);
    auto put = SendPresigned(ctx, svc, part.URL, {}, FileSection(shared, offset, length), length);
    if (!put) return base::Fail(put.error());
    if (!IsSuccess(put->statusCode)) {
      return base::Fail(
          StatusErrorFromResponse(*put, base::Sprintf("direct multipart presigned PUT part %d", part.PartNumber))
              .ToError());
    }
    // Only the ETag header of a part reply is used; its body is discarded.
    platform::DrainBody(*put);
    std::string etag = StripQuotes(put->headers.Get("ETag"));
    if (etag.empty()) return base::Fail(base::Sprintf("missing ETag for part %d", part.PartNumber));
    etags.push_back({part.PartNumber, std::move(etag)});
  }

  // The ETags are in part order, because EnsureParts returns parts 1..count in order.
  auto completion = Completer ? Completer(parsed->UploadID, etags) : DefaultDirectCompleter(parsed->UploadID, etags);
  if (!completion) return base::Fail(completion.error());
  auto fin = PostJSON(ctx, svc, kCompletePath, req.AccessToken, *completion);
  if (!fin) return base::Fail(fin.error());
  if (!IsSuccess(fin->statusCode)) {
    return base::Fail(
        StatusErrorFromResponse(*fin, std::string("direct multipart complete ") + kCompletePath).ToError());
  }
  // The completion reply is read only up to kResultBodyLimit before being turned into the Result.
  auto reply = ReadLimited(*fin, kResultBodyLimit);
  if (!reply) return base::Fail(reply.error());
  // The multipart upload id is no remote id: only an id the service reports for the file is kept.
  return ResultFromResponse(&*fin, *reply, Result{});
}

// Unlike Upload, there is no check for a missing token here. A failed reply's body goes into the
// error; a successful one is drained.
base::Status DirectMultipartUploader::Abort(const base::Context& ctx, const Request& req,
                                            const std::string& uploadID) const {
  const ServiceSide svc = MakeServiceSide(API, BaseURL, UserAgent, TokenManager);
  json::object body;
  body["upload_id"] = uploadID;
  auto resp = PostJSON(ctx, svc, kAbortPath, req.AccessToken, json::serialize(body));
  if (!resp) return base::Fail(resp.error());
  if (!IsSuccess(resp->statusCode)) {
    return base::Fail(StatusErrorFromResponse(*resp, std::string("direct multipart abort ") + kAbortPath).ToError());
  }
  platform::DrainBody(*resp);
  return base::Ok();
}

}  // namespace brindlecove::upload
