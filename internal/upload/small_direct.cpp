/*
 * Uploads one file in three round trips. It announces the file at the init endpoint, PUTs its
 * bytes to the presigned URL the reply returns, and then confirms the file at the complete
 * endpoint. The init reply is turned into PresignedFile entries by the configured Parser or by
 * DefaultSmallInitParser, and the confirm reply supplies the Result. A non-success status at any
 * step becomes a status error built from that response, and the upload stops there.
 */
#include "internal/upload/small_direct.hpp"

#include <boost/json.hpp>

#include "internal/upload/errors.hpp"
#include "internal/upload/helpers.hpp"
#include "internal/upload/json_util.hpp"
#include "internal/upload/metadata.hpp"
#include "internal/upload/transport.hpp"

namespace brindlecove::upload {
namespace json = boost::json;

namespace {
constexpr const char* kInitPath = "/api/uploads/small/init-batch";
constexpr const char* kCompletePath = "/api/uploads/small/complete";
}  // namespace

base::Result<std::vector<PresignedFile>> DefaultSmallInitParser(std::string_view body) {
  auto v = ParseJSON(body);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("small upload init reply is not a JSON object");
  std::vector<PresignedFile> out;
  const json::value* files = v->as_object().if_contains("files");
  // A missing or null "files" gives an empty list rather than an error. Upload then fails with "no
  // presigned URLs returned".
  if (!files || files->is_null()) return out;
  if (!files->is_array()) return base::Fail("small upload init reply: \"files\" is not a list");
  for (const auto& item : files->as_array()) {
    if (!item.is_object()) return base::Fail("small upload init reply: a file entry is not an object");
    const auto& o = item.as_object();
    PresignedFile f;
    auto name = StringMember(o, "name");
    auto url = StringMember(o, "url");
    auto method = StringMember(o, "method");
    // If StringMember does not yield a string for name, url or method in an entry, the whole reply
    // is rejected.
    if (!name || !url || !method) return base::Fail("small upload init reply: a member is not a string");
    f.Name = *name;
    f.URL = *url;
    f.Method = *method;
    // "headers" is optional, and null counts as absent. Each value must be a string, and these
    // headers are later sent with the presigned PUT.
    if (const json::value* h = o.if_contains("headers"); h && !h->is_null()) {
      if (!h->is_object()) return base::Fail("small upload init reply: \"headers\" is not an object");
      for (const auto& kv : h->as_object()) {
        if (!kv.value().is_string()) return base::Fail("small upload init reply: a header value is not a string");
        f.Headers[std::string(kv.key())] = std::string(kv.value().as_string());
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

base::Result<Result> SmallDirectUploader::Upload(const base::Context& ctx, const Request& req) const {
  // Without a TokenManager, the request's own token is the only credential, so an empty token is
  // refused before any request is sent.
  if (!TokenManager && req.AccessToken.empty()) return base::Fail("access token required for small direct upload");
  const ServiceSide svc = MakeServiceSide(API, BaseURL, UserAgent, TokenManager);
  const std::string name = FileName(req);

  // This builds a body such as
  // {"files":[{"currentdir":"Pictures","name":"photo.jpg","size":70000}]}.
  json::object entry;
  entry["currentdir"] = req.CurrentDir;
  entry["name"] = name;
  entry["size"] = req.Size;
  json::object announce;
  announce["files"] = json::array{entry};
  auto resp = PostJSON(ctx, svc, kInitPath, req.AccessToken, json::serialize(announce));
  if (!resp) return base::Fail(resp.error());
  // The body is read before the status check so that a failure can be reported with the service's
  // own error text.
  auto body = platform::ReadBody(*resp);
  if (!body) return base::Fail(body.error());
  if (!IsSuccess(resp->statusCode)) {
    return base::Fail(StatusErrorFromBody(resp->statusCode, std::string("small upload init ") + kInitPath, *body).ToError());
  }
  auto files = Parser ? Parser(*body) : DefaultSmallInitParser(*body);
  if (!files) return base::Fail(files.error());
  if (files->empty()) return base::Fail("no presigned URLs returned");
  // If no entry has this file's name, the first entry is used. For entries named a and b and a
  // file named c, a is chosen.
  const PresignedFile* chosen = &files->front();
  for (const auto& f : *files) {
    if (f.Name == name) {
      chosen = &f;
      break;
    }
  }
  // An empty method means PUT. Any other method is refused, because only a PUT is ever sent.
  if (!chosen->Method.empty() && chosen->Method != "PUT") {
    return base::Fail(base::Sprintf("unexpected presigned method: %s", chosen->Method));
  }

  auto file = platform::File::Open(req.Path);
  if (!file) return base::Fail(file.error());
  // The file goes into a shared_ptr so the FileSection covering bytes 0 to req.Size can hold on to
  // it while the PUT body is streamed.
  auto shared = std::make_shared<platform::File>(std::move(*file));
  auto put = SendPresigned(ctx, svc, chosen->URL, chosen->Headers, FileSection(shared, 0, req.Size), req.Size);
  if (!put) return base::Fail(put.error());
  if (!IsSuccess(put->statusCode)) return base::Fail(StatusErrorFromResponse(*put, "small upload presigned PUT").ToError());
  // A successful PUT reply is read to its end and discarded.
  platform::DrainBody(*put);

  // The confirmation names the file only by name, as in {"files":[{"name":"photo.jpg"}]}.
  json::object done;
  done["name"] = name;
  json::object confirm;
  confirm["files"] = json::array{done};
  auto fin = PostJSON(ctx, svc, kCompletePath, req.AccessToken, json::serialize(confirm));
  if (!fin) return base::Fail(fin.error());
  if (!IsSuccess(fin->statusCode)) {
    return base::Fail(StatusErrorFromResponse(*fin, std::string("small upload complete ") + kCompletePath).ToError());
  }
  // The confirm reply is read up to kResultBodyLimit before the Result is taken from it.
  auto reply = ReadLimited(*fin, kResultBodyLimit);
  if (!reply) return base::Fail(reply.error());
  // The file name is no remote id: only an id the service reports for the file is kept.
  return ResultFromResponse(&*fin, *reply, Result{});
}

}  // namespace brindlecove::upload
