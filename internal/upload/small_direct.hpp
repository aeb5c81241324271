// The "small_direct" strategy: one PUT of the whole file to a presigned storage URL, announced
// and confirmed through the service.
#pragma once

#include <functional>
#include <map>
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

struct PresignedFile {
  std::string Name;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Method;  // empty means PUT
};

using SmallInitParser = std::function<base::Result<std::vector<PresignedFile>>(std::string_view body)>;

base::Result<std::vector<PresignedFile>> DefaultSmallInitParser(std::string_view body);

class SmallDirectUploader : public Uploader {
 public:
  platform::HttpClient API;  // no transport: the platform's transfer transport
  std::string BaseURL;
  std::string UserAgent;
  SmallInitParser Parser;  // unset: DefaultSmallInitParser
  std::shared_ptr<auth::TokenManager> TokenManager;

  base::Result<Result> Upload(const base::Context& ctx, const Request& req) const override;
};

}  // namespace brindlecove::upload
