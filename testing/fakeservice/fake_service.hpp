// The fake service: a stateful, in-process implementation of the service's HTTP API on
// 127.0.0.1 for tests (host only; the Windows tests reach the standalone program instead).
//
// Endpoint files register their handlers in Register*Endpoints (endpoints.hpp). A handler
// typically looks like:
//
//   svc.Post("/api/files/move", [&svc](const httplib::Request& req, httplib::Response& res) {
//     if (svc.ApplyFault(route::kMove, req, res)) return;
//     if (!svc.Authorize(req, res)) return;
//     svc.WithState([&](Model& m) { ... });
//   });
//
// ApplyFault and Authorize take the state lock themselves: never call them inside WithState.
//
// - Register routes before Start (the route table is not locked).
// - Set res.reason (or use SetStatus) for a reason phrase: it is sent as given; without one the
//   standard phrase goes out.
// - Range headers are left to the handler (ParseRange, ReplyBytes); the server never slices a
//   body by itself.
// - Body faults apply to replies built with set_content; of a content provider's reply (known
//   length) only truncate applies.
// - Make faults with the builders (Fault::Status(503).Times(2)); designated initializers of
//   Fault trip -Wmissing-field-initializers on g++ 12.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>
#include <httplib.h>

#include "internal/base/error.hpp"
#include "testing/fakeservice/control.hpp"

namespace brindlecove::fakeservice {

// ---- the model --------------------------------------------------------------------------

struct Entry {
  std::string id;        // "f_123" for files, "d_123" for folders
  std::string path;      // "/"-rooted, no trailing "/" ("/docs/a.txt")
  bool isDir = false;
  std::string content;   // file bytes
  std::int64_t size = 0;
  std::string sha256;    // lower-case hex of content ("" for folders)
  std::int64_t mtime = 0;  // Unix seconds
  std::string metadataEtag;  // changes on every change of the entry
  std::int64_t version = 0;  // manifest version of the entry's last change
  std::string mediaType;     // "text/plain", ... ("" for folders)
  // Previews: status "" (none), "ready", "pending" or "unavailable"; bytes served when ready.
  std::string previewStatus;
  std::string previewBytes;
  std::string previewMediaType;
  std::string Name() const;    // last path element
  std::string Parent() const;  // "/" for top-level entries
};

enum class ChangeKind { kCreated, kUpdated, kDeleted, kMoved };
const char* ChangeKindName(ChangeKind k);  // "created", "updated", "deleted", "moved"

struct Change {
  std::int64_t seq = 0;  // = the manifest version after the change
  ChangeKind kind = ChangeKind::kCreated;
  Entry entry;           // snapshot after the change (before it, for deletes); content dropped
  std::string oldPath;   // moves only
};

enum class DeviceAuthStatus { kPending, kApproved, kDenied, kExpired };

struct DeviceAuth {
  std::string deviceCode;
  std::string pollingToken;
  std::string userCode;
  std::string verificationUrl;
  std::int64_t interval = 2;     // seconds between polls
  std::int64_t expiresAt = 0;    // Unix seconds (service clock)
  DeviceAuthStatus status = DeviceAuthStatus::kPending;
  std::string deviceId;          // set on approval
  bool redeemed = false;         // tokens were handed out for it
  int polls = 0;
};

struct AccessToken {
  std::string token;
  std::string deviceId;
  std::string refreshToken;  // the refresh token it came from / with
  std::int64_t expiresAt = 0;
  bool revoked = false;
};

struct RefreshToken {
  std::string token;
  std::string deviceId;
  bool revoked = false;
};

struct AuthState {
  std::map<std::string, DeviceAuth> deviceAuths;  // by device code
  bool autoApprove = false;
  bool required = true;                // false: Authorize always passes
  std::int64_t tokenLifetime = 3600;   // seconds, for newly issued access tokens
  std::map<std::string, AccessToken> accessTokens;    // by token
  std::map<std::string, RefreshToken> refreshTokens;  // by token
};

// A reply stored under an Idempotency-Key, replayed for a repeated key.
struct StoredReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
};

// State of one upload (small batch entry, multipart or TUS), for the transfer endpoints.
struct UploadSession {
  std::string id;
  std::string kind;         // "small", "multipart", "tus", ...
  std::string targetPath;   // "/"-rooted destination
  std::string currentDir;
  std::string fileName;
  std::int64_t length = -1;  // declared total size, -1 unknown
  std::int64_t offset = 0;   // TUS: bytes received so far
  std::string bytes;         // received bytes (TUS, small)
  std::int64_t partSize = 0;
  std::map<int, std::string> parts;      // multipart: part number -> bytes
  std::map<int, std::string> partEtags;  // multipart: part number -> ETag
  bool completed = false;
  bool aborted = false;
  std::int64_t createdAt = 0;
  std::map<std::string, std::string> metadata;  // anything else
};

struct Model {
  // The tree, by path (sorted, so a prefix range is a subtree) and an index by id.
  std::map<std::string, Entry> entries;
  std::unordered_map<std::string, std::string> pathById;

  std::int64_t version = 0;       // manifest version; bumps on every change
  std::int64_t oldestSeq = 1;     // changes below this were dropped (token too old)
  std::vector<Change> changes;    // seq ascending
  std::int64_t nextId = 1;

  AuthState auth;
  boost::json::value config;      // the capability record served by the config endpoint
  std::map<std::string, StoredReply> idempotency;  // by Idempotency-Key
  std::map<std::string, UploadSession> uploads;    // by id
  std::map<std::string, std::string> options;      // free-form knobs (Settings::options)
  std::int64_t clockOffset = 0;   // seconds added to the wall clock (Settings::advanceClock)

  // Update check: the manifest served, and installer bytes by name.
  boost::json::value updateManifest;
  std::map<std::string, std::string> installers;

  // Service clock in Unix seconds.
  std::int64_t Now() const;

  std::string NewId(std::string_view prefix = "f_");
  // Manifest tag, sync token and their parsing (std::nullopt for a token not made here).
  std::string ManifestTag() const;   // "m-<version>"
  std::string SyncToken() const;     // "t-<version>"
  static std::optional<std::int64_t> ParseSyncToken(std::string_view token);
  // Changes after seq (a token's number); std::nullopt when they were dropped (TrimChangeLog).
  std::optional<std::vector<Change>> ChangesSince(std::int64_t seq) const;
  // Forgets changes up to and including seq.
  void TrimChangeLog(std::int64_t seq);

  Entry* FindByPath(std::string_view path);
  const Entry* FindByPath(std::string_view path) const;
  Entry* FindById(std::string_view id);
  const Entry* FindById(std::string_view id) const;
  // Direct children (recursive = whole subtree) of a folder path, sorted by path.
  std::vector<const Entry*> Children(std::string_view dir, bool recursive) const;

  // Creates or replaces a file (parent folders are created), records the changes.
  base::Result<Entry*> AddFile(std::string_view path, std::string content,
                               std::optional<std::int64_t> mtime = std::nullopt);
  // Creates a folder and its parents (an existing folder is returned as it is).
  base::Result<Entry*> AddFolder(std::string_view path,
                                 std::optional<std::int64_t> mtime = std::nullopt);
  // Removes an entry and its subtree, records a delete change for each.
  base::Status RemoveEntry(std::string_view path);
  // Moves or renames an entry (with its subtree); the target must not exist; missing parents of
  // the target are created.
  base::Result<Entry*> MoveEntry(std::string_view from, std::string_view to);
  // Records an update of an entry changed in place (new etag, version, change).
  void Touch(Entry& e);

  // Approves (or denies) every pending, unexpired device authorization; returns how many.
  int ApprovePending(bool approve = true);

  std::vector<TreeEntry> Tree() const;
  // Back to an empty service (keeps nothing but the given auto-approve default).
  void Reset(bool autoApprove);
};

// Model errors, compared with base::Is.
const base::Error& ErrNotFound();     // "not found"
const base::Error& ErrExists();       // "already exists"
const base::Error& ErrNotAFolder();   // "not a folder" (a file where a folder is needed)
const base::Error& ErrIsAFolder();    // "is a folder" (a folder where a file is needed)
const base::Error& ErrInvalidPath();  // "invalid path" (the root, or a move into itself)

// "/"-rooted, cleaned service path: "a//b/../c/" -> "/a/c"; "" and "/" -> "/".
std::string CleanPath(std::string_view p);
// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);
// Lower-case hex of n raw bytes.
std::string HexLower(const unsigned char* data, size_t n);
// A guess from the file name ("application/octet-stream" when unknown).
std::string MediaTypeFor(std::string_view path);
// The capability record a fresh service serves.
boost::json::value DefaultConfig();
// Standard reason phrase for a status code ("" for unknown codes).
const char* ReasonPhrase(int status);

// ---- the server -------------------------------------------------------------------------

// Model::options key: a base-URL path prefix ("/tenant") that requests may carry before the
// routed path. The request log and req.path keep the full path.
inline constexpr const char* kPathPrefixOption = "path_prefix";

struct ServiceOptions {
  int port = 0;  // 0: chosen by the OS
  bool autoApprove = false;
  bool quiet = true;
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // For large request bodies: the body is not read before the call; read it through reader.
  using StreamHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                           const httplib::ContentReader& reader)>;

  // Registers every endpoint (the Register*Endpoints functions and the test/control ones).
  explicit FakeService(ServiceOptions opts = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Binds 127.0.0.1 and serves on a thread until Stop or destruction.
  base::Status Start();
  void Stop();
  bool Stopping() const { return stopping_.load(); }
  int Port() const { return port_; }
  std::string BaseURL() const;  // "http://127.0.0.1:PORT"

  // Handlers; pattern is a regular expression over the whole path (req.matches holds the
  // groups; with the "path_prefix" option set they match the path after the prefix). Routes
  // are tried in the order registered; a HEAD request falls back to the GET route of the path
  // when no HEAD route matches. Method is any upper-case method name. An unmatched path gets
  // 404, a matched path with another method 405 (both JSON errors).
  // Plain handlers get the whole body in req.body; StreamHandler ones read it through reader
  // (what they leave unread is drained after them).
  void Handle(std::string method, std::string pattern, Handler h);
  void HandleStream(std::string method, std::string pattern, StreamHandler h);
  void Get(std::string pattern, Handler h) { Handle("GET", std::move(pattern), std::move(h)); }
  void Head(std::string pattern, Handler h) { Handle("HEAD", std::move(pattern), std::move(h)); }
  void Post(std::string pattern, Handler h) { Handle("POST", std::move(pattern), std::move(h)); }
  void Put(std::string pattern, Handler h) { Handle("PUT", std::move(pattern), std::move(h)); }
  void Patch(std::string pattern, Handler h) { Handle("PATCH", std::move(pattern), std::move(h)); }
  void Delete(std::string pattern, Handler h) { Handle("DELETE", std::move(pattern), std::move(h)); }
  void Options(std::string pattern, Handler h) { Handle("OPTIONS", std::move(pattern), std::move(h)); }

  // Request log.
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();

  // Faults, by route name. SetFault replaces the route's fault.
  void SetFault(const std::string& route, Fault f);
  void ClearFault(const std::string& route);
  void ClearFaults();
  // Called first by every handler: waits out a delay, answers an error fault (returns true:
  // the handler returns at once) or arranges a body fault applied after the handler.
  bool ApplyFault(const std::string& route, const httplib::Request& req, httplib::Response& res);

  // Checks "Authorization: Bearer <token>" against the issued, unexpired, unrevoked tokens.
  // Answers 401 with a JSON error and returns false otherwise.
  bool Authorize(const httplib::Request& req, httplib::Response& res);
  // The device id of the request's valid access token, or "".
  std::string DeviceOf(const httplib::Request& req);

  // The state, under the service's one mutex.
  template <typename F>
  decltype(auto) WithState(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(model_);
  }

  // Unset members of s leave the setting alone.
  void ApplySettings(const Settings& s);
  // Empty tree, no tokens, no faults, an empty log, default config.
  void Reset();

  // Sleeps in short steps; false when the service is stopping.
  bool SleepUnlessStopping(std::chrono::milliseconds d) const;

  // Helpers for handlers.
  static void ReplyJSON(httplib::Response& res, int status, const boost::json::value& v);
  static void ReplyError(httplib::Response& res, int status, std::string_view code,
                         std::string_view message);
  // Parses a JSON request body; answers 400 and returns nullopt when it is not a JSON object.
  static std::optional<boost::json::object> ParseJSONBody(const httplib::Request& req,
                                                          httplib::Response& res);
  // Sets status and reason phrase (standard phrase when reason is empty).
  static void SetStatus(httplib::Response& res, int status, std::string_view reason = {});
  // A single "bytes=a-b" / "bytes=a-" / "bytes=-n" range over size bytes, as an inclusive
  // pair. nullopt: no Range header, or one this service ignores (several ranges). An error:
  // not satisfiable (answer 416).
  static base::Result<std::optional<std::pair<std::int64_t, std::int64_t>>> ParseRange(
      const httplib::Request& req, std::int64_t size);
  // Answers data with 200, or 206 / 416 for a Range header, with Accept-Ranges and
  // Content-Range as a download server does (HEAD gets the headers only).
  static void ReplyBytes(const httplib::Request& req, httplib::Response& res,
                         const std::string& data, std::string_view contentType);

 private:
  struct Route;
  struct FaultSlot;
  void Dispatch(httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);
  // Appends to the log; returns the entry's index and the log generation.
  std::pair<std::size_t, std::uint64_t> Log(const httplib::Request& req, std::string_view body,
                                            std::int64_t size);

  ServiceOptions opts_;
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex stopMu_;
  mutable std::condition_variable stopCv_;
  int port_ = 0;
  std::uint64_t logGeneration_ = 0;  // bumped by ClearRequests/Reset

  std::vector<std::shared_ptr<Route>> routes_;  // fixed once Start is called

  mutable std::mutex mu_;  // the model, faults and the log
  Model model_;
  std::map<std::string, FaultSlot> faults_;
  std::vector<LoggedRequest> log_;
};

}  // namespace brindlecove::fakeservice
