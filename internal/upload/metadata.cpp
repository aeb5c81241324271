/*
 * Turns an upload reply into a Result. For each field it looks up several alias names in a JSON
 * object, reads X-Brindlecove headers, and layers fallback, then headers, then body with
 * MergeResult. When one of the nested names holds an object or null, field values come from that
 * object instead of the top level, while the duplicate and skipped flags are read at both levels
 * and ORed. Text fields take trimmed strings or a number's literal text. Integer fields also take
 * numeric text. Times take Unix integers, RFC 3339 text or "YYYY-MM-DD HH:MM:SS" read as UTC.
 */
#include "internal/upload/metadata.hpp"

#include <initializer_list>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/upload/rawjson.hpp"

namespace brindlecove::upload {
namespace {

using rawjson::Kind;
using rawjson::Object;
using Names = std::initializer_list<std::string_view>;
using NameList = std::vector<std::string_view>;

// Within each list the order is the priority: the first alias that yields a value wins, and later
// aliases are only tried when earlier ones are absent or skipped.
const NameList kDuplicateNames = {"duplicate", "is_duplicate", "isDuplicate"};
const NameList kSkippedNames = {"upload_skipped", "uploadSkipped", "skipped", "uploadSkip"};
// The first of these names found as an object or null replaces the top level for all non-flag
// fields.
const NameList kNestedNames = {"file", "entry", "item", "data", "result", "metadata"};
const NameList kIDNames = {"remote_id", "file_id", "id", "uuid", "key"};
const NameList kPathNames = {"path", "remote_path", "full_path", "filepath"};
const NameList kHashNames = {"content_hash", "contentHash", "hash", "checksum", "sha256", "sha1", "md5"};
const NameList kETagNames = {"metadata_etag", "metadataETag", "version_etag", "versionETag",
                              "etag", "ETag", "e_tag"};
const NameList kSizeNames = {"size", "bytes", "content_length", "contentLength", "file_size", "filesize"};
const NameList kMTimeNames = {"mtime_unix", "modified_unix", "last_modified_unix", "mtime", "modified",
                               "modified_at", "updated_at", "last_modified", "lastModified"};

// Null when the name is absent.
const rawjson::Value* Member(const Object& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &it->second;
}

// A blank string moves on to the next alias. A number of any form returns its literal text, so
// 1.5e3 stays "1.5e3". Null, bool, object and array values are skipped.
std::string FirstString(const Object& obj, const NameList& names) {
  for (auto name : names) {
    const auto* v = Member(obj, name);
    if (!v) continue;
    if (v->kind == Kind::kString) {
      std::string s = base::TrimSpaceCopy(rawjson::StringOf(*v));
      if (!s.empty()) return s;
    } else if (v->kind == Kind::kNumber) {
      return v->raw;
    }
  }
  return "";
}

// Null ends the search with 0. A number is truncated toward zero, so -0.5 gives 0 and stops, while
// 1e30 moves on. A string is trimmed and read as an integer, and unreadable text such as "ten"
// moves on.
std::int64_t FirstInt64(const Object& obj, const NameList& names) {
  for (auto name : names) {
    const auto* v = Member(obj, name);
    if (!v) continue;
    if (v->kind == Kind::kNull) return 0;
    if (v->kind == Kind::kNumber) {
      // A number outside the int64 range counts as absent.
      if (auto n = rawjson::TruncatedOf(*v)) return *n;
      continue;
    }
    if (v->kind == Kind::kString) {
      if (auto n = base::ParseInt(base::TrimSpace(rawjson::StringOf(*v)))) return *n;
    }
  }
  return 0;
}

// A bool is returned, and null ends the search with false. An integer counts as true unless it is
// 0, and 0 stops the search. A truthy string returns true, but any other string, such as "nope",
// moves on to the next alias.
bool FirstBool(const Object& obj, const NameList& names) {
  for (auto name : names) {
    const auto* v = Member(obj, name);
    if (!v) continue;
    if (v->kind == Kind::kBool) return rawjson::BoolOf(*v);
    if (v->kind == Kind::kNull) return false;
    if (v->kind == Kind::kNumber) {
      if (auto n = rawjson::IntegerOf(*v)) return *n != 0;
      continue;  // a number with a fraction or exponent
    }
    if (v->kind == Kind::kString && TruthyHeader(rawjson::StringOf(*v))) return true;
  }
  return false;
}

// Null ends the search with 0. Integer numbers are taken as seconds. A number with a fraction,
// such as 1.5, moves on. Strings go through ParseUnixTimeText, and unreadable ones such as
// "yesterday" move on.
std::int64_t FirstUnixTime(const Object& obj, const NameList& names) {
  for (auto name : names) {
    const auto* v = Member(obj, name);
    if (!v) continue;
    if (v->kind == Kind::kNull) return 0;
    if (v->kind == Kind::kNumber) {
      if (auto n = rawjson::IntegerOf(*v)) return *n;
      continue;
    }
    if (v->kind == Kind::kString) {
      std::int64_t t = 0;
      if (ParseUnixTimeText(rawjson::StringOf(*v), &t)) return t;
    }
  }
  return 0;
}

// Found when the member is an object or null (null reads as an empty object).
bool ObjectField(const Object& obj, std::string_view name, Object* out) {
  const auto* v = Member(obj, name);
  if (!v) return false;
  if (v->kind == Kind::kNull) {
    *out = Object{};
    return true;
  }
  if (v->kind != Kind::kObject) return false;
  auto nested = rawjson::ParseObject(v->raw);
  if (!nested) return false;
  *out = std::move(*nested);
  return true;
}

// Only ASCII digits are allowed, so signs and blanks fail, and empty text fails too.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Called only after Digits accepted the text, so ParseInt always has a value to dereference here.
int Num(std::string_view s) { return static_cast<int>(*base::ParseInt(s)); }

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous March-based year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool ValidDate(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[m - 1];
  // Gregorian leap rule: 2024 allows 29 February, while 1900 does not; 2024-02-30 is rejected.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// "YYYY-MM-DD HH:MM:SS", taken as UTC.
bool ParseDateTimeUTC(std::string_view s, std::int64_t* out) {
  // The length is exactly 19 with fixed separators. A 'T' separator fails here, because RFC 3339
  // text is handled before this is reached.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return false;
  }
  std::string_view parts[] = {s.substr(0, 4), s.substr(5, 2), s.substr(8, 2),
                              s.substr(11, 2), s.substr(14, 2), s.substr(17, 2)};
  for (auto p : parts) {
    if (!Digits(p)) return false;
  }
  int y = Num(parts[0]), mo = Num(parts[1]), d = Num(parts[2]);
  int h = Num(parts[3]), mi = Num(parts[4]), sec = Num(parts[5]);
  // Digits already rules out negatives, so only the upper bounds are checked; a leap second of 60
  // is rejected.
  if (!ValidDate(y, mo, d) || h > 23 || mi > 59 || sec > 59) return false;
  *out = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec;
  return true;
}

}  // namespace

// The integer form is tried first, so text such as "20240501" is read as seconds, not a date. RFC
// 3339 keeps whole seconds only: ".987Z" is dropped.
bool ParseUnixTimeText(std::string_view text, std::int64_t* out) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return false;
  if (auto n = base::ParseInt(s)) {
    *out = *n;
    return true;
  }
  if (auto t = base::ParseRFC3339(s)) {
    *out = t->sec;
    return true;
  }
  return ParseDateTimeUTC(s, out);
}

bool TruthyHeader(std::string_view text) {
  std::string s = base::ToLowerASCII(base::TrimSpace(text));
  // The case-insensitive match is on the trimmed text against exactly these words, so "2", "off"
  // and "yess" are false.
  return s == "1" || s == "t" || s == "y" || s == "on" || s == "yes" || s == "true";
}

// Returns the first text that is not blank, trimmed; when all are blank, "".
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    auto trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Numbers of 0 or below never replace a value. Flags can be set by either side but never cleared
// by the overlay.
Result MergeResult(const Result& base, const Result& overlay) {
  Result r = base;
  if (!overlay.RemoteID.empty()) r.RemoteID = overlay.RemoteID;
  if (!overlay.RemotePath.empty()) r.RemotePath = overlay.RemotePath;
  if (!overlay.ContentHash.empty()) r.ContentHash = overlay.ContentHash;
  if (!overlay.MetadataETag.empty()) r.MetadataETag = overlay.MetadataETag;
  if (overlay.Size > 0) r.Size = overlay.Size;
  if (overlay.MTimeUnix > 0) r.MTimeUnix = overlay.MTimeUnix;
  r.Duplicate = base.Duplicate || overlay.Duplicate;
  r.UploadSkipped = base.UploadSkipped || overlay.UploadSkipped;
  return r;
}

// A blank body, or one that is not a JSON object (an array or plain text), gives an empty Result.
Result ResultFromJSON(std::string_view body) {
  Result r;
  if (base::TrimSpace(body).empty()) return r;
  auto top = rawjson::ParseObject(body);
  if (!top) return r;
  // The flags are read at the top level before a nested object can take over. A top-level false
  // ends that level's search, yet a nested true still wins through the OR.
  bool dup = FirstBool(*top, kDuplicateNames);
  bool skip = FirstBool(*top, kSkippedNames);
  Object nested;
  const Object* obj = &*top;
  // A nested object or null replaces the top level even when it lacks the fields:
  // {"data":null,"id":"x"} gives no id.
  for (auto name : kNestedNames) {
    if (ObjectField(*top, name, &nested)) {
      obj = &nested;
      break;
    }
  }
  r.RemoteID = FirstString(*obj, kIDNames);
  r.RemotePath = FirstString(*obj, kPathNames);
  r.ContentHash = FirstString(*obj, kHashNames);
  r.MetadataETag = FirstString(*obj, kETagNames);
  r.Size = FirstInt64(*obj, kSizeNames);
  r.MTimeUnix = FirstUnixTime(*obj, kMTimeNames);
  r.Duplicate = dup || FirstBool(*obj, kDuplicateNames);
  r.UploadSkipped = skip || FirstBool(*obj, kSkippedNames);
  return r;
}

Result ResultFromHeaders(const platform::Headers& h) {
  // The metadata header holds JSON. Its values come first for each field, ahead of the separate
  // headers.
  Result m = ResultFromJSON(h.Get("X-Brindlecove-File-Metadata"));
  Result r;
  r.RemoteID = FirstNonEmpty({m.RemoteID, h.Get("X-Brindlecove-Remote-ID"), h.Get("X-Brindlecove-File-ID"),
                              h.Get("X-Brindlecove-ID")});
  r.RemotePath = FirstNonEmpty({m.RemotePath, h.Get("X-Brindlecove-Path"), h.Get("X-Brindlecove-Remote-Path")});
  r.ContentHash = FirstNonEmpty({m.ContentHash, h.Get("X-Brindlecove-Content-Hash"), h.Get("X-Brindlecove-Hash")});
  r.MetadataETag = FirstNonEmpty({m.MetadataETag, h.Get("X-Brindlecove-Metadata-ETag"),
                                  h.Get("X-Brindlecove-Version-ETag"), h.Get("X-Brindlecove-ETag")});
  // Size and mtime come only from the metadata header; no separate header is read for them.
  r.Size = m.Size;
  r.MTimeUnix = m.MTimeUnix;
  r.Duplicate = m.Duplicate || TruthyHeader(h.Get("X-Brindlecove-Duplicate"));
  r.UploadSkipped = m.UploadSkipped || TruthyHeader(h.Get("X-Brindlecove-Upload-Skipped")) ||
                    TruthyHeader(h.Get("X-Brindlecove-UploadSkipped"));
  return r;
}

Result ResultFromResponse(const platform::Response* resp, std::string_view body, const Result& fallback) {
  Result r = fallback;
  // A null response skips the headers. The body is merged last, so its non-empty values win.
  if (resp) r = MergeResult(r, ResultFromHeaders(resp->headers));
  if (!base::TrimSpace(body).empty()) r = MergeResult(r, ResultFromJSON(body));
  return r;
}

}  // namespace brindlecove::upload
