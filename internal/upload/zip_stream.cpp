/*
 * Sends one file as a single authorized POST to the service's zip-stream endpoint, with the batch
 * described by a JSON object that is base64-encoded into the X-Zip-Metadata header.
 * ZipMetadataJSON builds that object and Upload assembles the call. Upload checks for a
 * credential, opens the file, prepares the header, hands a request builder to SendAuthorized and
 * then turns the reply into an error or an empty result.
 */
#include "internal/upload/zip_stream.hpp"

#include <boost/json.hpp>

#include "internal/base/text.hpp"
#include "internal/upload/errors.hpp"
#include "internal/upload/transport.hpp"

namespace brindlecove::upload {
namespace json = boost::json;

namespace {
constexpr const char* kZipPath = "/api/uploads/zip-stream";
}

std::string ZipMetadataJSON(const ZipMetadata& m) {
  json::object o;  // insertion order is the wire order
  o["batch_id"] = m.BatchID;
  o["total_files"] = m.TotalFiles;
  o["total_bytes"] = m.TotalBytes;
  o["current_dir"] = m.CurrentDir;
  return json::serialize(o);
}

base::Result<Result> ZipStreamUploader::Upload(const base::Context& ctx, const Request& req) const {
  // With no token manager, the request's own token is the only credential, so an empty one fails
  // before the file is even opened.
  if (!TokenManager && req.AccessToken.empty()) return base::Fail("access token required for zip-stream");
  const ServiceSide svc = MakeServiceSide(API, BaseURL, UserAgent, TokenManager);
  auto opened = platform::File::Open(req.Path);
  if (!opened) return base::Fail(opened.error());
  // The file is held by a shared pointer so that each body section made by the builder can refer
  // to the same open file.
  auto file = std::make_shared<platform::File>(std::move(*opened));
  const std::string meta =
      base::Base64Encode(ZipMetadataJSON({req.BatchID, req.BatchFiles, req.BatchBytes, req.CurrentDir}));
  const std::string url = svc.baseURL + kZipPath;
  auto resp = SendAuthorized(ctx, svc, req.AccessToken, [&](const std::string&) -> base::Result<platform::Request> {
    platform::Request r;
    r.method = "POST";
    r.url = url;
    r.headers.Set("Content-Type", "application/zip");
    r.headers.Set("X-Zip-Metadata", meta);
    r.body = FileSection(file, 0, req.Size);  // from the first byte on every send
    r.contentLength = req.Size;
    return r;
  });
  if (!resp) return base::Fail(resp.error());
  // Any non-success status becomes an error tagged with the endpoint path.
  if (!IsSuccess(resp->statusCode)) {
    return base::Fail(StatusErrorFromResponse(*resp, std::string("zip stream ") + kZipPath).ToError());
  }
  // On success the reply body is read and thrown away, and an empty Result is returned.
  platform::DrainBody(*resp);
  // The reply names the batch, not the file: no remote id is reported.
  return Result{};
}

}  // namespace brindlecove::upload
