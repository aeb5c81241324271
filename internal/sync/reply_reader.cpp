/*
 * Decodes JSON replies from the remote service into RemoteEntry records, change records and paging
 * fields, accepting many key spellings and wrapper layouts. decodeJSON parses into an arena with
 * invalid UTF-8 allowed, and repair then replaces bad text in strings and keys. The unmarshal
 * functions find the item arrays by searching known keys, remoteEntryFromRaw builds each entry by
 * trying name lists in order, and readPagingFields searches the top object and its wrappers for
 * continuation fields. Doc ties the parsed value to one page, so Item pointers and Object
 * references are valid only until the parse function returns.
 */
#include "internal/sync/reply_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal/base/text.hpp"
#include "internal/sync/path.hpp"

namespace brindlecove::sync {
namespace reader {
namespace {

namespace json = boost::json;

// Replies nest a few wrappers deep; anything far deeper is refused by the parser so no walk over
// the document can run out of stack.
constexpr int kMaxParseDepth = 128;
// The item search looks no deeper than this below the top-level object.
constexpr int kMaxItemDepth = 8;
// Wrapper objects searched by the deep pickers, bounded like the parse.
constexpr int kMaxDeepDepth = 64;

// Looks a key up exactly, case included, and gives null when it is absent, so callers can tell a
// missing key from a present JSON null.
const json::value* member(const Object& o, std::string_view name) {
  return o.if_contains(json::string_view(name.data(), name.size()));
}

std::string_view view(const json::string& s) { return std::string_view(s.data(), s.size()); }

// A double truncated toward zero, or nothing when it does not fit an int64.
std::optional<std::int64_t> truncated(double d) {
  // NaN and infinities have no integer value, so they give nothing instead of reaching the cast.
  if (!std::isfinite(d)) return std::nullopt;
  double t = std::trunc(d);
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> integerOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return v.get_int64();
    case json::kind::uint64:
      if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(v.get_uint64());
    case json::kind::double_:
      return truncated(v.get_double());
    default:
      return std::nullopt;
  }
}

// Writes a double as a whole decimal: 12.7 gives "12", a value outside int64 such as 1e20 is
// printed with %.0f after truncation, and NaN or infinity give an empty string. The 400-byte
// buffer holds the widest finite double in that form, which has 309 digits.
std::string decimalOfDouble(double d) {
  if (!std::isfinite(d)) return "";
  if (auto i = truncated(d)) return std::to_string(*i);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(d));
  return buf;
}

// Most reply text is ASCII; only text with other bytes needs the full check.
bool validText(std::string_view s) {
  for (unsigned char c : s) {
    // The first byte at or above 0x80 hands the whole string to the full UTF-8 check, so pure
    // ASCII is accepted without it.
    if (c >= 0x80) return base::ValidUTF8(s);
  }
  return true;
}

void repair(json::value& v, int depth);

// Values are repaired first. The object is rebuilt only when some key is invalid, because keys
// cannot be changed in place. Keys that become equal after replacement collapse into one, and the
// later value overwrites the earlier one.
void repairObject(json::object& o, int depth) {
  bool badKey = false;
  for (auto& kv : o) {
    if (!validText(std::string_view(kv.key().data(), kv.key().size()))) badKey = true;
    repair(kv.value(), depth + 1);
  }
  if (!badKey) return;
  // Built on o's own storage, so the moved values and the new keys stay in the same arena as the
  // rest of the document.
  json::object fixed(o.storage());
  fixed.reserve(o.size());
  for (auto& kv : o) {
    std::string key = base::ToValidUTF8(std::string_view(kv.key().data(), kv.key().size()));
    fixed[key] = std::move(kv.value());
  }
  o = std::move(fixed);
}

// Walks the parsed tree and replaces invalid UTF-8 in strings and keys. The depth bound matches
// the parser's own max_depth, so the recursion stays as shallow as the parse allowed.
void repair(json::value& v, int depth) {
  if (depth > kMaxParseDepth) return;
  switch (v.kind()) {
    case json::kind::string: {
      json::string& s = v.get_string();
      if (!validText(view(s))) s = base::ToValidUTF8(view(s));
      break;
    }
    case json::kind::array:
      for (auto& e : v.get_array()) repair(e, depth + 1);
      break;
    case json::kind::object:
      // The object is passed its own depth, and repairObject adds one for each member value.
      repairObject(v.get_object(), depth);
      break;
    default:
      break;
  }
}

// "2006-01-02 15:04:05" with optional fractional seconds, read as UTC.
std::optional<std::int64_t> parseBlankSeparated(std::string_view s) {
  // Needs at least the 19 characters of the date and time with a blank at index 10. Anything after
  // the seconds must be a dot or a comma followed only by digits, so a trailing zone or letter is
  // refused.
  if (s.size() < 19 || s[10] != ' ') return std::nullopt;
  std::string_view rest = s.substr(19);
  if (!rest.empty()) {
    if (rest[0] != '.' && rest[0] != ',') return std::nullopt;
    if (rest.size() < 2) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  // The fraction is dropped, keeping whole seconds. The text is rewritten as RFC 3339 in UTC, so
  // the RFC 3339 parser checks every field.
  std::string iso(s.substr(0, 19));
  iso[10] = 'T';
  iso += "Z";
  auto t = base::ParseRFC3339(iso);
  if (!t) return std::nullopt;
  return t->sec;
}

// Tries a bare integer first, scaled by normalizeUnixSeconds so that "1700000000000" in
// milliseconds becomes 1700000000. It then tries RFC 3339 and last the blank-separated form.
std::optional<std::int64_t> parseTimeText(std::string_view s) {
  if (auto n = base::ParseInt(base::TrimSpace(s))) return normalizeUnixSeconds(*n);
  if (auto t = base::ParseRFC3339(s)) return t->sec;
  return parseBlankSeparated(s);
}

// The wrapper keys that the deep pickers descend into, in search order.
const std::initializer_list<std::string_view> kWrappers = {
    "pagination", "paging", "meta", "page", "data", "payload", "response", "result"};

// Applies pick to o, then to the wrapper objects below it, depth first.
template <typename T, typename Pick, typename Found>
T deep(const Object& o, Pick pick, Found found, int depth) {
  // The object's own fields win over any wrapper's. Wrappers are searched in kWrappers order and
  // the first one that finds a value returns it. When nothing is found, the top-level pick (empty
  // or nullopt) is returned, and the descent stops at kMaxDeepDepth.
  T v = pick(o);
  if (found(v) || depth >= kMaxDeepDepth) return v;
  for (std::string_view w : kWrappers) {
    const json::value* m = member(o, w);
    if (m == nullptr || !m->is_object()) continue;
    T inner = deep<T>(m->get_object(), pick, found, depth + 1);
    if (found(inner)) return inner;
  }
  return v;
}

// True when every element is an object or null. An empty array also counts, so an empty list is a
// valid page with no items.
bool objectArray(const json::array& a) {
  return std::all_of(a.begin(), a.end(),
                     [](const json::value& e) { return e.is_object() || e.is_null(); });
}

// One shared empty object, allocated once for the whole program, stands in for null elements and
// null object fields so that callers always get a usable reference.
const Object& emptyObject() {
  static const Object* empty = new Object();
  return *empty;
}

// The pointers refer into the parsed document and are valid only while it lives. Null elements
// become the shared empty object.
void appendObjects(const json::array& a, bool mark, std::vector<Item>* out) {
  for (const auto& e : a) out->push_back({e.is_object() ? &e.get_object() : &emptyObject(), mark});
}

bool collectEntryArrays(const Object& o, bool mark, int depth, std::vector<Item>* out);

// A present null counts as found and adds nothing. An array counts only if every element is an
// object or null, and an object is searched again one level deeper. Strings, numbers and bools are
// not found.
bool collectEntryValue(const json::value& v, bool mark, int depth, std::vector<Item>* out) {
  if (v.is_null()) return true;
  if (v.is_array()) {
    if (!objectArray(v.get_array())) return false;
    appendObjects(v.get_array(), mark, out);
    return true;
  }
  if (v.is_object()) return collectEntryArrays(v.get_object(), mark, depth, out);
  return false;
}

bool collectEntryArrays(const Object& o, bool mark, int depth, std::vector<Item>* out) {
  // Past this depth the search gives up, so a very deeply nested reply fails as having no file
  // array.
  if (depth > kMaxItemDepth) return false;
  struct Key {
    std::string_view name;
    bool folders;
  };
  // Every key that is present gets collected, not just the first, so a reply with both a files and
  // a folders array yields both. Keys with folders set mark their items, so an item with no type
  // fields still counts as a folder.
  static constexpr Key kKeys[] = {
      {"files", false},   {"items", false},       {"entries", false}, {"results", false},
      {"data", false},    {"children", false},    {"objects", false}, {"documents", false},
      {"folders", true},  {"directories", true},  {"dirs", true},     {"payload", false},
      {"response", false}, {"result", false}};
  bool found = false;
  size_t start = out->size();
  for (const Key& k : kKeys) {
    const json::value* m = member(o, k.name);
    if (m == nullptr) continue;
    // mark is passed down, so arrays nested under a folder key are marked too.
    if (collectEntryValue(*m, mark || k.folders, depth + 1, out)) found = true;
  }
  // Marks everything appended during this call, including items reached through nested non-folder
  // keys below a marked level.
  if (mark) {
    for (size_t i = start; i < out->size(); ++i) (*out)[i].markedFolder = true;
  }
  return found;
}

bool collectChangeArrays(const Object& o, int depth, std::vector<Item>* out);

bool collectChangeValue(const json::value& v, int depth, std::vector<Item>* out) {
  if (v.is_null()) return true;
  if (v.is_array()) {
    if (!objectArray(v.get_array())) return false;
    appendObjects(v.get_array(), false, out);
    return true;
  }
  if (v.is_object()) return collectChangeArrays(v.get_object(), depth, out);
  return false;
}

// The same search as for entries, with change-feed keys and no folder marking. For example
// {"data":{"changes":[...]}} is found through data and then changes.
bool collectChangeArrays(const Object& o, int depth, std::vector<Item>* out) {
  if (depth > kMaxItemDepth) return false;
  static constexpr std::string_view kKeys[] = {"changes", "items",   "entries",  "results",
                                               "data",    "payload", "response", "result"};
  bool found = false;
  for (std::string_view k : kKeys) {
    const json::value* m = member(o, k);
    if (m == nullptr) continue;
    if (collectChangeValue(*m, depth + 1, out)) found = true;
  }
  return found;
}

template <typename Collect>
base::Result<Items> unmarshalItems(const json::value& doc, std::string_view body,
                                   std::string_view what, Collect collect) {
  Items r;
  // A bare top-level array of objects is the item list itself. No top object is set, so no paging
  // fields can be read from such a reply.
  if (doc.is_array() && objectArray(doc.get_array())) {
    appendObjects(doc.get_array(), false, &r.items);
    return r;
  }
  // A scalar document, or an array holding a scalar element, is refused here.
  if (!doc.is_object()) {
    return base::Fail(base::Sprintf("json: cannot unmarshal %s into an object",
                                    doc.is_array() ? "array" : "a non-object value"));
  }
  r.top = &doc.get_object();
  // The error lists the object's sorted top-level keys and a snippet of the body to show what the
  // reply held instead.
  if (!collect(*r.top, &r.items)) {
    return base::Fail(base::Sprintf("%s; top-level keys=%s; body=%s", what, jsonObjectKeys(*r.top),
                                    bodySnippet(body)));
  }
  return r;
}

}  // namespace

// The parser lets invalid UTF-8 through and repair replaces it afterwards, so one bad byte does
// not fail the whole page. The value is allocated from sp and must not outlive that resource.
// Parse failures carry the parser's message.
base::Result<json::value> decodeJSON(std::string_view body, json::storage_ptr sp) {
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = kMaxParseDepth;
  json::error_code ec;
  json::value v = json::parse(json::string_view(body.data(), body.size()), ec, std::move(sp), opts);
  if (ec) return base::Fail(ec.message());
  repair(v, 0);
  return v;
}

// Names are tried in order and the first present key decides. A null returns an empty string at
// once without trying later names, a string is returned as it is, and any other kind is skipped.
// For example {"path":null,"remote_path":"/a"} gives an empty string.
std::string firstString(const Object& o, Names names) {
  for (std::string_view n : names) {
    const json::value* v = member(o, n);
    if (v == nullptr) continue;
    if (v->is_null()) return "";
    if (v->is_string()) return std::string(view(v->get_string()));
  }
  return "";
}

// Works like firstString, but it trims strings and turns numbers into decimal text, so a page
// number of 2 or 2.0 becomes "2". Objects, arrays and bools move on to the next name.
std::string firstScalarString(const Object& o, Names names) {
  for (std::string_view n : names) {
    const json::value* v = member(o, n);
    if (v == nullptr) continue;
    switch (v->kind()) {
      case json::kind::null:
        return "";
      case json::kind::string:
        return base::TrimSpaceCopy(view(v->get_string()));
      case json::kind::int64:
        return std::to_string(v->get_int64());
      case json::kind::uint64:
        return std::to_string(v->get_uint64());
      case json::kind::double_:
        return decimalOfDouble(v->get_double());
      default:
        break;
    }
  }
  return "";
}

// A null gives 0 and counts as a present value. A string that is not an integer, or a value of
// some other kind, moves on to the next name. For example {"size":"n/a","bytes":12} gives 12.
std::optional<std::int64_t> firstInt64Field(const Object& o, Names names) {
  for (std::string_view n : names) {
    const json::value* v = member(o, n);
    if (v == nullptr) continue;
    if (v->is_null()) return 0;
    if (v->is_string()) {
      if (auto i = base::ParseInt(base::TrimSpace(view(v->get_string())))) return i;
      continue;
    }
    if (auto i = integerOf(*v)) return i;
  }
  return std::nullopt;
}

// A field that is absent or unreadable counts as 0.
std::int64_t firstInt64(const Object& o, Names names) { return firstInt64Field(o, names).value_or(0); }

// Null reads as false. Strings are matched case-insensitively against the yes and no words and
// against 1 and 0. Numbers, and strings such as "maybe", give nothing.
std::optional<bool> boolField(const Object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) return false;
  if (v->is_bool()) return v->get_bool();
  if (!v->is_string()) return std::nullopt;
  std::string s = base::ToLower(view(v->get_string()));
  if (s == "true" || s == "yes" || s == "y" || s == "1") return true;
  if (s == "false" || s == "no" || s == "n" || s == "0") return false;
  return std::nullopt;
}

// Unlike firstString, an unreadable value falls through to the next name, so only a readable bool
// ends the search.
std::optional<bool> firstBool(const Object& o, Names names) {
  for (std::string_view n : names) {
    if (auto b = boolField(o, n)) return b;
  }
  return std::nullopt;
}

// A null field stands for the shared empty object, not for null. Other kinds that are not objects
// give null.
const Object* objectField(const Object& o, std::string_view name) {
  const json::value* v = member(o, name);
  if (v == nullptr) return nullptr;
  if (v->is_null()) return &emptyObject();
  return v->is_object() ? &v->get_object() : nullptr;
}

// Strings go through parseTimeText and numbers through normalizeUnixSeconds, so 1700000000123
// given in milliseconds becomes 1700000000. A null returns 0 at once, while unreadable strings and
// other kinds try the next name.
std::int64_t firstUnixTime(const Object& o, Names names) {
  for (std::string_view n : names) {
    const json::value* v = member(o, n);
    if (v == nullptr) continue;
    if (v->is_null()) return 0;
    if (v->is_string()) {
      if (auto t = parseTimeText(view(v->get_string()))) return *t;
      continue;
    }
    if (auto i = integerOf(*v)) return normalizeUnixSeconds(*i);
  }
  return 0;
}

// An empty result counts as not found, so an empty string at the top falls through to the
// wrappers.
std::string firstStringDeep(const Object& o, Names names) {
  return deep<std::string>(
      o, [&](const Object& x) { return firstString(x, names); },
      [](const std::string& s) { return !s.empty(); }, 0);
}

std::string firstScalarStringDeep(const Object& o, Names names) {
  return deep<std::string>(
      o, [&](const Object& x) { return firstScalarString(x, names); },
      [](const std::string& s) { return !s.empty(); }, 0);
}

// A null field reads as 0 and counts as found, which ends the search there.
std::optional<std::int64_t> firstInt64Deep(const Object& o, Names names) {
  return deep<std::optional<std::int64_t>>(
      o, [&](const Object& x) { return firstInt64Field(x, names); },
      [](const std::optional<std::int64_t>& v) { return v.has_value(); }, 0);
}

// Only a readable bool ends the descent, so has_more spelled as "maybe" at the top lets a wrapper
// answer.
std::optional<bool> firstBoolDeep(const Object& o, Names names) {
  return deep<std::optional<bool>>(
      o, [&](const Object& x) { return firstBool(x, names); },
      [](const std::optional<bool>& v) { return v.has_value(); }, 0);
}

// The order of decisions is this. An explicit readable bool field wins. A present "folder" key
// means a folder unless it reads false, so an object value counts as a folder. Next comes a type
// text, where markedFolder stands in only when the type is missing, then a directory media type,
// and last a trailing slash. So {"type":"file"} inside a folders array is a file.
bool isRemoteDirectory(const Object& o, std::string_view path, bool markedFolder) {
  for (std::string_view n : {"is_directory", "is_dir", "is_folder", "directory"}) {
    if (auto b = boolField(o, n)) return *b;
  }
  if (member(o, "folder") != nullptr) return boolField(o, "folder").value_or(true);
  std::string type = base::ToLower(firstString(o, {"type", "kind", "item_type"}));
  if (type.empty() && markedFolder) type = "folder";
  if (!type.empty()) return type == "folder" || type == "directory" || type == "dir";
  std::string media = base::ToLower(firstString(o, {"mime_type", "mimetype", "content_type"}));
  if (media == "inode/directory") return true;
  return path.ends_with('/');
}

namespace {

const Names kIDNames = {"remote_id", "file_id", "id", "uuid", "key"};
const Names kPathNames = {"path", "remote_path", "full_path", "filepath"};
const Names kSizeNames = {"size", "bytes", "content_length", "contentLength", "file_size",
                              "filesize"};
const Names kTimeNames = {"mtime_unix", "modified_unix", "last_modified_unix", "mtime",
                              "modified",   "modified_at",   "updated_at",         "last_modified",
                              "lastModified"};
// "etag" is in both this list and kETagNames, so a reply that has only an etag sets Hash and
// MetadataETag to the same text.
const Names kHashNames = {"content_hash", "contentHash", "hash", "checksum", "sha256",
                              "sha1",         "md5",         "etag", "ETag",     "e_tag"};
const Names kETagNames = {"metadata_etag", "metadataETag", "version_etag", "versionETag",
                              "etag",          "ETag",         "e_tag"};

}  // namespace

// Holds the fields that listings and file operations share. Each missing field is set to 0 or an
// empty string.
void fillCommon(const Object& o, RemoteEntry* e) {
  e->RemoteID = firstString(o, kIDNames);
  e->Size = firstInt64(o, kSizeNames);
  e->MTimeUnix = firstUnixTime(o, kTimeNames);
  e->Hash = firstString(o, kHashNames);
  e->MetadataETag = firstString(o, kETagNames);
}

// The path comes from an explicit path key, otherwise from the name joined to a parent key or to
// the root. The bool is false when no path results, and the list parser then drops the item.
std::pair<RemoteEntry, bool> remoteEntryFromRaw(const Object& o, std::string_view root,
                                                bool markedFolder) {
  std::string path = firstString(o, kPathNames);
  if (path.empty()) {
    std::string name = firstString(o, {"name", "filename"});
    // A parent key is taken from the service root by adding a leading slash, while a missing
    // parent uses the listed folder: the name "a.txt" under the root "/docs" gives "/docs/a.txt".
    if (!name.empty()) {
      std::string parent = firstString(
          o, {"currentdir", "current_dir", "parent", "parent_path", "dir", "directory_path"});
      // Cleaned by the normalisation below.
      path = parent.empty() ? std::string(root) + "/" + name : "/" + parent + "/" + name;
    }
  }
  // This also removes a doubled root prefix from the path.
  path = normalizeListedEntryPath(path, root);
  if (path.empty()) return {RemoteEntry{}, false};
  RemoteEntry e;
  fillCommon(o, &e);
  e.Path = std::move(path);
  e.IsDir = isRemoteDirectory(o, e.Path, markedFolder);
  e.MediaType = firstString(
      o, {"media_type", "mediaType", "mime_type", "mimetype", "content_type", "contentType"});
  e.PreviewStatus = firstString(o, {"preview_status", "previewStatus"});
  auto avail = firstBool(o, {"preview_available", "previewAvailable", "has_preview", "hasPreview"});
  // Without an explicit flag, availability follows the status, so "ready" in any letter case means
  // available.
  e.PreviewAvailable = avail ? *avail : base::EqualFoldASCII(e.PreviewStatus, "ready");
  e.PreviewETag = firstString(o, {"preview_etag", "previewETag", "preview_hash", "previewHash"});
  e.PreviewMIME = firstString(
      o, {"preview_mime", "previewMime", "preview_content_type", "previewContentType"});
  e.PreviewWidth = firstInt64(o, {"preview_width", "previewWidth"});
  e.PreviewHeight = firstInt64(o, {"preview_height", "previewHeight"});
  return {std::move(e), true};
}

// The keys are sorted so the error text is the same whatever order the keys arrived in.
std::string jsonObjectKeys(const Object& o) {
  std::vector<std::string> keys;
  keys.reserve(o.size());
  for (const auto& kv : o) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  return base::JoinStrings(keys, ",");
}

// Entries may sit at any depth up to kMaxItemDepth under the known list keys, and no item starts
// out marked as a folder.
base::Result<Items> unmarshalRemoteEntryArray(const json::value& doc, std::string_view body) {
  return unmarshalItems(doc, body, "list response did not contain a file array",
                        [](const Object& o, std::vector<Item>* out) {
                          return collectEntryArrays(o, false, 0, out);
                        });
}

// Change items are found under the change-feed keys, and a bare array of objects also counts as
// the feed.
base::Result<Items> unmarshalRemoteChangeArray(const json::value& doc, std::string_view body) {
  return unmarshalItems(doc, body, "changes response did not contain a changes array",
                        [](const Object& o, std::vector<Item>* out) {
                          return collectChangeArrays(o, 0, out);
                        });
}

}  // namespace reader

namespace {

using reader::Object;

// Each field is searched in the top object and then in its wrappers. Any of the four continuation
// fields forces HasMore, even when the reply said has_more false. A negative total is ignored and
// TotalKnown stays unset. "etag" here is read from the page, not from an item, as the manifest
// tag.
template <typename Page>
void readPagingFields(const Object& top, Page* p) {
  using namespace reader;
  p->NextURL = firstStringDeep(top, {"next", "next_url", "nextUrl", "next_page_url", "nextPageUrl"});
  p->NextCursor = firstStringDeep(
      top, {"next_cursor", "nextCursor", "next_page_token", "nextPageToken", "continuation_token",
            "continuationToken", "cursor_next", "cursorNext"});
  p->NextPage = firstScalarStringDeep(top, {"next_page", "nextPage", "page_next", "pageNext"});
  p->NextOffset =
      firstScalarStringDeep(top, {"next_offset", "nextOffset", "offset_next", "offsetNext"});
  p->HasMore =
      firstBoolDeep(top, {"has_more", "hasMore", "more", "has_next", "hasNext"}).value_or(false);
  if (!p->NextURL.empty() || !p->NextCursor.empty() || !p->NextPage.empty() ||
      !p->NextOffset.empty()) {
    p->HasMore = true;
  }
  auto total = firstInt64Deep(top, {"total", "total_count", "totalCount", "total_items",
                                    "totalItems", "count_total", "countTotal"});
  if (total && *total >= 0) {
    p->Total = *total;
    p->TotalKnown = true;
  }
  p->ManifestETag = firstStringDeep(top, {"manifest_etag", "manifestETag", "etag", "ETag"});
  p->ManifestVersion = firstScalarStringDeep(top, {"manifest_version", "manifestVersion", "version"});
}

// The parsed document lives in a monotonic arena for the length of one page. With scratch, the
// arena starts in the caller's buffer, which is kept from page to page so that large listings do
// not churn the heap.
struct Doc {
  // The value is declared after the arena, so it is destroyed first while its memory still exists.
  explicit Doc(ParseScratch* scratch, size_t bodySize) : arena(arenaFor(scratch, bodySize)) {}
  boost::json::monotonic_resource arena;
  boost::json::value value;

 private:
  // The scratch buffer is sized to three times the body plus 64 KiB, so a 100 KiB body wants 364
  // KiB. The buffer only grows, and a monotonic_resource takes more from the heap once the buffer
  // is used up. Because the buffer is reused, a page parsed earlier with the same scratch is
  // invalid once the next page is parsed.
  static boost::json::monotonic_resource arenaFor(ParseScratch* scratch, size_t bodySize) {
    if (scratch == nullptr) return boost::json::monotonic_resource();
    size_t want = bodySize * 3 + 64 * 1024;
    if (scratch->buffer.size() < want) scratch->buffer.resize(want);
    return boost::json::monotonic_resource(scratch->buffer.data(), scratch->buffer.size());
  }
};

// The value is built in d's arena, so it lives exactly as long as d.
base::Result<void> decodeInto(std::string_view body, Doc* d) {
  auto v = reader::decodeJSON(body, boost::json::storage_ptr(&d->arena));
  if (!v) return base::Fail(v.error());
  d->value = std::move(*v);
  return {};
}

}  // namespace

// Guesses the unit from the size of the value: above 1e17 it is nanoseconds, above 1e14
// microseconds and above 1e11 milliseconds. For example 1700000000000000 in microseconds gives
// 1700000000. Values up to 1e11, and negative values, pass through as seconds.
std::int64_t normalizeUnixSeconds(std::int64_t v) {
  if (v > 100000000000000000LL) return v / 1000000000;  // nanoseconds
  if (v > 100000000000000LL) return v / 1000000;         // microseconds
  if (v > 100000000000LL) return v / 1000;               // milliseconds
  return v;
}

// With the root "/docs", the listed path "/docs/docs/a" becomes "/docs/a" and "/docs/docs" becomes
// "/docs". At most four doubled prefixes are stripped, one per round. With a root of "/", or a
// root that is empty once made canonical, only the path is made canonical.
std::string normalizeListedEntryPath(std::string_view path, std::string_view root) {
  std::string p = canonicalRemotePath(path);
  if (p.empty()) return p;
  std::string r = canonicalRemotePath(root);
  if (r.empty() || r == "/") return p;
  std::string doubled = r + r;
  for (int i = 0; i < 4; ++i) {
    if (p == doubled) return r;
    if (!p.starts_with(doubled + "/")) break;
    p = r + p.substr(doubled.size());
  }
  return p;
}

// Each entry goes to sink as soon as it is built, and page.Entries stays empty. folderPath becomes
// the root used for relative names and for removing the doubled prefix, and an empty canonical
// folder becomes "/".
base::Result<remoteListPage> parseRemoteListPage(std::string_view body, std::string_view folderPath,
                                                 ParseScratch* scratch,
                                                 const std::function<void(RemoteEntry&&)>& sink) {
  Doc doc(scratch, body.size());
  if (auto st = decodeInto(body, &doc); !st) return base::Fail(st.error());
  auto items = reader::unmarshalRemoteEntryArray(doc.value, body);
  if (!items) return base::Fail(items.error());
  std::string root = canonicalRemotePath(folderPath);
  if (root.empty()) root = "/";
  remoteListPage page;
  for (const reader::Item& it : items->items) {
    auto [entry, ok] = reader::remoteEntryFromRaw(*it.obj, root, it.markedFolder);
    if (ok) sink(std::move(entry));
  }
  // Paging and sync-token fields exist only when the reply had a top-level object.
  if (const Object* top = items->top) {
    readPagingFields(*top, &page);
    page.SyncToken = reader::firstStringDeep(
        *top, {"sync_token", "syncToken", "next_sync_token", "nextSyncToken", "manifest_token",
               "manifestToken"});
  }
  return page;
}

// Collects the sink's entries into page->Entries, and discards them when the parse fails.
base::Result<remoteListPage> parseRemoteListPage(std::string_view body, std::string_view folderPath,
                                                 ParseScratch* scratch) {
  std::vector<RemoteEntry> entries;
  auto page = parseRemoteListPage(body, folderPath, scratch,
                                  [&](RemoteEntry&& e) { entries.push_back(std::move(e)); });
  if (page) page->Entries = std::move(entries);
  return page;
}

// Unlike in listings, a change item with no path of its own takes its old path, so a delete
// reported only through from_path still appears. The deleted flag comes from an explicit readable
// bool when there is one, otherwise from the operation word.
base::Result<remoteChangePage> parseRemoteChangePage(std::string_view body, std::string_view root,
                                                     ParseScratch* scratch) {
  using namespace reader;
  Doc doc(scratch, body.size());
  if (auto st = decodeInto(body, &doc); !st) return base::Fail(st.error());
  auto items = unmarshalRemoteChangeArray(doc.value, body);
  if (!items) return base::Fail(items.error());
  remoteChangePage page;
  for (const Item& it : items->items) {
    const Object& o = *it.obj;
    remoteChange c;
    // Built without folder marking. An item that has no path gives an empty entry, and its path is
    // filled from OldPath below.
    c.Entry = remoteEntryFromRaw(o, root).first;
    c.OldPath = normalizeListedEntryPath(
        firstString(o, {"old_path", "oldPath", "from_path", "fromPath", "previous_path",
                        "previousPath"}),
        root);
    c.Operation = base::ToLower(
        base::TrimSpace(firstString(o, {"operation", "op", "action", "change_type", "changeType"})));
    if (auto d = firstBool(o, {"deleted", "is_deleted", "isDeleted", "tombstone"})) {
      c.Deleted = *d;
    } else {
      c.Deleted = c.Operation == "delete" || c.Operation == "deleted" || c.Operation == "remove" ||
                  c.Operation == "removed";
    }
    if (c.Entry.Path.empty()) c.Entry.Path = c.OldPath;
    if (c.Entry.Path.empty()) continue;
    page.Changes.push_back(std::move(c));
  }
  if (const Object* top = items->top) {
    readPagingFields(*top, &page);
    page.NextSyncToken = firstStringDeep(*top, {"next_sync_token", "nextSyncToken"});
    page.SyncToken =
        firstStringDeep(*top, {"sync_token", "syncToken", "manifest_token", "manifestToken"});
  }
  return page;
}

// The first wrapper key that holds an object, or a null read as empty, becomes the entry;
// otherwise the top object is used. When the reply has no path, the request's path stands in.
base::Result<RemoteEntry> parseFileOperationEntry(std::string_view body,
                                                  std::string_view fallbackPath) {
  using namespace reader;
  // No scratch is used. Every field of the entry is copied into std::string before doc is
  // destroyed.
  Doc doc(nullptr, body.size());
  if (auto st = decodeInto(body, &doc); !st) return base::Fail(st.error());
  if (!doc.value.is_object()) return base::Fail("json: cannot unmarshal a non-object value into an object");
  const Object* o = &doc.value.get_object();
  for (std::string_view w : {"file", "folder", "entry", "item", "data", "result"}) {
    if (const Object* inner = objectField(*o, w)) {
      o = inner;
      break;
    }
  }
  std::string path = firstString(*o, {"path", "remote_path", "full_path", "filepath"});
  RemoteEntry e;
  fillCommon(*o, &e);
  // The fallback was built by this client (often from a local name), so it is not decoded.
  e.Path = path.empty() ? canonicalLocalRemotePath(fallbackPath) : canonicalRemotePath(path);
  e.IsDir = isRemoteDirectory(*o, e.Path);
  return e;
}

}  // namespace brindlecove::sync
