/*
 * An in-memory file tree for the fake service. Entries live in an ordered map keyed by cleaned
 * absolute path, and pathById maps each id back to its path. Every mutation (AddFolder, AddFile,
 * RemoveEntry, MoveEntry, Touch) goes through Record, which raises the model-wide version, stamps
 * the entry with it and a fresh metadata etag, and appends a content-free copy to the change log.
 * Manifest tags and sync tokens are derived from that version. ChangesSince replays the log after
 * a token's sequence until TrimChangeLog drops the older part. Path helpers, hashing, media-type
 * guessing, the default config and HTTP reason phrases sit alongside.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <openssl/evp.h>

#include "testing/fakeservice/fake_service.hpp"

namespace brindlecove::fakeservice {

namespace json = boost::json;

// Each of these returns the same function-local static object on every call; it is built on first
// use.
const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::New("not found");
  return e;
}
const base::Error& ErrExists() {
  static const base::Error e = base::Error::New("already exists");
  return e;
}
const base::Error& ErrNotAFolder() {
  static const base::Error e = base::Error::New("not a folder");
  return e;
}
const base::Error& ErrIsAFolder() {
  static const base::Error e = base::Error::New("is a folder");
  return e;
}
const base::Error& ErrInvalidPath() {
  static const base::Error e = base::Error::New("invalid path");
  return e;
}

namespace {

// Wraps cause with a prefix made of the operation and the path, joined by one space.
base::Error PathError(std::string_view op, std::string_view path, const base::Error& cause) {
  return base::Error::Wrap(std::string(op) + " " + std::string(path), cause);
}

// Strict descendant test. The root contains every path except itself. "/a/bc" is not under "/a/b",
// because the character right after the prefix must be '/'.
bool IsUnder(std::string_view path, std::string_view dir) {
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

// "/a/b" gives "/a". "/a" gives "/" because its slash is at index 0. A path with no slash also
// gives "/".
std::string ParentOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

// Splits on '/', drops empty and "." parts, and lets ".." pop the previous part; a ".." at the
// root is ignored. The result always starts with '/' and has no trailing slash except for the
// root. Example: "a//b/./../c" yields parts a, b, then ".." pops b, then c, giving "/a/c". Looping
// while i <= size handles the last segment, and an empty input gives "/".
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Two lowercase digits per byte, high nibble first.
std::string HexLower(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len to the digest size, which is 32 bytes for SHA-256, so the result is 64 hex
  // characters.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexLower(md, len);
}

// A dot only counts as an extension when it comes after the last slash, so "/a.d/file" falls
// through to octet-stream. The match ignores case, so "X.PNG" gives image/png.
std::string MediaTypeFor(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".txt", "text/plain"},       {".md", "text/markdown"},     {".html", "text/html"},
      {".json", "application/json"}, {".pdf", "application/pdf"}, {".zip", "application/zip"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".mp4", "video/mp4"},        {".csv", "text/csv"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, t] : kTypes) {
      if (ext == e) return t;
    }
  }
  return "application/octet-stream";
}

// Reset installs this object as the config. Several flags appear both inside "manifest" or
// "file_operations" and again at the top level.
json::value DefaultConfig() {
  return json::object{
      {"storage_backend", "local"},
      {"direct_upload", {{"enabled", false}, {"min_size", 104857600}, {"part_size", 8388608}, {"max_parallel", 4}}},
      {"small_upload", {{"enabled", false}, {"max_size", 5242880}, {"max_parallel", 4}}},
      {"phase1", {{"cap_enabled", false}, {"max_active", 0}, {"virtual_list_enabled", false},
                  {"progress_throttle_enabled", false}, {"tus_tuning_enabled", true},
                  {"tus_chunk_size", 8388608}}},
      {"phase2", {{"routing_enabled", false}, {"tus_max_files", 0}, {"tus_max_bytes", 0},
                  {"warn_enabled", false}, {"warn_files", 0}, {"warn_bytes", 0},
                  {"force_direct_on_tus_disable", false}, {"log_batch_enabled", false}}},
      {"phase3", {{"zip_enabled", false}, {"zip_threshold_files", 0}, {"zip_threshold_bytes", 0},
                  {"zip_require_confirm", false}, {"zip_max_entries", 0}, {"zip_max_bytes", 0},
                  {"zip_stream_chunk_bytes", 0}}},
      {"admission", {{"enabled", false}, {"max_active", 0}}},
      {"file_operations", {{"move_enabled", true}, {"rename_enabled", true}, {"delete_enabled", true},
                           {"restore_enabled", false}, {"idempotency_key_enabled", true},
                           {"operation_status_enabled", false}, {"batch_enabled", false},
                           {"retry_semantics_enabled", true}, {"folder_operations_enabled", true},
                           {"folder_create_enabled", true}, {"folder_delete_enabled", true},
                           {"folder_move_enabled", true}}},
      {"manifest", {{"recursive_manifest_enabled", true}, {"manifest_etag_enabled", true},
                    {"delta_manifest_enabled", true}, {"manifest_token_enabled", true}}},
      {"recursive_manifest_enabled", true},
      {"manifest_etag_enabled", true},
      {"delta_manifest_enabled", true},
      {"manifest_token_enabled", true},
      {"folder_operations_enabled", true},
      {"folder_create_enabled", true},
      {"folder_delete_enabled", true},
      {"folder_move_enabled", true},
  };
}

// Codes not listed here give an empty phrase.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

// A value outside the four enumerators gives "".
const char* ChangeKindName(ChangeKind k) {
  switch (k) {
    case ChangeKind::kCreated: return "created";
    case ChangeKind::kUpdated: return "updated";
    case ChangeKind::kDeleted: return "deleted";
    case ChangeKind::kMoved: return "moved";
  }
  return "";
}

// Returns the text after the last slash, so the root "/" gives "".
std::string Entry::Name() const {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Entry::Parent() const { return ParentOf(path); }

// Wall-clock seconds shifted by clockOffset. Expiry checks and default mtimes all go through this.
std::int64_t Model::Now() const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count() + clockOffset;
}

// Ids come from a counter shared by every prefix, so "d_1" and "f_2" can never collide. Reset
// restores the counter's initial value.
std::string Model::NewId(std::string_view prefix) {
  return std::string(prefix) + std::to_string(nextId++);
}

// Both are derived from the same version, e.g. "m-7" and "t-7".
std::string Model::ManifestTag() const { return "m-" + std::to_string(version); }
std::string Model::SyncToken() const { return "t-" + std::to_string(version); }

// Requires "t-" and at least one digit. "t-42" gives 42, while "t-" and "t-4a" give nullopt. The
// bound check runs before each multiply, so n*10+9 can never overflow.
std::optional<std::int64_t> Model::ParseSyncToken(std::string_view token) {
  if (token.size() < 3 || token.substr(0, 2) != "t-") return std::nullopt;
  std::int64_t n = 0;
  for (char c : token.substr(2)) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// seq must be no older than oldestSeq-1, so that every change after it is still in the log, and
// not ahead of version. Example: with oldestSeq 5, seq 4 works but seq 3 gives nullopt.
// upper_bound relies on the log being in ascending seq order, which Record keeps by appending
// after raising version.
std::optional<std::vector<Change>> Model::ChangesSince(std::int64_t seq) const {
  if (seq + 1 < oldestSeq || seq > version) return std::nullopt;
  std::vector<Change> out;
  auto it = std::upper_bound(changes.begin(), changes.end(), seq,
                             [](std::int64_t s, const Change& c) { return s < c.seq; });
  out.assign(it, changes.end());
  return out;
}

// oldestSeq only ever grows, so a later trim with a smaller seq cannot reopen a gap.
void Model::TrimChangeLog(std::int64_t seq) {
  std::erase_if(changes, [seq](const Change& c) { return c.seq <= seq; });
  oldestSeq = std::max(oldestSeq, seq + 1);
}

// The lookup cleans its argument first, so "a/b/" finds the key "/a/b".
Entry* Model::FindByPath(std::string_view path) {
  auto it = entries.find(CleanPath(path));
  return it == entries.end() ? nullptr : &it->second;
}

const Entry* Model::FindByPath(std::string_view path) const {
  auto it = entries.find(CleanPath(path));
  return it == entries.end() ? nullptr : &it->second;
}

// Resolves id to path, then path to entry. This is only correct while pathById is updated on every
// add, move and remove.
Entry* Model::FindById(std::string_view id) {
  auto it = pathById.find(std::string(id));
  return it == pathById.end() ? nullptr : FindByPath(it->second);
}

const Entry* Model::FindById(std::string_view id) const {
  auto it = pathById.find(std::string(id));
  return it == pathById.end() ? nullptr : FindByPath(it->second);
}

// Keys are sorted, so all descendants of d form one run starting at lower_bound(d + "/"); the loop
// stops at the first key outside it. The root starts at begin() and skips nothing. Without
// recursive, only entries whose parent is d are kept.
std::vector<const Entry*> Model::Children(std::string_view dir, bool recursive) const {
  std::string d = CleanPath(dir);
  std::vector<const Entry*> out;
  auto it = d == "/" ? entries.begin() : entries.lower_bound(d + "/");
  for (; it != entries.end() && IsUnder(it->first, d); ++it) {
    if (recursive || it->second.Parent() == d) out.push_back(&it->second);
  }
  return out;
}

namespace {

// The change's seq equals the entry's new version. The logged copy drops content and previewBytes
// so the log never holds file bytes.
void Record(Model& m, Entry& e, ChangeKind kind, std::string oldPath = {}) {
  e.version = ++m.version;
  e.metadataEtag = "e" + std::to_string(e.version) + "-" + e.id;
  Change c{e.version, kind, e, std::move(oldPath)};
  c.entry.content.clear();
  c.entry.previewBytes.clear();
  m.changes.push_back(std::move(c));
}

}  // namespace

void Model::Touch(Entry& e) { Record(*this, e, ChangeKind::kUpdated); }

// Returns an existing folder unchanged and fails if the path is a file. Missing ancestors are
// created first, recursively, so they get lower versions than their children, and mtime applies to
// each one created. Example: on an empty model, "/a/b" creates "/a" and then "/a/b".
base::Result<Entry*> Model::AddFolder(std::string_view path, std::optional<std::int64_t> mtime) {
  std::string p = CleanPath(path);
  if (p == "/") return base::Fail(PathError("add folder", p, ErrInvalidPath()));
  if (Entry* e = FindByPath(p)) {
    if (!e->isDir) return base::Fail(PathError("add folder", p, ErrNotAFolder()));
    return e;
  }
  std::string parent = ParentOf(p);
  if (parent != "/") {
    auto pe = AddFolder(parent, mtime);
    if (!pe) return pe;
  }
  Entry e;
  e.id = NewId("d_");
  e.path = p;
  e.isDir = true;
  e.mtime = mtime.value_or(Now());
  // entries[p] keeps the node's address stable, so the pointer returned stays valid until that
  // entry is erased or moved.
  Entry& stored = entries[p] = std::move(e);
  pathById[stored.id] = p;
  Record(*this, stored, ChangeKind::kCreated);
  return &stored;
}

// Parent folders are created first. An existing file keeps its id and is logged as kUpdated; a
// folder at the path is an error.
base::Result<Entry*> Model::AddFile(std::string_view path, std::string content,
                                    std::optional<std::int64_t> mtime) {
  std::string p = CleanPath(path);
  if (p == "/") return base::Fail(PathError("add file", p, ErrInvalidPath()));
  std::string parent = ParentOf(p);
  if (parent != "/") {
    auto pe = AddFolder(parent, mtime);
    if (!pe) return base::Fail(PathError("add file", p, pe.error()));
  }
  Entry* e = FindByPath(p);
  ChangeKind kind = ChangeKind::kUpdated;
  if (e && e->isDir) return base::Fail(PathError("add file", p, ErrIsAFolder()));
  if (!e) {
    kind = ChangeKind::kCreated;
    // operator[] default-constructs the new entry in place before its fields are filled in.
    e = &entries[p];
    e->id = NewId("f_");
    e->path = p;
    pathById[e->id] = p;
  }
  e->size = static_cast<std::int64_t>(content.size());
  e->sha256 = Sha256Hex(content);
  e->content = std::move(content);
  e->mtime = mtime.value_or(Now());
  e->mediaType = MediaTypeFor(p);
  Record(*this, *e, kind);
  return e;
}

// Descendants come back in path order; reversing them puts children before their folders, and the
// target itself is deleted last.
base::Status Model::RemoveEntry(std::string_view path) {
  std::string p = CleanPath(path);
  if (p == "/") return base::Fail(PathError("remove", p, ErrInvalidPath()));
  auto it = entries.find(p);
  if (it == entries.end()) return base::Fail(PathError("remove", p, ErrNotFound()));
  std::vector<std::string> doomed;
  for (const Entry* c : Children(p, true)) doomed.push_back(c->path);
  // Deepest first, so a change feed never names a child of a folder already gone.
  std::reverse(doomed.begin(), doomed.end());
  doomed.push_back(p);
  for (const auto& d : doomed) {
    // extract takes the entry out of the map, but the node keeps it alive for Record until the end
    // of the iteration.
    auto node = entries.extract(d);
    Entry& e = node.mapped();
    pathById.erase(e.id);
    Record(*this, e, ChangeKind::kDeleted);
  }
  return base::Ok();
}

// Rejects moving the root, moving onto the root, moving onto itself, and moving into its own
// subtree. A missing target parent is created with the current time, because no mtime is passed.
base::Result<Entry*> Model::MoveEntry(std::string_view from, std::string_view to) {
  std::string f = CleanPath(from), t = CleanPath(to);
  if (f == "/" || t == "/" || f == t || IsUnder(t, f)) {
    return base::Fail(PathError("move", f, ErrInvalidPath()));
  }
  if (!entries.contains(f)) return base::Fail(PathError("move", f, ErrNotFound()));
  if (entries.contains(t)) return base::Fail(PathError("move", t, ErrExists()));
  std::string parent = ParentOf(t);
  if (parent != "/") {
    auto pe = AddFolder(parent);
    if (!pe) return base::Fail(PathError("move", t, pe.error()));
  }
  // The list starts with f and then its descendants in path order, so each parent is re-keyed
  // before its children. Each new key swaps the prefix: moving "/a" to "/b" turns "/a/x" into
  // "/b/x".
  std::vector<std::string> moving{f};
  for (const Entry* c : Children(f, true)) moving.push_back(c->path);
  for (const auto& old : moving) {
    auto node = entries.extract(old);
    std::string np = t + old.substr(f.size());
    node.key() = np;
    node.mapped().path = np;
    pathById[node.mapped().id] = np;
    // Re-inserting the extracted node keeps the same Entry object, now under its new key.
    Entry& e = entries.insert(std::move(node)).position->second;
    Record(*this, e, ChangeKind::kMoved, old);
  }
  return &entries.at(t);
}

// Only pending requests are touched. Those with a nonzero expiresAt that has passed become
// kExpired and are not counted. The return value counts approvals and denials, and an approval
// without a device id receives a new one.
int Model::ApprovePending(bool approve) {
  int n = 0;
  for (auto& [code, d] : auth.deviceAuths) {
    if (d.status != DeviceAuthStatus::kPending) continue;
    if (d.expiresAt != 0 && d.expiresAt <= Now()) {
      d.status = DeviceAuthStatus::kExpired;
      continue;
    }
    d.status = approve ? DeviceAuthStatus::kApproved : DeviceAuthStatus::kDenied;
    if (approve && d.deviceId.empty()) d.deviceId = NewId("dev_");
    ++n;
  }
  return n;
}

// Entries come out in map order, i.e. sorted by path.
std::vector<TreeEntry> Model::Tree() const {
  std::vector<TreeEntry> out;
  for (const auto& [p, e] : entries) {
    out.push_back(TreeEntry{e.id, e.path, e.isDir, e.size, e.sha256, e.mtime, e.metadataEtag, e.version});
  }
  return out;
}

// Replaces the whole model, including version, id counter and change log, then sets autoApprove
// and the default config.
void Model::Reset(bool autoApprove) {
  *this = Model{};
  auth.autoApprove = autoApprove;
  config = DefaultConfig();
}

}  // namespace brindlecove::fakeservice
