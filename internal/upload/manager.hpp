// Upload of one local file by one of four strategies, chosen from the service's capability
// record, with at most one fallback to another strategy on certain reply statuses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace brindlecove::config {
struct Config;
}

namespace brindlecove::upload {

struct Request {
  std::string Path;          // the local file
  std::int64_t Size = 0;     // bytes to send (the caller's size of the file)
  std::string BatchID;       // zip stream only
  int BatchFiles = 0;        // set by Manager
  std::int64_t BatchBytes = 0;  // set by Manager
  std::string AccessToken;   // used when the uploader has no token manager
  std::string FileName;      // remote name; empty: the base name of Path
  std::string CurrentDir;    // remote folder in the service's form
  std::map<std::string, std::string> Metadata;  // read by no uploader
};

// Where the file landed. Empty text or 0 means the service did not say. RemoteID is only ever an
// id the service reported for the file, never an upload-side id (upload URL, batch, file name).
struct Result {
  std::string RemoteID;
  std::string RemotePath;
  std::string ContentHash;
  std::string MetadataETag;
  std::int64_t Size = 0;
  std::int64_t MTimeUnix = 0;
  bool Duplicate = false;
  bool UploadSkipped = false;

  bool operator==(const Result&) const = default;
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual base::Result<Result> Upload(const base::Context& ctx, const Request& req) const = 0;
};

// Mode names.
inline constexpr const char* kModeSmallDirect = "small_direct";
inline constexpr const char* kModeDirectMultipart = "direct_multipart";
inline constexpr const char* kModeTUS = "tus";
inline constexpr const char* kModeZipStream = "zip_stream";

// The fields of the capability record that choose a strategy.
struct StrategyConfig {
  std::string StorageBackend;
  bool SmallEnabled = false;
  std::int64_t SmallMaxSize = 0;
  bool DirectEnabled = false;
  std::int64_t DirectMinSize = 0;
  bool ZipEnabled = false;
  std::int64_t ZipThresholdFiles = 0;
  std::int64_t ZipThresholdBytes = 0;
};
StrategyConfig StrategyConfigFrom(const config::Config& cfg);

// Holds no mutable state: one Manager serves all upload workers of a run.
class Manager {
 public:
  std::shared_ptr<const Uploader> Small;
  std::shared_ptr<const Uploader> Direct;
  std::shared_ptr<const Uploader> TUS;
  std::shared_ptr<const Uploader> Zip;

  // The engine passes files = 1 and bytes = the file's size.
  base::Result<Result> Upload(const base::Context& ctx, const config::Config& cfg, Request req,
                              int files, std::int64_t bytes) const;
  base::Result<Result> Upload(const base::Context& ctx, const StrategyConfig& cfg, Request req,
                              int files, std::int64_t bytes) const;
  // "uploader not configured" for an unknown mode or an unset uploader.
  base::Result<Result> UploadWithMode(const base::Context& ctx, const std::string& mode,
                                      const Request& req) const;
};


// The strategy for one upload ("small_direct", "direct_multipart", "zip_stream" or "tus").
std::string DecideStrategy(const StrategyConfig& cfg, std::int64_t files, std::int64_t bytes,
                           std::int64_t size);
std::string DecideStrategy(const config::Config& cfg, std::int64_t files, std::int64_t bytes,
                           std::int64_t size);
bool EligibleDirect(const StrategyConfig& cfg, std::int64_t size);
bool IsTransientServerStatus(int code);
bool ShouldFallbackFrom(const std::string& mode, const base::Error& err);
std::string FallbackMode(const std::string& mode, const StrategyConfig& cfg, std::int64_t size);

}  // namespace brindlecove::upload
