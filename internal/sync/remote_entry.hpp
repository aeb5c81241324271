// The remote tree as the sync engine sees it: one record per listed file or folder, the
// request records of the remote operations and the interfaces that list and change the tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace brindlecove::sync {

// One remote file or folder as the service lists it or as a file operation returns it.
struct RemoteEntry {
  std::string RemoteID{};      // the service's id; may be empty
  std::string Path{};          // canonical remote path (canonicalRemotePath); never empty
  std::int64_t Size = 0;     // bytes; 0 when not reported
  std::int64_t MTimeUnix = 0;  // whole Unix seconds; 0 when not reported
  std::string Hash{};          // content hash as the service reports it (compared as text)
  std::string MetadataETag{};  // metadata version tag; sent back as if-match
  bool IsDir = false;
  std::string MediaType{};
  std::string PreviewStatus{};  // e.g. "ready"
  bool PreviewAvailable = false;
  std::string PreviewETag{};
  std::string PreviewMIME{};
  std::int64_t PreviewWidth = 0;
  std::int64_t PreviewHeight = 0;

  bool operator==(const RemoteEntry&) const = default;
};

// Request records: every field is a string, blank means absent.
struct MoveRequest {
  std::string RemoteID{};
  std::string FromPath{};
  std::string ToPath{};
  std::string IfMatch{};            // the MetadataETag the caller last saw
  std::string ClientOperationID{};  // from deterministicOperationID
};

struct DeleteRequest {
  std::string RemoteID{};
  std::string Path{};
  std::string IfMatch{};
  std::string ClientOperationID{};
};

struct DeleteFolderRequest {
  std::string RemoteID{};
  std::string Path{};
  std::string IfMatch{};
  std::string ClientOperationID{};
};

struct CreateFolderRequest {
  std::string Path{};
  std::string ClientOperationID{};
};

// Lists every file and folder under a remote root. Entries come in no particular order and
// each path occurs once.
class Lister {
 public:
  virtual ~Lister() = default;
  virtual base::Result<std::vector<RemoteEntry>> List(const base::Context& ctx,
                                                      const std::string& accessToken,
                                                      const std::string& remoteRoot) = 0;
};

// Implemented by listers that keep a listing cursor pending until the pass succeeded; the
// engine looks for it with dynamic_cast on its Lister and calls it once at the end of a pass.
class manifestCommitter {
 public:
  virtual ~manifestCommitter() = default;
  virtual base::Status CommitManifestState(const base::Context& ctx) = 0;
};

class FileOperator {
 public:
  virtual ~FileOperator() = default;
  // Fails with an error that Is ErrRemoteDeleteStale() when the cloud object changed after the
  // version named in IfMatch (nothing was deleted; skip and re-list).
  virtual base::Status Delete(const base::Context& ctx, const DeleteRequest& req) = 0;
  virtual base::Result<RemoteEntry> Move(const base::Context& ctx, const MoveRequest& req) = 0;
};

// Optional: the engine asks its FileOperator for it with dynamic_cast.
class FolderOperator {
 public:
  virtual ~FolderOperator() = default;
  // The entry always has IsDir set.
  virtual base::Result<RemoteEntry> CreateFolder(const base::Context& ctx,
                                                 const CreateFolderRequest& req) = 0;
  // Same stale rule as FileOperator::Delete.
  virtual base::Status DeleteFolder(const base::Context& ctx, const DeleteFolderRequest& req) = 0;
};

// "remote manifest not modified": a conditional listing was answered 304.
const base::Error& ErrRemoteManifestNotModified();
// "remote object changed since it was listed": a delete whose if-match no longer holds was
// refused by the service; the object was left in place.
const base::Error& ErrRemoteDeleteStale();

}  // namespace brindlecove::sync
