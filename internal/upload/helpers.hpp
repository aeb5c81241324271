// Small helpers shared by the uploaders.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/platform/http.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::upload {

// FileName when not empty, else the last element of Path after "\" or "/".
std::string FileName(const Request& req);
// BaseURL without trailing "/" followed by path.
std::string ServiceURL(std::string_view base, std::string_view path);
// A presigned storage URL must be absolute http or https.
base::Status CheckPresignedURL(std::string_view url);
// Header names and values handed out by the service must not carry CR, LF or NUL.
base::Status CheckHeaderField(std::string_view name, std::string_view value);
// scheme://host/path of a URL, for error texts (the query of a presigned URL holds a signature).
std::string RedactURL(std::string_view url);
// Replaces every occurrence of url (and its query) in an error's text by its redacted form,
// keeping the error as cause.
base::Error RedactError(const base::Error& err, std::string_view url);

}  // namespace brindlecove::upload
