// The error of an upload step whose reply had a status outside 200-299.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/platform/http.hpp"

namespace brindlecove::upload {

struct StatusError {
  int Code = 0;
  std::string Stage;  // which step failed, e.g. "TUS patch /upload_file"
  std::string Body;   // trimmed reply body
  std::optional<base::Error> Err;  // a failure met while reading the reply body

  // "upload failed [during STAGE ]with status CODE[: BODY][: ERR]"
  std::string Error() const;
  // A base::Error with this text, carrying this record as payload (found by StatusCode) and
  // wrapping Err when set.
  base::Error ToError() const;
};

// The Code of the first StatusError in err's chain, else 0.
int StatusCode(const base::Error& err);

// From a failed reply: at most 4096 bytes of its body are read. The caller closes the body.
StatusError StatusErrorFromResponse(platform::Response& resp, std::string_view stage);
// From a body that was already read completely.
StatusError StatusErrorFromBody(int code, std::string_view stage, std::string_view body);
// The body text with surrounding white space removed (not shortened).
std::string BodySnippet(std::string_view body);

}  // namespace brindlecove::upload
