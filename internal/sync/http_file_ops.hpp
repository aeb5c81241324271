// Remote file and folder operations through the service's JSON endpoints: move, delete, folder
// create and folder delete, each with an idempotency key.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/manager.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/http.hpp"
#include "internal/sync/remote_entry.hpp"

namespace brindlecove::sync {

// Reply bodies of file operations are read up to this many bytes.
inline constexpr std::int64_t kFileOperationReplyLimit = 8192;

// One JSON exchange: the status (0 when nothing came back), the body read and an error for a
// failed send or a non-2xx status.
struct jsonExchange {
  int Status = 0;
  std::string Body;
  bool Truncated = false;  // the body went on past the read limit
  std::optional<base::Error> Err;
};

// A 404 naming a missing object, and a 412 for an if-match that no longer holds.
bool isRemoteDeleteAlreadyGone(int status, const std::optional<base::Error>& err);
bool isStaleIfMatch(int status, const std::optional<base::Error>& err);

// True for ids that the upload side records in place of the service's own id (the zip
// upload's marker, a resumable-upload URL, a path or the file's own name). They never go out as
// "id": a service that looks ids up first would answer 404 and the delete would count as done
// without deleting anything.
bool isPlaceholderRemoteID(std::string_view id, std::string_view path);

class HTTPFileOperator : public FileOperator, public FolderOperator {
 public:
  std::string BaseURL;
  // Empty (no transport): the platform's default client is set at the first call and kept.
  platform::HttpClient API;
  std::string UserAgent;
  std::shared_ptr<auth::TokenManager> TokenManager;

  base::Status Delete(const base::Context& ctx, const DeleteRequest& req) override;
  base::Result<RemoteEntry> Move(const base::Context& ctx, const MoveRequest& req) override;
  base::Result<RemoteEntry> CreateFolder(const base::Context& ctx,
                                         const CreateFolderRequest& req) override;
  base::Status DeleteFolder(const base::Context& ctx, const DeleteFolderRequest& req) override;

  using Body = std::map<std::string, std::string>;  // keys in byte order
  jsonExchange sendJSON(const base::Context& ctx, const std::string& method,
                        const std::string& path, const Body& body);
  jsonExchange postJSON(const base::Context& ctx, const std::string& path, const Body& body) {
    return sendJSON(ctx, "POST", path, body);
  }

 private:
  base::Status deleteWithRules(const base::Context& ctx, const std::string& method,
                               const std::string& path, const Body& body,
                               const std::string& ifMatch);
};

}  // namespace brindlecove::sync
