// The "tus" strategy: TUS 1.0.0 (core and creation) against the service's "/upload_file".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/fs.hpp"
#include "internal/platform/http.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::auth {
class TokenManager;
}

namespace brindlecove::upload {

class TUSUploader : public Uploader {
 public:
  platform::HttpClient API;
  std::string BaseURL;
  std::int64_t ChunkSize = 0;  // bytes per PATCH; 0 or below: the rest in one PATCH
  std::string UserAgent;
  std::shared_ptr<auth::TokenManager> TokenManager;

  base::Result<Result> Upload(const base::Context& ctx, const Request& req) const override;

  // ---- steps, exposed for tests ----
  base::Result<std::string> Create(const base::Context& ctx, std::int64_t length, const Request& req) const;
  base::Result<Result> PatchFromOffset(const base::Context& ctx, const std::string& path, const std::string& url,
                                       std::int64_t offset, std::int64_t length, const Request& req) const;
  base::Result<std::int64_t> HeadOffset(const base::Context& ctx, const std::string& url, const Request& req) const;

 private:
  base::Result<Result> PatchFile(const base::Context& ctx, const std::shared_ptr<platform::File>& file,
                                 const std::string& url, std::int64_t offset, std::int64_t length,
                                 const Request& req) const;
};

// "filename <b64>,currentdir <b64>" (currentdir "/" when empty).
std::string TUSMetadata(const Request& req);
// A Location with a scheme is used as is; otherwise it is resolved against base + "/".
base::Result<std::string> ResolveUploadLocation(std::string_view base, std::string_view location);

}  // namespace brindlecove::upload
