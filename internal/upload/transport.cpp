/*
 * Gives the uploaders their ways of reaching the service and storage. MakeServiceSide builds a
 * ServiceSide holding the HTTP client, the base URL with trailing slashes removed, the user agent
 * and a token manager pointer that it does not own. SendAuthorized and PostJSON go through
 * auth::DoWithRefresh, which calls a request builder for each attempt with the token to use.
 * SendPresigned sends straight through the client with no bearer token and no refresh.
 * FileSectionBody serves a byte range of a shared file by positioned reads, so a body can be
 * rebuilt or rewound and sent again from its first byte.
 */
#include "internal/upload/transport.hpp"

#include "internal/auth/request.hpp"
#include "internal/base/text.hpp"
#include "internal/client/http.hpp"
#include "internal/upload/helpers.hpp"

namespace brindlecove::upload {
namespace {

// Each read goes to ReadAt at offset_ + pos_, so the only read state is pos_, and sections of one
// shared file do not disturb each other.
class FileSectionBody : public platform::BodySource {
 public:
  FileSectionBody(std::shared_ptr<platform::File> f, std::int64_t offset, std::int64_t length)
      : file_(std::move(f)), offset_(offset), length_(length) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    // Bytes still owed. For example, with length_ 4 and pos_ 3, left is 1, so a 1024-byte request
    // is cut down to 1.
    std::int64_t left = length_ - pos_;
    // Returning 0 ends the body once all length_ bytes have been handed out.
    if (left <= 0) return size_t{0};
    if (static_cast<std::int64_t>(n) > left) n = static_cast<size_t>(left);
    auto r = file_->ReadAt(buf, n, offset_ + pos_);
    if (!r) return base::Fail(r.error());
    // A zero-byte read while bytes are still owed means the file is shorter than declared. For
    // example, a 3-byte file with a section length of 10 fails on the second read with "7 bytes
    // short".
    if (*r == 0) {
      return base::Fail(base::Errorf("read %s: file ended at byte %d, %d bytes short", file_->path(),
                                     offset_ + pos_, left));
    }
    // pos_ moves only by the bytes actually read, so a short read continues at the right position
    // on the next call.
    pos_ += static_cast<std::int64_t>(*r);
    return *r;
  }
  base::Status Rewind() override {
    // offset_ and length_ stay fixed, so a rewound body starts again at the same file byte.
    pos_ = 0;
    return base::Ok();
  }
  std::optional<std::int64_t> Length() const override { return length_; }

 private:
  std::shared_ptr<platform::File> file_;
  std::int64_t offset_;
  std::int64_t length_;
  std::int64_t pos_ = 0;
};

}  // namespace

// Any status from 200 to 299, both ends included, counts as success.
bool IsSuccess(int code) { return code >= 200 && code <= 299; }

ServiceSide MakeServiceSide(const platform::HttpClient& api, std::string_view baseURL, std::string_view userAgent,
                            const std::shared_ptr<auth::TokenManager>& tm) {
  ServiceSide s;
  // The caller's client is used when it has a transport. The shared transfer transport is created
  // on the first call that needs it and is reused afterwards.
  if (api.transport()) {
    s.client = api;
  } else {
    // One transport for the process, so connections are reused across uploads.
    static const std::shared_ptr<platform::Transport> shared = platform::NewTransferTransport();
    s.client = platform::HttpClient(shared);
  }
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  s.baseURL = std::move(base);
  s.userAgent = std::string(userAgent);
  // Only the raw pointer is kept, so the caller's shared_ptr must stay alive while this
  // ServiceSide is in use. It is null when there is no manager.
  s.tokenManager = tm.get();
  return s;
}

base::Result<platform::Response> SendAuthorized(const base::Context& ctx, const ServiceSide& svc,
                                                const std::string& token, const RequestBuilder& build) {
  // The lambda is given the token for each attempt and writes it into Authorization. A request
  // repeated after a refresh therefore carries the new token.
  return auth::DoWithRefresh(ctx, svc.client, svc.tokenManager, token,
                             [&](const std::string& t) -> base::Result<platform::Request> {
                               auto r = build(t);
                               if (!r) return r;
                               // Authorization is set after the builder runs, so the builder
                               // cannot leave a different value in place.
                               r->headers.Set("Authorization", auth::BearerValue(t));
                               if (!svc.userAgent.empty()) r->headers.Set("User-Agent", svc.userAgent);
                               return r;
                             });
}

base::Result<platform::Response> PostJSON(const base::Context& ctx, const ServiceSide& svc, std::string_view path,
                                          const std::string& token, std::string body) {
  const std::string url = svc.baseURL + std::string(path);
  return SendAuthorized(ctx, svc, token, [&](const std::string&) -> base::Result<platform::Request> {
    platform::Request r;
    r.method = "POST";
    r.url = url;
    r.headers.Set("Content-Type", "application/json");
    // A new body source is made from the captured string on every build, so a repeated request
    // sends the whole body again.
    r.body = platform::BodyFromString(body);
    r.contentLength = static_cast<std::int64_t>(body.size());
    return r;
  });
}

base::Result<platform::Response> SendPresigned(const base::Context& ctx, const ServiceSide& svc, std::string url,
                                               const std::map<std::string, std::string>& headers,
                                               std::shared_ptr<platform::BodySource> body, std::int64_t length) {
  // Bad URLs fail here, before any request is built or sent.
  if (auto s = CheckPresignedURL(url); !s) return base::Fail(s.error());
  platform::Request r;
  r.method = "PUT";
  r.url = url;
  for (const auto& [name, value] : headers) {
    // A single invalid header fails the whole send, and nothing goes out.
    if (auto s = CheckHeaderField(name, value); !s) return base::Fail(s.error());
    // Canonical form makes "content-length" and "Content-Length" compare equal.
    std::string key = client::CanonicalHeaderKey(name);
    // The framing is ours: the declared length must match the bytes sent.
    if (key == "Content-Length" || key == "Transfer-Encoding" || key == "Host" || key == "Connection" ||
        key == "Authorization") {
      // Besides the framing headers, an Authorization supplied with the presigned headers is
      // dropped too, so no bearer value reaches storage.
      continue;
    }
    r.headers.Set(key, value);
  }
  if (!svc.userAgent.empty()) r.headers.Set("User-Agent", svc.userAgent);
  r.body = std::move(body);
  r.contentLength = length;
  // This is a direct call without DoWithRefresh, so a 401 from storage is returned as it is.
  auto resp = svc.client.Do(ctx, r);
  // Only transport errors go through RedactError. A reply with any status code is returned
  // unchanged.
  if (!resp) return base::Fail(RedactError(resp.error(), url));
  return resp;
}

std::shared_ptr<platform::BodySource> FileSection(std::shared_ptr<platform::File> file, std::int64_t offset,
                                                  std::int64_t length) {
  return std::make_shared<FileSectionBody>(std::move(file), offset, length);
}

base::Result<std::string> ReadLimited(platform::Response& resp, std::int64_t limit) {
  return platform::ReadBody(resp, limit);
}

}  // namespace brindlecove::upload
