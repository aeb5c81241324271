// Download, presigned PUT targets, small, multipart, resumable and zip uploads.
//
// Options read (Settings::options):
//   "download.forms"      comma list of the query forms served: "id", "file_id", "path",
//                         "filename" (filename + currentdir); default all. Others get 400.
//   "download.range"      "off": Range is ignored (the whole file, 200)
//   "storage.s3"          an S3 endpoint with bucket ("http://127.0.0.1:PORT/bucket"): presigned
//                         URLs point there (path style) instead of at this service's /_storage/
//   "multipart.part_size" bytes per part (default: the config's direct_upload.part_size, else
//                         5 MiB)
//   "multipart.listed"    how many part URLs the init reply lists (default 1; the rest are
//                         signed one by one)
//   "tus.location"        "absolute": the create reply's Location is a full URL (default: a path)
//   "tus.accept_max"      at most this many bytes of each PATCH are kept (a partial acceptance)
//   "tus.omit_offset"     "1": PATCH replies carry no Upload-Offset (the client asks HEAD)
//   "upload.root"         the account's top-level folder ("/Sync"): the upload folder a client
//                         sends is taken relative to it, as the real service does (clients drop
//                         that leading segment from the folder). Default "/": relative to the
//                         tree's root.
//
// Uploaded files land in the tree at upload.root/currentdir/name once the upload completes; a
// leading "/" of currentdir (TUS sends "/" for the top) is still relative to upload.root. A
// client that does not drop the segment gets the repeated folder (/Sync/Sync/...), as it would
// on the real service. Storage targets on this service are PUT /_storage/<session>[/<part>];
// they check no token.
#include <algorithm>
#include <cctype>
#include <regex>

#include "testing/fakeservice/endpoints.hpp"
#include "testing/fakeservice/fake_service.hpp"

namespace brindlecove::fakeservice {

namespace json = boost::json;

namespace {

// Part size used when neither the multipart.part_size option nor the config sets one.
constexpr std::int64_t kDefaultPartSize = 5 * 1024 * 1024;
// Largest slice the download provider writes per call.
constexpr size_t kProviderChunk = 1 << 20;
// Downloads up to this many bytes are set as a plain body; longer ones are streamed through a
// content provider.
constexpr size_t kInlineLimit = 8 << 20;

// Looks up a string option in the model's settings and returns def when the key is absent.
std::string Option(const Model& m, const std::string& key, const std::string& def = "") {
  auto it = m.options.find(key);
  return it == m.options.end() ? def : it->second;
}

// Parses an unsigned decimal of 1 to 18 digits; signs, spaces and empty input give nullopt, and
// the length cap keeps the value within int64. Because Option returns "" for unset keys,
// ParseNum(Option(...)) is nullopt when an option is unset or is not a plain number.
std::optional<std::int64_t> ParseNum(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Joins a client folder and a name into a tree path; an empty folder becomes the root before the
// join and CleanPath.
std::string JoinDir(std::string dir, const std::string& name) {
  if (dir.empty()) dir = "/";
  return CleanPath(dir + "/" + name);
}

// Where an upload into the client's folder dir lands (see "upload.root" above). The folder and
// name are cleaned on their own first, so ".." cannot climb out of the upload root.
std::string UploadTarget(const Model& m, const std::string& dir, const std::string& name) {
  return CleanPath(CleanPath(Option(m, "upload.root")) + CleanPath(dir + "/" + name));
}

// JSON shape that upload completion replies use for a landed file; content_hash carries the
// entry's sha256.
json::object FileJSON(const Entry& e) {
  return json::object{{"id", e.id},        {"path", e.path},
                      {"size", e.size},    {"content_hash", e.sha256},
                      {"metadata_etag", e.metadataEtag}, {"modified", e.mtime}};
}

// Decodes standard base64 ('+' and '/') and stops at the first character outside the alphabet, so
// '=' padding and anything after it are ignored. bits starts at -8, so a byte is emitted only once
// eight bits have built up. The first character leaves bits at -2 and the second reaches 4 and
// emits one byte, so four characters give three bytes.
std::string Base64Decode(std::string_view in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = chars.find(c);
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// "filename <b64>,currentdir <b64>" -> map.
std::map<std::string, std::string> ParseTusMetadata(const std::string& header) {
  // Splits on commas, then splits each pair at its first space into a key and a base64 value. A
  // pair without a space is dropped, and a repeated key keeps its last value. The loop runs while
  // start <= size, so a trailing empty segment is visited and skipped.
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    std::string pair = header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t sp = pair.find(' ');
    if (sp != std::string::npos) out[pair.substr(0, sp)] = Base64Decode(pair.substr(sp + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Reads a streamed request body into out; false when the client went away.
bool ReadAll(const httplib::ContentReader& reader, std::string& out) {
  // The callback always accepts more data, so false can only come from the reader itself.
  return reader([&](const char* data, size_t n) {
    out.append(data, n);
    return true;
  });
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// ---- S3 (moto) backing ---------------------------------------------------------------------

constexpr const char* kS3Credential =
    "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=0";

// An S3 endpoint split into the origin the client connects to and the bucket path that prefixes
// object keys.
struct S3Target {
  std::string scheme_host;  // "http://127.0.0.1:PORT"
  std::string bucket_path;  // "/bucket"
};

std::optional<S3Target> ParseS3(const std::string& url) {
  static const std::regex re(R"(^(https?://[^/]+)(/[^/?#]+)/?$)");
  std::smatch m;
  if (!std::regex_match(url, m, re)) return std::nullopt;
  return S3Target{m[1], m[2]};
}

// Each call builds a fresh client; the 60-second timeouts bound how long a stalled storage server
// can hold a handler.
httplib::Client S3Client(const S3Target& t) {
  httplib::Client c(t.scheme_host);
  c.set_read_timeout(std::chrono::seconds(60));
  c.set_write_timeout(std::chrono::seconds(60));
  // The S3 server takes an unsigned request without credentials as anonymous (and refuses its
  // reads); it does not check the signature, so any credential will do for a test server.
  c.set_default_headers({{"Authorization", kS3Credential}});
  return c;
}

// Creates the bucket with a PUT and ignores the result, so a bucket that already exists does no
// harm; it is called before URLs into the bucket are handed out.
void EnsureBucket(const S3Target& t) {
  auto c = S3Client(t);
  (void)c.Put(t.bucket_path, "", "application/octet-stream");
}

// A transport failure and any non-200 status are reported as the same failure; each caller maps it
// to its own status.
base::Result<std::string> S3Get(const S3Target& t, const std::string& key) {
  auto c = S3Client(t);
  auto r = c.Get(t.bucket_path + "/" + key);
  if (!r || r->status != 200) return base::Fail("storage GET failed");
  return r->body;
}

// ---- shared state helpers --------------------------------------------------------------------

std::string NewSession(Model& m, std::string kind, const std::string& dir, const std::string& name,
                       std::int64_t length) {
  // Registers an upload session and returns its id. The prefix passed for the id is the kind's
  // first letter plus "u_", for example "su_" for small and "tu_" for tus. The target path is
  // fixed here from the folder and name.
  UploadSession s;
  s.id = m.NewId(kind.substr(0, 1) + "u_");
  s.kind = std::move(kind);
  s.currentDir = dir;
  s.fileName = name;
  s.targetPath = UploadTarget(m, dir, name);
  s.length = length;
  s.createdAt = m.Now();
  // The id is copied before the session is moved into the map.
  std::string id = s.id;
  m.uploads[id] = std::move(s);
  return id;
}

// Stores a finished upload in the tree; returns the file's JSON.
base::Result<json::object> Land(Model& m, UploadSession& s, std::string content) {
  // On success the session is marked completed and its buffered bytes and parts are freed. The
  // session itself stays in uploads, so later requests find it completed rather than unknown.
  auto e = m.AddFile(s.targetPath, std::move(content));
  if (!e) return base::Fail(e.error());
  s.completed = true;
  s.bytes.clear();
  s.parts.clear();
  return FileJSON(**e);
}

// ---- download ------------------------------------------------------------------------------

bool FormServed(const Model& m, const std::string& form) {
  // An unset option serves every form. Commas are added at both ends so only whole names match:
  // with "file_id,path" the search for ",id," fails even though "id" appears inside "file_id".
  std::string forms = Option(m, "download.forms");
  if (forms.empty()) return true;
  std::string padded = "," + forms + ",";
  return padded.find("," + form + ",") != std::string::npos;
}

// Resolves the file and copies it under the state lock, then serves the bytes outside the lock.
void DownloadHandler(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kDownload, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  // The content sits in a shared_ptr because the content provider runs after this function returns
  // and must keep it alive.
  std::shared_ptr<std::string> content;
  std::string form;
  bool ignoreRange = false;
  int status = svc.WithState([&](Model& m) -> int {
    ignoreRange = Option(m, "download.range") == "off";
    const Entry* e = nullptr;
    // The first parameter present, in the order id, file_id, path, filename, picks the form; a
    // request carrying both id and path is served by id.
    if (req.has_param("id")) {
      form = "id";
      if (FormServed(m, form)) e = m.FindById(req.get_param_value("id"));
    } else if (req.has_param("file_id")) {
      form = "file_id";
      if (FormServed(m, form)) e = m.FindById(req.get_param_value("file_id"));
    } else if (req.has_param("path")) {
      form = "path";
      if (FormServed(m, form)) e = m.FindByPath(CleanPath(req.get_param_value("path")));
    } else if (req.has_param("filename")) {
      form = "filename";
      if (FormServed(m, form)) e = m.FindByPath(JoinDir(req.get_param_value("currentdir"), req.get_param_value("filename")));
    } else {
      return 400;
    }
    // A disabled form gets 400 even when the file exists, because e was never looked up.
    if (!FormServed(m, form)) return 400;
    if (!e || e->isDir) return 404;
    content = std::make_shared<std::string>(e->content);
    return 200;
  });
  if (status == 400) return FakeService::ReplyError(res, 400, "bad_request", "unsupported download form " + form);
  if (status == 404) return FakeService::ReplyError(res, 404, "not_found", "file not found");

  // For an empty file, to is -1 and length comes out 0.
  const auto total = static_cast<std::int64_t>(content->size());
  std::int64_t from = 0, to = total - 1;
  std::string range = req.get_header_value("Range");
  // Only a single "bytes=a-" or "bytes=a-b" range is recognized; suffix ranges such as
  // "bytes=-500", multiple ranges and other units fall through to the whole file with 200.
  static const std::regex re(R"(^bytes=(\d+)-(\d*)$)");
  std::smatch m;
  if (!ignoreRange && !range.empty() && std::regex_match(range, m, re)) {
    auto a = ParseNum(m[1].str());
    auto b = m[2].str().empty() ? std::optional<std::int64_t>(total - 1) : ParseNum(m[2].str());
    if (!a || !b || *a >= total || *b < *a) {
      res.set_header("Content-Range", "bytes */" + std::to_string(total));
      return FakeService::ReplyError(res, 416, "range", "range not satisfiable");
    }
    from = *a;
    to = std::min(*b, total - 1);
    FakeService::SetStatus(res, 206);
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                        std::to_string(total));
  } else {
    FakeService::SetStatus(res, 200);
  }
  res.set_header("Accept-Ranges", "bytes");
  const auto length = static_cast<size_t>(to - from + 1);
  if (length <= kInlineLimit) {
    // Small replies go as a plain body, so the body faults (truncate, cut connection) apply.
    res.set_content(content->substr(static_cast<size_t>(from), length), "application/octet-stream");
    return;
  }
  // Each provider call writes at most 1 MiB, starting at from+offset, and the library calls again
  // until length bytes are sent.
  res.set_content_provider(length, "application/octet-stream",
                           [content, from](size_t offset, size_t n, httplib::DataSink& sink) {
                             n = std::min(n, kProviderChunk);
                             return sink.write(content->data() + from + offset, n);
                           });
}

// ---- storage targets on this service -------------------------------------------------------

void StoragePut(FakeService& svc, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
  // Capture 1 is the session id; capture 2 is the part number, empty for a single-object PUT.
  const std::string id = req.matches[1];
  const std::string partText = req.matches[2];
  const bool isPart = !partText.empty();
  // The body is read before a fault is answered, so the connection stays usable.
  std::string body;
  if (!ReadAll(reader, body)) return;
  // isPart picks the fault route, so part PUTs and single-object PUTs can be faulted separately.
  if (svc.ApplyFault(isPart ? route::kMultipartPut : route::kSmallPut, req, res)) return;
  std::string declared = req.get_header_value("Content-Length");
  // A header that does not parse yields an empty optional, which compares unequal, so it is
  // answered 400 as well.
  if (!declared.empty() && ParseNum(declared) != static_cast<std::int64_t>(body.size())) {
    return FakeService::ReplyError(res, 400, "short_body", "body shorter than Content-Length");
  }
  // The ETag is the first 32 hex characters of the body's SHA-256; it is stored unquoted and sent
  // quoted.
  std::string etag = Sha256Hex(body).substr(0, 32);
  bool ok = svc.WithState([&](Model& m) {
    auto it = m.uploads.find(id);
    // Completed and aborted sessions are refused the same way as unknown ones.
    if (it == m.uploads.end() || it->second.completed || it->second.aborted) return false;
    if (isPart) {
      // A later PUT of the same part number replaces the earlier bytes and ETag.
      int n = static_cast<int>(ParseNum(partText).value_or(0));
      it->second.parts[n] = std::move(body);
      it->second.partEtags[n] = etag;
    } else {
      it->second.bytes = std::move(body);
      // offset records how many bytes of a single-object upload have arrived.
      it->second.offset = static_cast<std::int64_t>(it->second.bytes.size());
    }
    return true;
  });
  if (!ok) return FakeService::ReplyError(res, 404, "no_upload", "unknown upload " + id);
  res.set_header("ETag", Quoted(etag));
  FakeService::SetStatus(res, 200);
}

// ---- small uploads -------------------------------------------------------------------------

std::string StorageURL(FakeService& svc, const Model& m, const std::string& id, int part) {
  // With storage.s3 set, the URL is the object URL "<endpoint>/uploads/<id>" with no query, and
  // part is ignored here. Otherwise it is this service's /_storage/<id>, with "/<part>" added for
  // part > 0, plus an X-Signature query that StoragePut does not check.
  std::string s3 = Option(m, "storage.s3");
  if (!s3.empty()) {
    std::string key = s3 + "/uploads/" + id;
    return key;  // parts get their query added by the caller
  }
  std::string url = svc.BaseURL() + "/_storage/" + id;
  if (part > 0) url += "/" + std::to_string(part);
  return url + "?X-Signature=" + Sha256Hex(id + std::to_string(part)).substr(0, 24);
}

// Creates one small-upload session per object in "files" and replies with a PUT URL for each, in
// request order; entries that are not objects are skipped. A missing name or folder becomes empty,
// and a missing or non-integer size becomes -1, which turns off the length check at completion.
void SmallInit(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kSmallInit, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  auto body = FakeService::ParseJSONBody(req, res);
  if (!body) return;
  const json::value* files = body->if_contains("files");
  if (!files || !files->is_array()) return FakeService::ReplyError(res, 400, "bad_request", "files required");
  std::string s3;
  json::array out;
  svc.WithState([&](Model& m) {
    s3 = Option(m, "storage.s3");
    for (const auto& f : files->as_array()) {
      if (!f.is_object()) continue;
      const auto& o = f.as_object();
      std::string name = o.contains("name") && o.at("name").is_string() ? std::string(o.at("name").as_string()) : "";
      std::string dir = o.contains("currentdir") && o.at("currentdir").is_string()
                            ? std::string(o.at("currentdir").as_string())
                            : "";
      std::int64_t size = o.contains("size") && o.at("size").is_int64() ? o.at("size").as_int64() : -1;
      std::string id = NewSession(m, "small", dir, name, size);
      out.push_back(json::object{{"name", name},
                                 {"url", StorageURL(svc, m, id, 0)},
                                 {"method", "PUT"},
                                 {"headers", json::object{{"Content-Type", "application/octet-stream"}}}});
    }
  });
  // The bucket is created after the state lock is released, so the network call stays out of
  // WithState.
  if (auto t = ParseS3(s3)) EnsureBucket(*t);
  FakeService::ReplyJSON(res, 200, json::object{{"files", std::move(out)}});
}

// Completes the small upload named by the first entry of "files"; later entries are ignored. The
// content comes from S3 when storage.s3 is set, and otherwise from the bytes StoragePut stored.
void SmallComplete(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kSmallComplete, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  auto body = FakeService::ParseJSONBody(req, res);
  if (!body) return;
  const json::value* files = body->if_contains("files");
  if (!files || !files->is_array() || files->as_array().empty() || !files->as_array()[0].is_object()) {
    return FakeService::ReplyError(res, 400, "bad_request", "files required");
  }
  const auto& first = files->as_array()[0].as_object();
  std::string name = first.contains("name") && first.at("name").is_string() ? std::string(first.at("name").as_string()) : "";
  // The earliest announced, uncompleted upload of that name.
  std::string id, s3;
  svc.WithState([&](Model& m) {
    s3 = Option(m, "storage.s3");
    for (auto& [k, s] : m.uploads) {
      // Among uncompleted small sessions with that name, the one with the smallest createdAt wins;
      // the id.empty() test stops an empty key from being looked up on the first match.
      if (s.kind == "small" && !s.completed && s.fileName == name && (id.empty() || s.createdAt < m.uploads[id].createdAt)) id = k;
    }
  });
  if (id.empty()) return FakeService::ReplyError(res, 404, "no_upload", "no pending upload named " + name);
  std::optional<std::string> fromS3;
  if (auto t = ParseS3(s3)) {
    // The object is fetched outside the lock; a missing object means it was never PUT, and the
    // reply is 409.
    auto got = S3Get(*t, "uploads/" + id);
    if (!got) return FakeService::ReplyError(res, 409, "not_uploaded", "object missing in storage");
    fromS3 = std::move(*got);
  }
  int status = 200;
  json::object file;
  svc.WithState([&](Model& m) {
    UploadSession& s = m.uploads[id];
    std::string content = fromS3 ? std::move(*fromS3) : s.bytes;
    // With a declared size, content of any other length is refused with 409 and the session stays
    // pending.
    if (s.length >= 0 && static_cast<std::int64_t>(content.size()) != s.length) {
      status = 409;
      return;
    }
    auto landed = Land(m, s, std::move(content));
    if (!landed) {
      status = 409;
      return;
    }
    file = std::move(*landed);
  });
  if (status != 200) return FakeService::ReplyError(res, status, "incomplete", "upload incomplete");
  FakeService::ReplyJSON(res, 200, json::object{{"file", std::move(file)}});
}

// ---- multipart ------------------------------------------------------------------------------

struct S3Multipart {
  std::string uploadId;
};

// S3 part URLs reuse the object URL and add partNumber and the S3 uploadId that MultipartInit
// stored in the session metadata; local part URLs carry the number in the path.
std::string PartURL(FakeService& svc, const Model& m, const UploadSession& s, int n) {
  if (!Option(m, "storage.s3").empty()) {
    return StorageURL(svc, m, s.id, 0) + "?partNumber=" + std::to_string(n) + "&uploadId=" +
           s.metadata.at("s3_upload_id");
  }
  return StorageURL(svc, m, s.id, n);
}

// Opens a multipart session and replies with its id, its part size and the URLs of the first
// parts. The part size is multipart.part_size if that parses, else a positive
// direct_upload.part_size in the stored config, else 5 MiB.
void MultipartInit(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kMultipartInit, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  auto body = FakeService::ParseJSONBody(req, res);
  if (!body) return;
  auto str = [&](const char* k) {
    const json::value* v = body->if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  const json::value* sizeV = body->if_contains("size");
  std::int64_t size = sizeV && sizeV->is_int64() ? sizeV->as_int64() : -1;
  std::string s3, id;
  std::int64_t partSize = kDefaultPartSize;
  int listed = 1;
  svc.WithState([&](Model& m) {
    s3 = Option(m, "storage.s3");
    if (auto ps = ParseNum(Option(m, "multipart.part_size"))) {
      partSize = *ps;
    } else if (m.config.is_object()) {
      if (auto* du = m.config.as_object().if_contains("direct_upload"); du && du->is_object()) {
        if (auto* p = du->as_object().if_contains("part_size"); p && p->is_int64() && p->as_int64() > 0) partSize = p->as_int64();
      }
    }
    if (auto l = ParseNum(Option(m, "multipart.listed"))) listed = static_cast<int>(*l);
    id = NewSession(m, "multipart", str("currentdir"), str("filename"), size);
    m.uploads[id].partSize = partSize;
  });
  std::string s3Upload;
  // With S3 storage the multipart upload is also started in the bucket, outside the lock, and its
  // UploadId is read from the XML reply with a regex.
  if (auto t = ParseS3(s3)) {
    EnsureBucket(*t);
    auto c = S3Client(*t);
    auto r = c.Post(t->bucket_path + "/uploads/" + id + "?uploads", "", "application/octet-stream");
    std::smatch m;
    static const std::regex re("<UploadId>([^<]+)</UploadId>");
    if (!r || r->status != 200 || !std::regex_search(r->body, m, re)) {
      return FakeService::ReplyError(res, 502, "storage", "storage refused the multipart upload");
    }
    s3Upload = m[1];
  }
  json::array parts;
  svc.WithState([&](Model& m) {
    UploadSession& s = m.uploads[id];
    if (!s3Upload.empty()) s.metadata["s3_upload_id"] = s3Upload;
    // max(1, listed) lists at least part 1 even when multipart.listed is "0"; the remaining parts
    // are signed on request through MultipartSign.
    for (int n = 1; n <= std::max(1, listed); ++n) {
      parts.push_back(json::object{{"part_number", n}, {"url", PartURL(svc, m, s, n)}});
    }
  });
  FakeService::ReplyJSON(res, 200, json::object{{"upload_id", id}, {"part_size", partSize}, {"parts", std::move(parts)}});
}

// Signs one part URL by number; url stays empty for an unknown or completed upload, which then
// answers 404.
void MultipartSign(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kMultipartSign, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  auto body = FakeService::ParseJSONBody(req, res);
  if (!body) return;
  const json::value* n = body->if_contains("part_number");
  const json::value* id = body->if_contains("upload_id");
  if (!n || !n->is_int64() || !id || !id->is_string()) return FakeService::ReplyError(res, 400, "bad_request", "part_number and upload_id required");
  std::string url;
  svc.WithState([&](Model& m) {
    auto it = m.uploads.find(std::string(id->as_string()));
    if (it != m.uploads.end() && !it->second.completed) url = PartURL(svc, m, it->second, static_cast<int>(n->as_int64()));
  });
  if (url.empty()) return FakeService::ReplyError(res, 404, "no_upload", "unknown upload");
  FakeService::ReplyJSON(res, 200, json::object{{"url", url}});
}

// Assembles the listed parts into the file. The client sends objects holding PartNumber and ETag;
// non-object entries are skipped, but an object missing either field fails the whole request with
// 400.
void MultipartComplete(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kMultipartComplete, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  auto body = FakeService::ParseJSONBody(req, res);
  if (!body) return;
  const json::value* idV = body->if_contains("upload_id");
  const json::value* partsV = body->if_contains("parts");
  if (!idV || !idV->is_string() || !partsV || !partsV->is_array()) {
    return FakeService::ReplyError(res, 400, "bad_request", "upload_id and parts required");
  }
  const std::string id(idV->as_string());
  std::vector<std::pair<int, std::string>> listed;
  for (const auto& p : partsV->as_array()) {
    if (!p.is_object()) continue;
    const auto& o = p.as_object();
    if (!o.contains("PartNumber") || !o.at("PartNumber").is_int64() || !o.contains("ETag") || !o.at("ETag").is_string()) {
      return FakeService::ReplyError(res, 400, "bad_request", "parts need PartNumber and ETag");
    }
    listed.emplace_back(static_cast<int>(o.at("PartNumber").as_int64()), std::string(o.at("ETag").as_string()));
  }
  std::string s3, s3Upload;
  // The session is checked and the S3 ids read under the lock, which is released before any
  // storage call.
  bool known = svc.WithState([&](Model& m) {
    auto it = m.uploads.find(id);
    if (it == m.uploads.end() || it->second.completed || it->second.aborted) return false;
    s3 = Option(m, "storage.s3");
    auto up = it->second.metadata.find("s3_upload_id");
    if (up != it->second.metadata.end()) s3Upload = up->second;
    return true;
  });
  if (!known) return FakeService::ReplyError(res, 404, "no_upload", "unknown upload");
  std::optional<std::string> fromS3;
  if (auto t = ParseS3(s3)) {
    // For S3 the part numbers and ETags are forwarded as a CompleteMultipartUpload document, each
    // ETag wrapped in quotes, and the assembled object is then read back as the content.
    std::string xml = "<CompleteMultipartUpload>";
    for (const auto& [n, etag] : listed) {
      xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"" + etag + "\"</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    auto c = S3Client(*t);
    auto r = c.Post(t->bucket_path + "/uploads/" + id + "?uploadId=" + s3Upload, xml, "application/xml");
    // A 200 reply that carries an <Error> element is also treated as a refusal.
    if (!r || r->status != 200 || r->body.find("<Error>") != std::string::npos) {
      return FakeService::ReplyError(res, 400, "storage", "storage refused the completion");
    }
    auto got = S3Get(*t, "uploads/" + id);
    if (!got) return FakeService::ReplyError(res, 502, "storage", "object missing in storage");
    fromS3 = std::move(*got);
  }
  std::string problem;
  json::object file;
  svc.WithState([&](Model& m) {
    UploadSession& s = m.uploads[id];
    std::string content;
    if (fromS3) {
      content = std::move(*fromS3);
    } else {
      // Parts must be listed as 1, 2, 3 and so on with no gaps: listing 1 and 3 fails at the
      // second entry because 2 is expected. Each ETag is compared with the unquoted value
      // StoragePut stored, so a quoted ETag does not match.
      int expect = 1;
      for (const auto& [n, etag] : listed) {
        if (n != expect++) {
          problem = "parts out of order";
          return;
        }
        auto pe = s.partEtags.find(n);
        if (pe == s.partEtags.end() || pe->second != etag) {
          problem = "ETag mismatch for part " + std::to_string(n);
          return;
        }
        content += s.parts[n];
      }
    }
    // The size declared at init is checked after assembly; for example, two 5 MiB parts against a
    // size of 8 MiB give "assembled 10485760 bytes of 8388608".
    if (s.length >= 0 && static_cast<std::int64_t>(content.size()) != s.length) {
      problem = "assembled " + std::to_string(content.size()) + " bytes of " + std::to_string(s.length);
      return;
    }
    auto landed = Land(m, s, std::move(content));
    if (!landed) {
      problem = landed.error().Text();
      return;
    }
    file = std::move(*landed);
  });
  if (!problem.empty()) return FakeService::ReplyError(res, 400, "bad_parts", problem);
  FakeService::ReplyJSON(res, 200, json::object{{"file", std::move(file)}});
}

// Marks the session aborted and drops its uploaded parts; StoragePut and MultipartComplete then
// refuse it. Aborting the same id again still answers 200.
void MultipartAbort(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kMultipartAbort, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  auto body = FakeService::ParseJSONBody(req, res);
  if (!body) return;
  const json::value* idV = body->if_contains("upload_id");
  std::string id = idV && idV->is_string() ? std::string(idV->as_string()) : "";
  bool found = svc.WithState([&](Model& m) {
    auto it = m.uploads.find(id);
    if (it == m.uploads.end()) return false;
    it->second.aborted = true;
    it->second.parts.clear();
    return true;
  });
  if (!found) return FakeService::ReplyError(res, 404, "no_upload", "unknown upload");
  FakeService::ReplyJSON(res, 200, json::object{{"aborted", true}});
}

// ---- TUS -----------------------------------------------------------------------------------

void TusHeaders(httplib::Response& res) { res.set_header("Tus-Resumable", "1.0.0"); }

// Only exactly "1.0.0" is accepted; anything else, including a missing header, gets 412 naming the
// supported version.
bool CheckTusVersion(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Tus-Resumable") == "1.0.0") return true;
  TusHeaders(res);
  res.set_header("Tus-Version", "1.0.0");
  FakeService::ReplyError(res, 412, "version", "Tus-Resumable 1.0.0 required");
  return false;
}

// Creates a TUS upload of Upload-Length bytes, takes filename and currentdir from Upload-Metadata,
// and answers 201 with the upload's Location. A currentdir of "/" is stored as empty, so it means
// the top of upload.root.
void TusCreate(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kTusCreate, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  if (!CheckTusVersion(req, res)) return;
  // Upload-Length must be a plain non-negative number; a missing or signed value gets 400.
  auto length = ParseNum(req.get_header_value("Upload-Length"));
  if (!length) return FakeService::ReplyError(res, 400, "bad_request", "Upload-Length required");
  auto meta = ParseTusMetadata(req.get_header_value("Upload-Metadata"));
  std::string id, location;
  svc.WithState([&](Model& m) {
    std::string dir = meta["currentdir"];
    id = NewSession(m, "tus", dir == "/" ? "" : dir, meta["filename"], *length);
    location = "/upload_file/" + id;
    if (Option(m, "tus.location") == "absolute") location = svc.BaseURL() + location;
  });
  TusHeaders(res);
  res.set_header("Location", location);
  FakeService::SetStatus(res, 201);
  // An empty upload is complete at once.
  if (*length == 0) {
    // Land's result is ignored; the reply is 201 either way.
    svc.WithState([&](Model& m) { (void)Land(m, m.uploads[id], ""); });
  }
}

// Reports how far a TUS upload has come; an unknown id or another kind of session answers 404, and
// no-store keeps caches from serving a stale offset.
void TusHead(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kTusHead, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  const std::string id = req.matches[1];
  std::optional<std::pair<std::int64_t, std::int64_t>> state;
  svc.WithState([&](Model& m) {
    auto it = m.uploads.find(id);
    if (it != m.uploads.end() && it->second.kind == "tus") state = {{it->second.offset, it->second.length}};
  });
  TusHeaders(res);
  res.set_header("Cache-Control", "no-store");
  if (!state) return FakeService::SetStatus(res, 404);
  res.set_header("Upload-Offset", std::to_string(state->first));
  res.set_header("Upload-Length", std::to_string(state->second));
  FakeService::SetStatus(res, 200);
}

// Appends one PATCH body at the current offset. The body is read before anything else so the
// connection stays usable when a check fails. The checks then run in order: fault, authorization,
// version, content type, session, offset.
void TusPatch(FakeService& svc, const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader) {
  std::string body;
  if (!ReadAll(reader, body)) return;
  if (svc.ApplyFault(route::kTusPatch, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  if (!CheckTusVersion(req, res)) return;
  TusHeaders(res);
  if (req.get_header_value("Content-Type") != "application/offset+octet-stream") {
    return FakeService::ReplyError(res, 415, "content_type", "application/offset+octet-stream required");
  }
  const std::string id = req.matches[1];
  auto offset = ParseNum(req.get_header_value("Upload-Offset"));
  std::int64_t current = -1, acceptMax = -1;
  bool omit = false;
  // The first lock only reads the session's offset and the options; the model stays unchanged
  // until the body passes the offset check.
  svc.WithState([&](Model& m) {
    auto it = m.uploads.find(id);
    if (it != m.uploads.end() && it->second.kind == "tus" && !it->second.completed) current = it->second.offset;
    acceptMax = ParseNum(Option(m, "tus.accept_max")).value_or(-1);
    omit = Option(m, "tus.omit_offset") == "1";
  });
  if (current < 0) return FakeService::ReplyError(res, 404, "no_upload", "unknown upload");
  // A missing or unparsable Upload-Offset also counts as a mismatch.
  if (!offset || *offset != current) return FakeService::ReplyError(res, 409, "offset", "offset mismatch");
  // tus.accept_max keeps only a prefix of the body. With a limit of 10 and a 30-byte body, the
  // offset advances by 10 and the client must resend the rest from the returned offset.
  if (acceptMax >= 0 && static_cast<std::int64_t>(body.size()) > acceptMax) body.resize(static_cast<size_t>(acceptMax));
  std::int64_t now = 0;
  json::object file;
  std::string problem;
  svc.WithState([&](Model& m) {
    UploadSession& s = m.uploads[id];
    // The lock was released between the two WithState calls, so another PATCH may have moved the
    // offset meanwhile; this recheck refuses the later one.
    if (s.offset != current) {
      problem = "offset moved";
      return;
    }
    // Example: length 100, offset 40 and a 70-byte body would reach 110, so the PATCH is refused
    // with 409 and nothing is appended.
    if (s.offset + static_cast<std::int64_t>(body.size()) > s.length) {
      problem = "beyond Upload-Length";
      return;
    }
    s.bytes += body;
    s.offset = static_cast<std::int64_t>(s.bytes.size());
    now = s.offset;
    // Reaching the declared length lands the file within this same request.
    if (s.offset == s.length) {
      auto landed = Land(m, s, std::move(s.bytes));
      if (landed) file = std::move(*landed);
      s.offset = s.length;
    }
  });
  if (!problem.empty()) return FakeService::ReplyError(res, 409, "offset", problem);
  if (!omit) res.set_header("Upload-Offset", std::to_string(now));
  // A completing PATCH answers 200 with the file JSON and its id in a header; any other accepted
  // PATCH answers 204 with no body.
  if (!file.empty()) {
    res.set_header("X-Brindlecove-Remote-ID", std::string(file["id"].as_string()));
    FakeService::ReplyJSON(res, 200, json::object{{"file", std::move(file)}});
    return;
  }
  FakeService::SetStatus(res, 204);
}

// ---- zip stream -----------------------------------------------------------------------------

void ZipStream(FakeService& svc, const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) {
  // Stores a whole request body as one file. The metadata header is base64-encoded JSON that must
  // decode to an object; only its current_dir decides placement, and the full object is kept in
  // the session metadata.
  std::string body;
  if (!ReadAll(reader, body)) return;
  if (svc.ApplyFault(route::kZip, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  boost::system::error_code ec;
  json::value meta = json::parse(Base64Decode(req.get_header_value("X-Zip-Metadata")), ec);
  if (ec || !meta.is_object()) return FakeService::ReplyError(res, 400, "bad_request", "X-Zip-Metadata required");
  const json::value* dir = meta.as_object().if_contains("current_dir");
  std::string currentDir = dir && dir->is_string() ? std::string(dir->as_string()) : "";
  std::string batch;
  svc.WithState([&](Model& m) {
    // The request names no file: it is stored under a generated name in its folder.
    batch = NewSession(m, "zip", currentDir, "", static_cast<std::int64_t>(body.size()));
    UploadSession& s = m.uploads[batch];
    // NewSession computed targetPath with an empty name, so it is recomputed once the generated
    // name is known.
    s.fileName = "zip-stream-" + batch + ".bin";
    s.targetPath = UploadTarget(m, currentDir, s.fileName);
    s.metadata["x_zip_metadata"] = json::serialize(meta);
    (void)Land(m, s, std::move(body));
  });
  // The reply names the session as the batch id and says accepted, whatever Land returned.
  FakeService::ReplyJSON(res, 200, json::object{{"batch_id", batch}, {"status", "accepted"}});
}

}  // namespace

// Ids in storage and TUS paths are letters, digits and underscores, and the storage route's
// optional numeric segment is the part number. Storage PUT, TUS PATCH and zip routes are
// streaming, so their handlers read the body before any check.
void RegisterTransferEndpoints(FakeService& svc) {
  svc.Get("/api/files/download", [&svc](const httplib::Request& req, httplib::Response& res) { DownloadHandler(svc, req, res); });
  svc.HandleStream("PUT", "/_storage/([A-Za-z0-9_]+)(?:/([0-9]+))?",
                   [&svc](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
                     StoragePut(svc, req, res, r);
                   });
  svc.Post("/api/uploads/small/init-batch", [&svc](const httplib::Request& req, httplib::Response& res) { SmallInit(svc, req, res); });
  svc.Post("/api/uploads/small/complete", [&svc](const httplib::Request& req, httplib::Response& res) { SmallComplete(svc, req, res); });
  svc.Post("/api/uploads/init", [&svc](const httplib::Request& req, httplib::Response& res) { MultipartInit(svc, req, res); });
  svc.Post("/api/uploads/sign-part", [&svc](const httplib::Request& req, httplib::Response& res) { MultipartSign(svc, req, res); });
  svc.Post("/api/uploads/complete", [&svc](const httplib::Request& req, httplib::Response& res) { MultipartComplete(svc, req, res); });
  svc.Post("/api/uploads/abort", [&svc](const httplib::Request& req, httplib::Response& res) { MultipartAbort(svc, req, res); });
  svc.Post("/upload_file", [&svc](const httplib::Request& req, httplib::Response& res) { TusCreate(svc, req, res); });
  svc.Head("/upload_file/([A-Za-z0-9_]+)", [&svc](const httplib::Request& req, httplib::Response& res) { TusHead(svc, req, res); });
  svc.HandleStream("PATCH", "/upload_file/([A-Za-z0-9_]+)",
                   [&svc](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
                     TusPatch(svc, req, res, r);
                   });
  svc.HandleStream("POST", "/api/uploads/zip-stream",
                   [&svc](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
                     ZipStream(svc, req, res, r);
                   });
}

}  // namespace brindlecove::fakeservice
