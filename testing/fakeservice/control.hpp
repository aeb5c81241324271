// Portable types shared by the in-process fake service and the harness that drives the standalone
// one over its /_fake/ control API (both builds). Nothing here needs cpp-httplib.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/error.hpp"

namespace brindlecove::fakeservice {

// Route names used for fault injection. Each handler calls ApplyFault with its own name first.
namespace route {
inline constexpr const char* kAuthStart = "auth.start";          // POST /api/clients/auth/start
inline constexpr const char* kToken = "token";                   // POST /api/clients/token
inline constexpr const char* kTokenRefresh = "token.refresh";    // POST /api/clients/token/refresh
inline constexpr const char* kTokenRevoke = "token.revoke";      // POST /api/clients/token/revoke
inline constexpr const char* kConfig = "config";                 // GET /api/clients/config
inline constexpr const char* kList = "list";                     // GET /api/files/list
inline constexpr const char* kChanges = "changes";               // GET /api/files/changes
inline constexpr const char* kMove = "move";                     // POST /api/files/move
inline constexpr const char* kDelete = "delete";                 // POST /api/files/delete
inline constexpr const char* kFolderCreate = "folders.create";   // POST /api/files/folders
inline constexpr const char* kFolderDelete = "folders.delete";   // DELETE /api/files/folders
inline constexpr const char* kDownload = "download";             // GET /api/files/download
inline constexpr const char* kPreview = "preview";               // GET /api/files/preview
inline constexpr const char* kSmallInit = "small.init";          // POST /api/uploads/small/init-batch
inline constexpr const char* kSmallPut = "small.put";            // PUT presigned small-upload URL
inline constexpr const char* kSmallComplete = "small.complete";  // POST /api/uploads/small/complete
inline constexpr const char* kMultipartInit = "multipart.init";  // POST /api/uploads/init
inline constexpr const char* kMultipartSign = "multipart.sign";  // POST /api/uploads/sign-part
inline constexpr const char* kMultipartPut = "multipart.put";    // PUT presigned part URL
inline constexpr const char* kMultipartComplete = "multipart.complete";  // POST /api/uploads/complete
inline constexpr const char* kMultipartAbort = "multipart.abort";        // POST /api/uploads/abort
inline constexpr const char* kTusCreate = "tus.create";          // POST /upload_file
inline constexpr const char* kTusPatch = "tus.patch";            // PATCH <location>
inline constexpr const char* kTusHead = "tus.head";              // HEAD <location>
inline constexpr const char* kZip = "zip";                       // POST /api/uploads/zip-stream
inline constexpr const char* kUpdate = "update";                 // GET /api/desktop/update
inline constexpr const char* kInstaller = "installer";           // GET <installer url>
inline constexpr const char* kTestEcho = "test.echo";            // ANY /_test/echo
}  // namespace route

// A fault for one route. The fields combine: first the delay, then either an error reply
// (status != 0) or the real reply with its body altered (truncate / oversize).
struct Fault {
  int status = 0;                 // 0: let the handler answer
  std::string reason;             // reason phrase for the status line ("" = standard one)
  std::string body;               // body of the error reply ("" = a small JSON error)
  std::map<std::string, std::string> headers;  // extra reply headers (Retry-After, ...)
  std::chrono::milliseconds delay{0};          // wait before answering
  std::int64_t truncate = -1;     // >= 0: cut the reply body to this many bytes
  bool cutConnection = false;     // with truncate: announce the full length, send the cut
                                  // body and close the connection (a broken transfer)
  std::int64_t oversize = 0;      // > 0: pad the reply body to at least this many bytes
                                  // (JSON objects get a leading "_padding" member)
  int after = 0;                  // let this many matching requests through first
  int times = 1;                  // how many requests it hits; -1 forever

  // Builders: Fault::Status(503).Times(2), Fault().Truncate(10).CutConnection(), ...
  static Fault Status(int status, std::string reason = {}) {
    Fault f;
    f.status = status;
    f.reason = std::move(reason);
    return f;
  }
  Fault& Body(std::string b) { body = std::move(b); return *this; }
  Fault& Header(std::string name, std::string value) { headers[std::move(name)] = std::move(value); return *this; }
  Fault& Delay(std::chrono::milliseconds d) { delay = d; return *this; }
  Fault& Truncate(std::int64_t n) { truncate = n; return *this; }
  Fault& CutConnection() { cutConnection = true; return *this; }
  Fault& Oversize(std::int64_t n) { oversize = n; return *this; }
  Fault& After(int n) { after = n; return *this; }
  Fault& Times(int n) { times = n; return *this; }
  Fault& Forever() { times = -1; return *this; }
};

// Service-wide settings. Unset members are left as they are.
struct Settings {
  std::optional<bool> autoApprove;            // device authorizations approve themselves
  std::optional<bool> authRequired;           // false: every bearer check passes
  std::optional<std::int64_t> tokenLifetime;  // access-token lifetime in seconds for new tokens
  std::optional<std::int64_t> advanceClock;   // move the service clock forward by seconds
  std::optional<bool> expireTokens;           // true: every issued access token expires now
  // Free-form knobs for endpoint behaviour (paging style, page caps, ...); each endpoint file
  // documents the keys it reads. An empty value removes a key.
  std::map<std::string, std::string> options;

  // Builders: Settings().AuthRequired(false).TokenLifetime(5), ...
  Settings& AutoApprove(bool on) { autoApprove = on; return *this; }
  Settings& AuthRequired(bool on) { authRequired = on; return *this; }
  Settings& TokenLifetime(std::int64_t seconds) { tokenLifetime = seconds; return *this; }
  Settings& AdvanceClock(std::int64_t seconds) { advanceClock = seconds; return *this; }
  Settings& ExpireTokens() { expireTokens = true; return *this; }
  Settings& Option(std::string key, std::string value) { options[std::move(key)] = std::move(value); return *this; }
};

// One request as the service saw it.
struct LoggedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query string without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                 // the first kLogBodyLimit bytes
  std::int64_t bodySize = 0;        // the full size
  std::string Header(std::string_view name) const;  // first value, case-insensitive; "" if none
};

inline constexpr std::size_t kLogBodyLimit = 64 * 1024;

// One entry of the tree as the control API reports it.
struct TreeEntry {
  std::string id;
  std::string path;
  bool isDir = false;
  std::int64_t size = 0;
  std::string sha256;
  std::int64_t mtime = 0;
  std::string metadataEtag;
  std::int64_t version = 0;
};

// JSON forms used by the control API.
boost::json::object FaultToJSON(const Fault& f);
base::Result<Fault> FaultFromJSON(const boost::json::value& v);
boost::json::object SettingsToJSON(const Settings& s);
base::Result<Settings> SettingsFromJSON(const boost::json::value& v);
boost::json::object RequestToJSON(const LoggedRequest& r);
base::Result<LoggedRequest> RequestFromJSON(const boost::json::value& v);
boost::json::object TreeEntryToJSON(const TreeEntry& e);
base::Result<TreeEntry> TreeEntryFromJSON(const boost::json::value& v);

// Percent-encodes a service path for use in a /_fake/files/<path> URL ("/" kept).
std::string EscapePath(std::string_view path);

}  // namespace brindlecove::fakeservice
