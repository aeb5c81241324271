// The tolerant reader of the service's listing, change-feed and file-operation replies. The
// item array may sit under several keys or inside wrapper objects, fields come under snake-case
// or camel-case names, numbers may arrive as text and times in several forms.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/error.hpp"
#include "internal/sync/remote_entry.hpp"

namespace brindlecove::sync {

struct remoteListPage {
  std::vector<RemoteEntry> Entries;
  std::string NextURL;
  std::string NextCursor;
  std::string NextPage;
  std::string NextOffset;
  bool HasMore = false;
  std::int64_t Total = 0;
  bool TotalKnown = false;
  std::string ManifestETag;
  std::string SyncToken;
  std::string ManifestVersion;
};

struct remoteChange {
  std::string Operation;  // trimmed, lower case; informational
  RemoteEntry Entry;
  std::string OldPath;    // canonical; may be empty
  bool Deleted = false;
};

struct remoteChangePage {
  std::vector<remoteChange> Changes;
  std::string NextURL;
  std::string NextCursor;
  std::string NextPage;
  std::string NextOffset;
  bool HasMore = false;
  std::int64_t Total = 0;
  bool TotalKnown = false;
  std::string NextSyncToken;
  std::string SyncToken;
  std::string ManifestETag;
  std::string ManifestVersion;
};

// A buffer the page readers parse into, kept by the caller from page to page.
struct ParseScratch {
  std::vector<unsigned char> buffer;
};

base::Result<remoteListPage> parseRemoteListPage(std::string_view body, std::string_view folderPath,
                                                 ParseScratch* scratch = nullptr);
// The same, handing each accepted entry to sink instead of collecting it in Entries (a large
// listing then moves every entry once, straight into its final place).
base::Result<remoteListPage> parseRemoteListPage(std::string_view body, std::string_view folderPath,
                                                 ParseScratch* scratch,
                                                 const std::function<void(RemoteEntry&&)>& sink);
base::Result<remoteChangePage> parseRemoteChangePage(std::string_view body, std::string_view root,
                                                     ParseScratch* scratch = nullptr);
// A file-operation reply; the entry's path falls back to fallbackPath.
base::Result<RemoteEntry> parseFileOperationEntry(std::string_view body,
                                                  std::string_view fallbackPath);

// Canonical path with a repeated listing root in front undone ("/A/A/x" under "/A" is "/A/x").
std::string normalizeListedEntryPath(std::string_view path, std::string_view root);
// Seconds from a number that may be in nanoseconds, microseconds or milliseconds.
std::int64_t normalizeUnixSeconds(std::int64_t v);

// The building blocks, exposed for tests.
namespace reader {

using Object = boost::json::object;
using Names = std::initializer_list<std::string_view>;

// Parses JSON tolerating invalid UTF-8 (replaced by U+FFFD) with a bounded nesting depth.
base::Result<boost::json::value> decodeJSON(std::string_view body,
                                            boost::json::storage_ptr sp = {});

std::string firstString(const Object& o, Names names);
std::string firstScalarString(const Object& o, Names names);
std::optional<std::int64_t> firstInt64Field(const Object& o, Names names);
std::int64_t firstInt64(const Object& o, Names names);
std::optional<bool> boolField(const Object& o, std::string_view name);
std::optional<bool> firstBool(const Object& o, Names names);
const Object* objectField(const Object& o, std::string_view name);
std::int64_t firstUnixTime(const Object& o, Names names);
std::string firstStringDeep(const Object& o, Names names);
std::string firstScalarStringDeep(const Object& o, Names names);
std::optional<std::int64_t> firstInt64Deep(const Object& o, Names names);
std::optional<bool> firstBoolDeep(const Object& o, Names names);

// RemoteID, Size, MTimeUnix, Hash and MetadataETag, as listings and file operations name them.
void fillCommon(const Object& o, RemoteEntry* e);
// markedFolder: the item came from a folders array and names no type of its own.
bool isRemoteDirectory(const Object& o, std::string_view path, bool markedFolder = false);
// The entry and true, or false when the object yields no path.
std::pair<RemoteEntry, bool> remoteEntryFromRaw(const Object& o, std::string_view root,
                                                bool markedFolder = false);

struct Item {
  const Object* obj;
  bool markedFolder;
};
struct Items {
  std::vector<Item> items;
  const Object* top = nullptr;  // nullptr for a bare array
};
// The items of a listing or change reply inside doc (which must outlive the result).
base::Result<Items> unmarshalRemoteEntryArray(const boost::json::value& doc, std::string_view body);
base::Result<Items> unmarshalRemoteChangeArray(const boost::json::value& doc, std::string_view body);
std::string jsonObjectKeys(const Object& o);

}  // namespace reader
}  // namespace brindlecove::sync
