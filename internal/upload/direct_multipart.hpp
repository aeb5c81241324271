// The "direct_multipart" strategy: a multipart upload opened through the service, parts sent to
// presigned storage URLs one after the other, then completed with the parts' ETags.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::auth {
class TokenManager;
}

namespace brindlecove::upload {

struct PresignedPart {
  int PartNumber = 0;  // from 1
  std::string URL;
};

struct PartETag {
  int PartNumber = 0;
  std::string ETag;
};

struct DirectInitResult {
  std::string UploadID;
  std::int64_t PartSize = 0;
  std::vector<PresignedPart> Parts;
};

using DirectInitParser = std::function<base::Result<DirectInitResult>(std::string_view body)>;
using DirectCompleteBuilder =
    std::function<base::Result<std::string>(const std::string& uploadID, const std::vector<PartETag>&)>;
using DirectSignPartFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& accessToken, const std::string& uploadID, int partNumber)>;

base::Result<DirectInitResult> DefaultDirectInitParser(std::string_view body);
// {"parts":[{"PartNumber":n,"ETag":"..."},...],"upload_id":"..."}
base::Result<std::string> DefaultDirectCompleter(const std::string& uploadID, const std::vector<PartETag>& parts);

// The number of parts of partSize bytes that cover size bytes (0 for an empty file); partSize > 0.
std::int64_t PartCount(std::int64_t size, std::int64_t partSize);

class DirectMultipartUploader : public Uploader {
 public:
  platform::HttpClient API;
  std::string BaseURL;
  std::string UserAgent;
  DirectInitParser Parser;         // unset: DefaultDirectInitParser
  DirectCompleteBuilder Completer;  // unset: DefaultDirectCompleter
  DirectSignPartFunc Signer;        // unset: the service's sign-part endpoint
  std::shared_ptr<auth::TokenManager> TokenManager;

  base::Result<Result> Upload(const base::Context& ctx, const Request& req) const override;
  // Asks the service to drop an unfinished multipart upload (nothing calls it automatically).
  base::Status Abort(const base::Context& ctx, const Request& req, const std::string& uploadID) const;

  // Parts 1..count in order; missing ones are signed, extra listed ones dropped.
  base::Result<std::vector<PresignedPart>> EnsureParts(const base::Context& ctx, const std::string& uploadID,
                                                       std::int64_t partSize,
                                                       const std::vector<PresignedPart>& listed,
                                                       const Request& req) const;

 private:
  base::Result<std::string> SignPart(const base::Context& ctx, const std::string& token,
                                     const std::string& uploadID, int partNumber) const;
};

}  // namespace brindlecove::upload
