/*
 * Builds and reads StatusError records. The two constructors capture a reply's code, stage and
 * trimmed body, either from a live response (reading at most 4096 bytes) or from a body that was
 * already read. Error formats the record, and ToError turns it into a base::Error that carries the
 * record as payload, so StatusCode can recover the code later.
 */
#include "internal/upload/errors.hpp"

#include "internal/base/text.hpp"

namespace brindlecove::upload {

std::string StatusError::Error() const {
  std::string s = Stage.empty() ? base::Sprintf("upload failed with status %d", Code)
                                : base::Sprintf("upload failed during %s with status %d", Stage, Code);
  // With stage "init", code 500 and body "oops" the text is "upload failed during init with status
  // 500: oops".
  if (!Body.empty()) s += ": " + Body;
  if (Err) s += ": " + Err->Text();
  return s;
}

base::Error StatusError::ToError() const {
  base::Error e = Err ? base::Error::Wrap(Error(), *Err) : base::Error::New(Error());
  return e.WithPayload(*this);
}

// Errors that carry no StatusError payload, such as transport failures, give 0.
int StatusCode(const base::Error& err) {
  if (const auto* se = base::As<StatusError>(err)) return se->Code;
  return 0;
}

std::string BodySnippet(std::string_view body) { return base::TrimSpaceCopy(body); }

StatusError StatusErrorFromResponse(platform::Response& resp, std::string_view stage) {
  StatusError se;
  se.Code = resp.statusCode;
  se.Stage = std::string(stage);
  auto body = platform::ReadBody(resp, 4096);
  if (body) {
    se.Body = BodySnippet(*body);
  } else {
    se.Err = body.error();
  }
  return se;
}

StatusError StatusErrorFromBody(int code, std::string_view stage, std::string_view body) {
  StatusError se;
  se.Code = code;
  se.Stage = std::string(stage);
  se.Body = BodySnippet(body);
  return se;
}

}  // namespace brindlecove::upload
