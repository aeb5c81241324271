// The service's capability record: its storage backend, the upload strategies and their limits,
// the file and folder operations and the listing features. Every member is optional; a missing
// (or null) one reads as false, 0 or empty, and unknown members are ignored.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

#include "internal/auth/manager.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/client/http.hpp"

namespace brindlecove::config {

inline constexpr std::string_view kPathConfig = "/api/clients/config";

struct DirectUploadConfig {
  bool Enabled = false;
  std::int64_t MinSize = 0;
  std::int64_t PartSize = 0;
  std::int64_t MaxParallel = 0;
  bool operator==(const DirectUploadConfig&) const = default;
};

struct SmallUploadConfig {
  bool Enabled = false;
  std::int64_t MaxSize = 0;
  std::int64_t MaxParallel = 0;
  bool operator==(const SmallUploadConfig&) const = default;
};

struct Phase1Config {
  bool CapEnabled = false;
  std::int64_t MaxActive = 0;
  bool VirtualListEnabled = false;
  bool ProgressThrottleEnabled = false;
  bool TUSTuningEnabled = false;
  std::int64_t TUSChunkSize = 0;
  bool operator==(const Phase1Config&) const = default;
};

struct Phase2Config {
  bool RoutingEnabled = false;
  std::int64_t TUSMaxFiles = 0;
  std::int64_t TUSMaxBytes = 0;
  bool WarnEnabled = false;
  std::int64_t WarnFiles = 0;
  std::int64_t WarnBytes = 0;
  bool ForceDirectOnTUSDisable = false;
  bool LogBatchEnabled = false;
  bool operator==(const Phase2Config&) const = default;
};

struct Phase3Config {
  bool ZipEnabled = false;
  std::int64_t ZipThresholdFiles = 0;
  std::int64_t ZipThresholdBytes = 0;
  bool ZipRequireConfirm = false;
  std::int64_t ZipMaxEntries = 0;
  std::int64_t ZipMaxBytes = 0;
  std::int64_t ZipStreamChunkBytes = 0;
  bool operator==(const Phase3Config&) const = default;
};

struct AdmissionConfig {
  bool Enabled = false;
  std::int64_t MaxActive = 0;
  bool operator==(const AdmissionConfig&) const = default;
};

struct FileOperationsConfig {
  bool MoveEnabled = false;
  bool RenameEnabled = false;
  bool DeleteEnabled = false;
  bool RestoreEnabled = false;
  bool IdempotencyKeyEnabled = false;
  bool OperationStatusEnabled = false;
  bool BatchEnabled = false;
  bool RetrySemanticsEnabled = false;
  bool FolderOperationsEnabled = false;
  bool FolderCreateEnabled = false;
  bool FolderDeleteEnabled = false;
  bool FolderMoveEnabled = false;
  bool operator==(const FileOperationsConfig&) const = default;
};

struct ManifestConfig {
  bool RecursiveManifestEnabled = false;
  bool ManifestETagEnabled = false;
  bool DeltaManifestEnabled = false;
  bool ManifestTokenEnabled = false;
  bool operator==(const ManifestConfig&) const = default;
};

struct ManifestCapabilities {
  bool RecursiveManifestEnabled = false;
  bool ManifestETagEnabled = false;
  bool DeltaManifestEnabled = false;
  bool ManifestTokenEnabled = false;
  bool operator==(const ManifestCapabilities&) const = default;
};

struct Config {
  std::string StorageBackend;
  DirectUploadConfig DirectUpload;
  SmallUploadConfig SmallUpload;
  Phase1Config Phase1;
  Phase2Config Phase2;
  Phase3Config Phase3;
  AdmissionConfig Admission;
  FileOperationsConfig FileOperations;
  ManifestConfig Manifest;
  // The listing and folder flags also come at the top level; the tests below accept either.
  bool RecursiveManifestEnabled = false;
  bool ManifestETagEnabled = false;
  bool DeltaManifestEnabled = false;
  bool ManifestTokenEnabled = false;
  bool FolderOperationsEnabled = false;
  bool FolderCreateEnabled = false;
  bool FolderDeleteEnabled = false;
  bool FolderMoveEnabled = false;

  // Each flag is set at the top level or in the "manifest" group.
  config::ManifestCapabilities ManifestCapabilities() const;
  bool FolderCreateSupported() const;
  bool FolderDeleteSupported() const;

  bool operator==(const Config&) const = default;
};

// Reads a decoded record. A member of the wrong JSON type (a group that is not an object, text
// for a number, a fraction for an integer) is an error.
base::Result<Config> DecodeConfig(const boost::json::value& v);
// Exactly one JSON value (text after it is an error).
base::Result<Config> ParseConfig(std::string_view text);

class Service {
 public:
  explicit Service(client::Client c) : client_(std::move(c)) {}

  // GET <base URL>/api/clients/config (a path prefix of the base URL is kept) through
  // DoWithRefresh. Without a manager and with an empty token: "access token required", nothing
  // is sent. A non-2xx reply is "config fetch failed: <status line>". Every error gives the
  // zero Config.
  base::Result<Config> FetchWithAuth(const base::Context& ctx, auth::TokenManager* manager,
                                     const std::string& token) const;

 private:
  client::Client client_;
};

Service NewService(client::Client c);

}  // namespace brindlecove::config
