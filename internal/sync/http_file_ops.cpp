/*
 * Sends move, delete, folder-create and folder-delete requests as JSON to the service and turns
 * the replies into results. Each public operation first checks for a token manager and its
 * required fields, blanks placeholder ids and builds a key-ordered body with the client operation
 * id. It then calls sendJSON, which sends through auth::DoWithRefresh, reads a capped reply and
 * turns any non-2xx status into an error. Deletes treat "already gone" as success and a failed
 * if-match as a stale error. Moves and folder creates build their entry from the request when the
 * reply is empty, cut off or does not parse.
 */
#include "internal/sync/http_file_ops.hpp"

#include <boost/json.hpp>

#include "internal/auth/request.hpp"
#include "internal/base/text.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/reply_reader.hpp"

namespace brindlecove::sync {
namespace {

// Every value is written as a JSON string, so empty fields such as "if_match" are still sent, as
// "".
std::string encodeBody(const HTTPFileOperator::Body& body) {
  boost::json::object o;
  o.reserve(body.size());
  // Members keep insertion order, and the map gives byte order of the keys.
  for (const auto& [k, v] : body) o[base::ToValidUTF8(k)] = base::ToValidUTF8(v);
  return boost::json::serialize(o);
}

// An empty id adds no member, so sendJSON then sends no Idempotency-Key header.
void putOperationID(HTTPFileOperator::Body* body, const std::string& id) {
  if (!id.empty()) (*body)["client_operation_id"] = id;
}

// The id that may go out as "id": blank for a placeholder the upload side recorded.
std::string serviceID(const std::string& id, const std::string& path) {
  return isPlaceholderRemoteID(id, path) ? "" : id;
}

// A body of only whitespace counts as blank and is handled like a 204.
bool blankBody(const std::string& b) { return base::TrimSpace(b).empty(); }

}  // namespace

// Only a 404 that carries an error qualifies. The text is lowercased first, so any error text
// containing "not found", in any case, counts as already gone.
bool isRemoteDeleteAlreadyGone(int status, const std::optional<base::Error>& err) {
  if (status != 404 || !err) return false;
  std::string t = base::ToLower(err->Text());
  return base::Contains(t, "source_object_not_found") || base::Contains(t, "path not found") ||
         base::Contains(t, "not found");
}

// Only a 412 with an error qualifies, matched case-insensitively on either phrase.
bool isStaleIfMatch(int status, const std::optional<base::Error>& err) {
  if (status != 412 || !err) return false;
  std::string t = base::ToLower(err->Text());
  return base::Contains(t, "stale_if_match") || base::Contains(t, "precondition failed");
}

// A trimmed id that is empty is never a placeholder. Otherwise the checks run in order: the zip
// marker, a URL or rooted path, then equality with the last segment of the canonical path. For
// example, "a.txt" with a path whose canonical form is "x/a.txt" is a placeholder.
bool isPlaceholderRemoteID(std::string_view id, std::string_view path) {
  std::string_view t = base::TrimSpace(id);
  if (t.empty()) return false;
  if (t == "zip-stream") return true;
  if (base::Contains(t, "://") || t.starts_with('/') || t.starts_with('\\')) return true;
  std::string p = canonicalLocalRemotePath(path);
  // Without a slash the whole canonical path is the name; an empty name matches no id.
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(p)
                                                     : std::string_view(p).substr(slash + 1);
  return !name.empty() && t == name;
}

jsonExchange HTTPFileOperator::sendJSON(const base::Context& ctx, const std::string& method,
                                        const std::string& path, const Body& body) {
  // Once set, this client is kept for all later calls.
  if (!API.transport()) API = platform::HttpClient(platform::NewDefaultTransport());
  // Trailing slashes are trimmed from BaseURL, so a base ending in "/" still joins the path with a
  // single slash.
  const std::string url = std::string(base::TrimRight(BaseURL, "/")) + path;
  // The body is encoded once, outside the callback, so every request the callback builds carries
  // the same bytes.
  const std::string encoded = encodeBody(body);
  std::string key;
  // The idempotency key is the trimmed client_operation_id; if it is blank after trimming, no
  // header is sent.
  if (auto it = body.find("client_operation_id"); it != body.end()) {
    key = base::TrimSpaceCopy(it->second);
  }
  auto resp = auth::DoWithRefresh(
      ctx, API, TokenManager.get(), "", [&](const std::string& tok) -> base::Result<platform::Request> {
        platform::Request r;
        r.method = method;
        r.url = url;
        r.body = platform::BodyFromString(encoded);
        r.headers.Set("Authorization", auth::BearerValue(tok));
        r.headers.Set("Content-Type", "application/json");
        if (!key.empty()) r.headers.Set("Idempotency-Key", key);
        if (!UserAgent.empty()) r.headers.Set("User-Agent", UserAgent);
        return r;
      });
  jsonExchange ex;
  // A failed send leaves Status at 0 and the body empty.
  if (!resp) {
    ex.Err = resp.error();
    return ex;
  }
  ex.Status = resp->statusCode;
  // At most kFileOperationReplyLimit (8192) bytes are read; Truncated records that more followed.
  auto read = platform::ReadBody(*resp, kFileOperationReplyLimit, &ex.Truncated);
  if (!read) {
    ex.Err = read.error();
    return ex;
  }
  ex.Body = std::move(*read);
  // Any 2xx status returns with no error, even with an empty body.
  if (ex.Status >= 200 && ex.Status <= 299) return ex;
  // The error text holds the status and a snippet of the body; the delete predicates match against
  // this text.
  std::string snippet = bodySnippet(ex.Body);
  ex.Err = base::Error::New(base::Sprintf("file operation failed: %s%s", resp->status,
                                          snippet.empty() ? "" : ": " + snippet));
  return ex;
}

base::Status HTTPFileOperator::deleteWithRules(const base::Context& ctx, const std::string& method,
                                               const std::string& path, const Body& body,
                                               const std::string& ifMatch) {
  jsonExchange ex = sendJSON(ctx, method, path, body);
  if (!ex.Err) return base::Ok();
  // Treating a missing object as deleted lets a repeated delete succeed.
  if (isRemoteDeleteAlreadyGone(ex.Status, ex.Err)) return base::Ok();
  // The object changed after the version the caller saw. Deleting it without the version check
  // would destroy that newer version, so it is left in place and reported as stale; the next
  // pass lists it again.
  if (isStaleIfMatch(ex.Status, ex.Err) && !ifMatch.empty()) {
    // The %w wrap lets callers test for ErrRemoteDeleteStale. A 412 without an if-match from the
    // caller is returned as a plain error.
    return base::Fail(base::Errorf("%w: %s", ErrRemoteDeleteStale(), ex.Err->Text()));
  }
  return base::Fail(*ex.Err);
}

base::Status HTTPFileOperator::Delete(const base::Context& ctx, const DeleteRequest& req) {
  if (!TokenManager) return base::Fail("token manager required for file delete");
  if (req.RemoteID.empty() && req.Path.empty()) {
    return base::Fail("file delete requires remote id or path");
  }
  // After blanking, a request whose only identifier was a placeholder fails. For example, RemoteID
  // "zip-stream" with an empty Path yields an empty id and no path.
  std::string id = serviceID(req.RemoteID, req.Path);
  if (id.empty() && req.Path.empty()) return base::Fail("file delete requires remote id or path");
  // id, path and if_match are always sent, even when empty.
  Body body{{"id", id}, {"path", req.Path}, {"if_match", req.IfMatch}};
  putOperationID(&body, req.ClientOperationID);
  return deleteWithRules(ctx, "POST", "/api/files/delete", body, req.IfMatch);
}

base::Status HTTPFileOperator::DeleteFolder(const base::Context& ctx, const DeleteFolderRequest& req) {
  if (!TokenManager) return base::Fail("token manager required for folder delete");
  if (req.RemoteID.empty() && req.Path.empty()) {
    return base::Fail("folder delete requires remote id or path");
  }
  std::string id = serviceID(req.RemoteID, req.Path);
  if (id.empty() && req.Path.empty()) return base::Fail("folder delete requires remote id or path");
  // Folder deletes use DELETE on the folders endpoint, with "type":"folder" in the body.
  Body body{{"type", "folder"}, {"id", id}, {"path", req.Path}, {"if_match", req.IfMatch}};
  putOperationID(&body, req.ClientOperationID);
  return deleteWithRules(ctx, "DELETE", "/api/files/folders", body, req.IfMatch);
}

base::Result<RemoteEntry> HTTPFileOperator::Move(const base::Context& ctx, const MoveRequest& req) {
  if (!TokenManager) return base::Fail("token manager required for file move");
  if (req.RemoteID.empty() && req.FromPath.empty()) {
    return base::Fail("file move requires remote id or source path");
  }
  if (req.ToPath.empty()) return base::Fail("file move requires destination path");
  std::string id = serviceID(req.RemoteID, req.FromPath);
  if (id.empty() && req.FromPath.empty()) {
    return base::Fail("file move requires remote id or source path");
  }
  Body body{{"id", id}, {"from_path", req.FromPath}, {"to_path", req.ToPath}, {"if_match", req.IfMatch}};
  putOperationID(&body, req.ClientOperationID);
  jsonExchange ex = postJSON(ctx, "/api/files/move", body);
  if (ex.Err) return base::Fail(*ex.Err);
  // The fallback uses the blanked id, the canonical destination path and the caller's if-match as
  // the ETag.
  RemoteEntry fallback{.RemoteID = id, .Path = canonicalLocalRemotePath(req.ToPath),
                       .MetadataETag = req.IfMatch};
  // The move happened; a reply that was cut at the read limit or does not parse must not turn
  // it into a failure, so the entry is then built from the request.
  if (ex.Status == 204 || blankBody(ex.Body) || ex.Truncated) return fallback;
  auto e = parseFileOperationEntry(ex.Body, req.ToPath);
  if (!e) return fallback;
  // Fields the reply leaves empty are filled from the request, so a reply without an id keeps the
  // id that was sent.
  if (e->RemoteID.empty()) e->RemoteID = id;
  if (e->Path.empty()) e->Path = fallback.Path;
  if (e->MetadataETag.empty()) e->MetadataETag = req.IfMatch;
  return e;
}

base::Result<RemoteEntry> HTTPFileOperator::CreateFolder(const base::Context& ctx,
                                                         const CreateFolderRequest& req) {
  if (!TokenManager) return base::Fail("token manager required for folder create");
  if (req.Path.empty()) return base::Fail("folder create requires path");
  Body body{{"type", "folder"}, {"path", req.Path}};
  putOperationID(&body, req.ClientOperationID);
  jsonExchange ex = postJSON(ctx, "/api/files/folders", body);
  if (ex.Err) return base::Fail(*ex.Err);
  // The fallback folder entry has no remote id.
  RemoteEntry fallback{.Path = canonicalLocalRemotePath(req.Path), .IsDir = true};
  if (ex.Status == 204 || blankBody(ex.Body) || ex.Truncated) return fallback;
  auto e = parseFileOperationEntry(ex.Body, req.Path);
  if (!e) return fallback;
  if (e->Path.empty()) e->Path = fallback.Path;
  // IsDir is forced to true whatever the reply says.
  e->IsDir = true;
  return e;
}

}  // namespace brindlecove::sync
