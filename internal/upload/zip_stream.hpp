// The "zip_stream" strategy: one POST of the file's bytes to the service's zip-stream endpoint
// with the batch described in a header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/http.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::auth {
class TokenManager;
}

namespace brindlecove::upload {

struct ZipMetadata {
  std::string BatchID;
  int TotalFiles = 0;
  std::int64_t TotalBytes = 0;
  std::string CurrentDir;
};
// {"batch_id":...,"total_files":...,"total_bytes":...,"current_dir":...} in this order.
std::string ZipMetadataJSON(const ZipMetadata& m);

class ZipStreamUploader : public Uploader {
 public:
  platform::HttpClient API;
  std::string BaseURL;
  std::string UserAgent;
  std::shared_ptr<auth::TokenManager> TokenManager;

  base::Result<Result> Upload(const base::Context& ctx, const Request& req) const override;
};

}  // namespace brindlecove::upload
