// Listing, changes, move, delete and folder operations.
//
// Options read (Settings::options):
//   "list.paging"   how a list or change page names the next one: "cursor" (default),
//                   "page", "offset", "next" (a relative link), "has_more" (the flag only) or
//                   "none" (no paging fields; the client has to derive the next page)
//   "list.page_cap" most items per page, whatever "limit" asks for
//   "list.shape"    "items" (default: {"items":[...]}), "bare" (a bare array), "data"
//                   ({"data":{"items":[...]}}) or "split" ({"files":[...],"folders":[...]})
//   "list.keys"     "snake" (default) or "camel" (camel-case members, RFC 3339 times)
//   "list.total"    "off": no "total" member
//   "list.etag"     "off": no manifest tag (header or body) and no 304 replies
//   "list.headers"  "off": no X-Brindlecove-* headers
//   "list.ignore_position" "on": offset, page and cursor are ignored (every page is the first)
//
// Objects are named by "id" before "path": an id this service never handed out is answered
// 404 even when the path exists.
#include <algorithm>
#include <cctype>

#include "testing/fakeservice/endpoints.hpp"
#include "testing/fakeservice/fake_service.hpp"

namespace brindlecove::fakeservice {

namespace json = boost::json;

namespace {

// A missing key yields def; a key that is present but empty yields "".
std::string Option(const Model& m, const std::string& key, const std::string& def = "") {
  auto it = m.options.find(key);
  return it == m.options.end() ? def : it->second;
}

// Accepts plain decimal digits only: a sign, spaces or more than 18 characters give def, so "-5"
// becomes def. The 18-digit limit keeps n below the int64 maximum.
std::int64_t IntOr(const httplib::Request& req, const std::string& name, std::int64_t def) {
  if (!req.has_param(name)) return def;
  std::string v = req.get_param_value(name);
  if (v.empty() || v.size() > 18) return def;
  std::int64_t n = 0;
  for (char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return def;
    n = n * 10 + (c - '0');
  }
  return n;
}

// UTC time in RFC 3339 form to the second; 0 gives "1970-01-01T00:00:00Z".
std::string FormatTime(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The camel form sends the size as a decimal string and the time as text; the snake form sends
// both as numbers. A media type appears only for files, and a preview status only when set.
json::object EntryJSON(const Entry& e, bool camel) {
  json::object o;
  o["id"] = e.id;
  o["path"] = e.path;
  o["name"] = e.Name();
  if (camel) {
    o["kind"] = e.isDir ? "folder" : "file";
    o["contentLength"] = std::to_string(e.size);
    o["lastModified"] = FormatTime(e.mtime);
    o["contentHash"] = e.sha256;
    o["metadataETag"] = e.metadataEtag;
    if (!e.isDir) o["mediaType"] = e.mediaType;
    if (!e.previewStatus.empty()) o["previewStatus"] = e.previewStatus;
  } else {
    o["type"] = e.isDir ? "folder" : "file";
    o["size"] = e.size;
    o["modified"] = e.mtime;
    o["content_hash"] = e.sha256;
    o["metadata_etag"] = e.metadataEtag;
    if (!e.isDir) o["media_type"] = e.mediaType;
    if (!e.previewStatus.empty()) o["preview_status"] = e.previewStatus;
  }
  return o;
}

// The page window of a request: offset wins over page, page over cursor.
struct Window {
  // Index of the first item on the page, counted over the filtered result.
  std::int64_t offset = 0;
  // Most items on the page; always at least 1.
  std::int64_t size = 0;
};

Window WindowOf(const httplib::Request& req, const Model& m) {
  // "limit" defaults to 1000 and is raised to at least 1. A cap of 100 turns limit=500 into 100; a
  // non-numeric cap parses as 0, which means no cap.
  std::int64_t size = std::max<std::int64_t>(1, IntOr(req, "limit", 1000));
  std::int64_t cap = 0;
  if (std::string c = Option(m, "list.page_cap"); !c.empty()) cap = std::atoll(c.c_str());
  if (cap > 0) size = std::min(size, cap);
  Window w{0, size};
  // With ignore_position on, every request starts at offset 0, whatever it asks for.
  if (Option(m, "list.ignore_position") == "on") return w;
  if (req.has_param("offset")) {
    w.offset = IntOr(req, "offset", 0);
  } else if (req.has_param("page")) {
    // Pages are 1-based: page=3 with size 100 gives offset 200, and page=0 or page=1 both give 0.
    w.offset = std::max<std::int64_t>(0, IntOr(req, "page", 1) - 1) * size;
  } else if (req.has_param("cursor")) {
    std::string c = req.get_param_value("cursor");
    // Cursor "c250" gives offset 250. Any other form leaves offset 0, and "cabc" parses as 0.
    if (c.size() > 1 && c[0] == 'c') w.offset = std::atoll(c.c_str() + 1);
  }
  return w;
}

// The query of the request with offset replaced, for "next" links.
std::string NextLink(const httplib::Request& req, std::int64_t offset) {
  httplib::Params params;
  for (const auto& [k, v] : req.params) {
    if (k != "offset" && k != "page" && k != "cursor") params.emplace(k, v);
  }
  params.emplace("offset", std::to_string(offset));
  return req.path + "?" + httplib::detail::params_to_query_str(params);
}

// Adds paging members for a page that ends at end of total items.
void AddPaging(json::object& o, const std::string& style, const httplib::Request& req,
               const Window& w, std::int64_t end, std::int64_t total) {
  // More items remain when the page stopped short of the total; an offset past the total gives end
  // == total, an empty page and no more.
  bool more = end < total;
  if (style == "none") return;
  if (style == "has_more") {
    o["has_more"] = more;
    return;
  }
  // On the last page every paging style except "none" and "has_more" sends has_more false instead
  // of a next field.
  if (!more) {
    o["has_more"] = false;
    return;
  }
  if (style == "page") {
    // offset/size is the 0-based current page, so +2 is the 1-based next page: offset 200 with
    // size 100 gives next_page 4. An offset that is not a multiple of size rounds down.
    o["next_page"] = w.offset / w.size + 2;
  } else if (style == "offset") {
    // The next offset is sent as a string, not a number.
    o["next_offset"] = std::to_string(end);
  } else if (style == "next") {
    o["next"] = NextLink(req, end);
  } else {
    // This default cursor style produces "c" plus the offset, the form WindowOf parses back.
    o["next_cursor"] = "c" + std::to_string(end);
  }
}

// isDir runs parallel to items. "bare" returns only the array, so paging, total and tags are lost.
// "split" strips the type member from folders only, while files keep theirs.
json::value Shape(const std::string& shape, json::array items, const std::vector<bool>& isDir,
                  json::object extra) {
  if (shape == "bare") return items;
  if (shape == "split") {
    json::array files, folders;
    for (size_t i = 0; i < items.size(); ++i) {
      if (isDir[i]) {
        json::object f = items[i].as_object();
        f.erase("type");
        f.erase("kind");
        folders.push_back(std::move(f));
      } else {
        files.push_back(std::move(items[i]));
      }
    }
    extra["files"] = std::move(files);
    extra["folders"] = std::move(folders);
    return extra;
  }
  if (shape == "data") {
    json::object data;
    data["items"] = std::move(items);
    extra["data"] = std::move(data);
    return extra;
  }
  extra["items"] = std::move(items);
  return extra;
}

// "/" contains everything. Otherwise the root itself counts, or a path that continues with '/', so
// "/ab" is not under "/a".
bool IsUnderRoot(const std::string& p, const std::string& root) {
  return root == "/" || p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                                      p[root.size()] == '/');
}

void ListHandler(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kList, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  svc.WithState([&](Model& m) {
    std::string dir = CleanPath(req.get_param_value("path"));
    bool recursive = req.get_param_value("recursive") == "true";
    bool includeDirs = req.get_param_value("include_dirs") != "false";
    // The root needs no entry; any other directory must exist and be a folder, or the request gets
    // 404.
    if (dir != "/") {
      const Entry* d = m.FindByPath(dir);
      if (!d || !d->isDir) {
        FakeService::ReplyError(res, 404, "path_not_found", "path not found: " + dir);
        return;
      }
    }
    const bool etags = Option(m, "list.etag") != "off";
    const bool headers = Option(m, "list.headers") != "off";
    const std::string tag = "\"" + m.ManifestTag() + "\"";
    // A 304 is possible only for recursive listings. The tag matches with or without quotes and is
    // checked before any page is built.
    if (etags && recursive) {
      std::string inm = req.get_header_value("If-None-Match");
      if (!inm.empty() && (inm == tag || inm == m.ManifestTag())) {
        FakeService::SetStatus(res, 304);
        res.set_header("ETag", tag);
        return;
      }
    }
    std::vector<const Entry*> all;
    // Folders are left out only when include_dirs is exactly "false"; total counts the items after
    // this filter.
    for (const Entry* e : m.Children(dir, recursive)) {
      if (includeDirs || !e->isDir) all.push_back(e);
    }
    Window w = WindowOf(req, m);
    auto total = static_cast<std::int64_t>(all.size());
    std::int64_t end = std::min(total, w.offset + w.size);
    bool camel = Option(m, "list.keys") == "camel";
    json::array items;
    std::vector<bool> isDir;
    // Folder flags are collected alongside the items because the "split" shape needs them after
    // the items are converted to JSON.
    for (std::int64_t i = w.offset; i < end; ++i) {
      items.push_back(EntryJSON(*all[static_cast<size_t>(i)], camel));
      isDir.push_back(all[static_cast<size_t>(i)]->isDir);
    }
    json::object extra;
    AddPaging(extra, Option(m, "list.paging", "cursor"), req, w, end, total);
    if (Option(m, "list.total") != "off") extra["total"] = total;
    if (etags) extra["manifest_etag"] = m.ManifestTag();
    // The sync token and the manifest version are sent even when the tag is switched off.
    extra["sync_token"] = m.SyncToken();
    extra["manifest_version"] = m.version;
    if (etags) res.set_header("ETag", tag);
    if (headers) {
      res.set_header("X-Brindlecove-Sync-Token", m.SyncToken());
      res.set_header("X-Brindlecove-Manifest-Version", std::to_string(m.version));
    }
    // The shape is applied last, so the paging and tag members sit beside the items, or are
    // dropped for "bare".
    FakeService::ReplyJSON(res, 200, Shape(Option(m, "list.shape", "items"), std::move(items), isDir,
                                           std::move(extra)));
  });
}

// Changes are always snake case, whatever "list.keys" says. "old_path" appears only when the
// change carries one.
json::object ChangeJSON(const Change& c) {
  json::object o = EntryJSON(c.entry, false);
  o["op"] = ChangeKindName(c.kind);
  o["deleted"] = c.kind == ChangeKind::kDeleted;
  if (!c.oldPath.empty()) o["old_path"] = c.oldPath;
  o["seq"] = c.seq;
  return o;
}

void ChangesHandler(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  if (svc.ApplyFault(route::kChanges, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  svc.WithState([&](Model& m) {
    std::string root = CleanPath(req.get_param_value("path"));
    std::string token = req.get_param_value("sync_token");
    // "sync_token" is preferred, and "since" is the fallback name.
    if (token.empty()) token = req.get_param_value("since");
    auto seq = Model::ParseSyncToken(token);
    std::optional<std::vector<Change>> changes;
    // An unparsable token and a token the model cannot serve both end in 410.
    if (seq) changes = m.ChangesSince(*seq);
    if (!changes) {
      FakeService::ReplyError(res, 410, "sync_token_expired", "sync token is unknown or too old");
      return;
    }
    std::vector<const Change*> under;
    for (const Change& c : *changes) {
      // A change counts when either its new or its old path is under the root, so a move out of
      // the root is still reported.
      if (IsUnderRoot(c.entry.path, root) || (!c.oldPath.empty() && IsUnderRoot(c.oldPath, root))) {
        under.push_back(&c);
      }
    }
    Window w = WindowOf(req, m);
    auto total = static_cast<std::int64_t>(under.size());
    std::int64_t end = std::min(total, w.offset + w.size);
    json::array items;
    for (std::int64_t i = w.offset; i < end; ++i) items.push_back(ChangeJSON(*under[static_cast<size_t>(i)]));
    json::object o;
    AddPaging(o, Option(m, "list.paging", "cursor"), req, w, end, total);
    if (Option(m, "list.total") != "off") o["total"] = total;
    // Every page, not just the last, carries the current sync token.
    o["next_sync_token"] = m.SyncToken();
    if (Option(m, "list.etag") != "off") o["manifest_etag"] = m.ManifestTag();
    o["manifest_version"] = m.version;
    o["changes"] = std::move(items);
    if (Option(m, "list.headers") != "off") {
      res.set_header("X-Brindlecove-Next-Sync-Token", m.SyncToken());
    }
    FakeService::ReplyJSON(res, 200, o);
  });
}

// Gives "" when the member is missing or not text.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Replays the reply stored under the request's Idempotency-Key; true when it did.
bool Replay(Model& m, const httplib::Request& req, httplib::Response& res) {
  std::string key = req.get_header_value("Idempotency-Key");
  if (key.empty()) return false;
  auto it = m.idempotency.find(req.path + "\n" + key);
  if (it == m.idempotency.end()) return false;
  FakeService::SetStatus(res, it->second.status);
  for (const auto& [k, v] : it->second.headers) res.set_header(k, v);
  res.set_header("Idempotent-Replayed", "true");
  res.set_content(it->second.body, it->second.contentType);
  return true;
}

void Remember(Model& m, const httplib::Request& req, int status, const json::value& body) {
  std::string key = req.get_header_value("Idempotency-Key");
  // Only 2xx replies are stored, so a retry after an error runs the operation again. Stored
  // replies carry no extra headers.
  if (key.empty() || status < 200 || status > 299) return;
  m.idempotency[req.path + "\n" + key] = StoredReply{status, json::serialize(body), "application/json", {}};
}

// The reply is stored before it is sent. Only success paths call this, so error replies, which go
// through ReplyError, are never stored.
void Answer(Model& m, const httplib::Request& req, httplib::Response& res, int status, json::value body) {
  Remember(m, req, status, body);
  FakeService::ReplyJSON(res, status, body);
}

// Finds the object a request names: "id" first, then the path member.
Entry* Resolve(Model& m, const json::object& body, std::string_view pathKey, httplib::Response& res) {
  std::string id = Str(body, "id");
  std::string path = Str(body, pathKey);
  Entry* e = nullptr;
  if (!id.empty()) {
    e = m.FindById(id);
  } else if (!path.empty() && CleanPath(path) != "/") {
    e = m.FindByPath(path);
  }
  if (!e) {
    FakeService::ReplyError(res, 404, "source_object_not_found",
                            id.empty() ? "path not found: " + path : "no object with id " + id);
  }
  return e;
}

// An empty if_match skips the check. A mismatch is 412, and the message names the current tag.
bool StaleIfMatch(const json::object& body, const Entry& e, httplib::Response& res) {
  std::string ifMatch = Str(body, "if_match");
  if (ifMatch.empty() || ifMatch == e.metadataEtag) return false;
  FakeService::ReplyError(res, 412, "stale_if_match", "object changed: version is " + e.metadataEtag);
  return true;
}

// Faults, authorization and body parsing come first; the stored reply is checked inside the state
// callback before the operation runs.
template <typename Fn>
void Operation(FakeService& svc, const char* route, const httplib::Request& req, httplib::Response& res,
               Fn fn) {
  if (svc.ApplyFault(route, req, res)) return;
  if (!svc.Authorize(req, res)) return;
  auto body = FakeService::ParseJSONBody(req, res);
  if (!body) return;
  svc.WithState([&](Model& m) {
    if (Replay(m, req, res)) return;
    fn(m, *body);
  });
}

void MoveHandler(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  Operation(svc, route::kMove, req, res, [&](Model& m, const json::object& body) {
    Entry* e = Resolve(m, body, "from_path", res);
    if (!e || StaleIfMatch(body, *e, res)) return;
    std::string to = Str(body, "to_path");
    if (to.empty()) {
      FakeService::ReplyError(res, 400, "bad_request", "to_path required");
      return;
    }
    // Moves by the entry's current path, so a request addressed by id uses wherever the object
    // lives now.
    auto moved = m.MoveEntry(e->path, to);
    if (!moved) {
      // An existing target gives 409 target_exists; every other move error gives 400 invalid_move.
      int status = base::Is(moved.error(), ErrExists()) ? 409 : 400;
      FakeService::ReplyError(res, status, status == 409 ? "target_exists" : "invalid_move",
                              moved.error().Text());
      return;
    }
    // The moved entry is returned under "file" even when it is a folder.
    Answer(m, req, res, 200, json::object{{"file", EntryJSON(**moved, false)}});
  });
}

void DeleteHandler(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  Operation(svc, route::kDelete, req, res, [&](Model& m, const json::object& body) {
    Entry* e = Resolve(m, body, "path", res);
    if (!e || StaleIfMatch(body, *e, res)) return;
    // Only files are deleted here; folders get 409 and must use the folder endpoint.
    if (e->isDir) {
      FakeService::ReplyError(res, 409, "is_a_folder", "use the folder endpoint for " + e->path);
      return;
    }
    // Copied before removal because the reply needs them after the entry is gone.
    std::string id = e->id, path = e->path;
    if (auto st = m.RemoveEntry(path); !st) {
      FakeService::ReplyError(res, 500, "internal", st.error().Text());
      return;
    }
    Answer(m, req, res, 200, json::object{{"deleted", true}, {"id", id}, {"path", path}});
  });
}

void FolderCreateHandler(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  Operation(svc, route::kFolderCreate, req, res, [&](Model& m, const json::object& body) {
    // A missing path, or one that cleans to the root, is rejected with 400.
    std::string path = CleanPath(Str(body, "path"));
    if (path == "/") {
      FakeService::ReplyError(res, 400, "bad_request", "path required");
      return;
    }
    // Any existing object at the path gives 409, with a code that depends on its kind.
    if (const Entry* e = m.FindByPath(path)) {
      FakeService::ReplyError(res, 409, e->isDir ? "folder_exists" : "file_exists",
                              "already exists: " + path);
      return;
    }
    // Any failure from AddFolder is reported as 409 parent_not_folder; success answers 201.
    auto made = m.AddFolder(path);
    if (!made) {
      FakeService::ReplyError(res, 409, "parent_not_folder", made.error().Text());
      return;
    }
    Answer(m, req, res, 201, json::object{{"folder", EntryJSON(**made, false)}});
  });
}

void FolderDeleteHandler(FakeService& svc, const httplib::Request& req, httplib::Response& res) {
  Operation(svc, route::kFolderDelete, req, res, [&](Model& m, const json::object& body) {
    Entry* e = Resolve(m, body, "path", res);
    if (!e || StaleIfMatch(body, *e, res)) return;
    // Only folders are deleted here; files get 409.
    if (!e->isDir) {
      FakeService::ReplyError(res, 409, "not_a_folder", "not a folder: " + e->path);
      return;
    }
    std::string id = e->id, path = e->path;
    if (auto st = m.RemoveEntry(path); !st) {
      FakeService::ReplyError(res, 500, "internal", st.error().Text());
      return;
    }
    Answer(m, req, res, 200, json::object{{"deleted", true}, {"id", id}, {"path", path}});
  });
}

}  // namespace

// POST and DELETE on /api/files/folders share one path and split create from delete by method.
void RegisterFilesEndpoints(FakeService& svc) {
  svc.Get("/api/files/list", [&svc](const httplib::Request& q, httplib::Response& r) { ListHandler(svc, q, r); });
  svc.Get("/api/files/changes",
          [&svc](const httplib::Request& q, httplib::Response& r) { ChangesHandler(svc, q, r); });
  svc.Post("/api/files/move", [&svc](const httplib::Request& q, httplib::Response& r) { MoveHandler(svc, q, r); });
  svc.Post("/api/files/delete",
           [&svc](const httplib::Request& q, httplib::Response& r) { DeleteHandler(svc, q, r); });
  svc.Post("/api/files/folders",
           [&svc](const httplib::Request& q, httplib::Response& r) { FolderCreateHandler(svc, q, r); });
  svc.Delete("/api/files/folders",
             [&svc](const httplib::Request& q, httplib::Response& r) { FolderDeleteHandler(svc, q, r); });
}

}  // namespace brindlecove::fakeservice
