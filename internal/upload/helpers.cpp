/*
 * String and check helpers used by the uploaders: picking the uploaded file's name, joining
 * service URLs, checking presigned URLs and header fields, and removing query strings and user
 * info from URLs before they appear in error texts.
 */
#include "internal/upload/helpers.hpp"

#include "internal/base/text.hpp"
#include "internal/base/url.hpp"

namespace brindlecove::upload {

std::string FileName(const Request& req) {
  if (!req.FileName.empty()) return req.FileName;
  // Both separators count, so "C:\dir/a.txt" gives "a.txt", and a path with no separator is
  // returned whole.
  auto pos = req.Path.find_last_of("\\/");
  return pos == std::string::npos ? req.Path : req.Path.substr(pos + 1);
}

std::string ServiceURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

base::Status CheckPresignedURL(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Fail(base::Errorf("presigned URL must be an http or https URL: %q", RedactURL(url)));
  }
  return base::Ok();
}

base::Status CheckHeaderField(std::string_view name, std::string_view value) {
  // The length 3 keeps the NUL in the set; a plain string literal would stop before it.
  auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  if (name.empty() || bad(name) || bad(value)) {
    return base::Fail(base::Errorf("invalid presigned header %q", name));
  }
  return base::Ok();
}

std::string RedactURL(std::string_view url) {
  auto cut = url.find_first_of("?#");
  std::string_view head = url.substr(0, cut);
  // Drop user info, which may hold a password.
  auto scheme = head.find("://");
  if (scheme != std::string_view::npos) {
    auto hostStart = scheme + 3;
    auto slash = head.find('/', hostStart);
    // Only an "@" before the first "/" after the host start counts, so an "@" in the path is kept.
    auto at = head.substr(0, slash).rfind('@');
    if (at != std::string_view::npos && at >= hostStart) {
      return std::string(head.substr(0, hostStart)) + std::string(head.substr(at + 1));
    }
  }
  return std::string(head);
}

base::Error RedactError(const base::Error& err, std::string_view url) {
  std::string redacted = RedactURL(url);
  // When redaction changes nothing, or the text does not quote the whole URL, only the query is
  // searched for and replaced by "[redacted]". An empty query or one not in the text leaves err as
  // it was.
  if (redacted == url || !base::Contains(err.Text(), url)) {
    // Also catch a transport that quoted the URL without its fragment or in another form: any
    // text after "?" of the URL's query is removed below.
    auto q = url.find('?');
    if (q == std::string_view::npos) return err;
    std::string_view query = url.substr(q + 1);
    if (query.empty() || !base::Contains(err.Text(), query)) return err;
    return base::Error::Wrap(base::ReplaceAll(err.Text(), query, "[redacted]"), err);
  }
  return base::Error::Wrap(base::ReplaceAll(err.Text(), url, redacted), err);
}

}  // namespace brindlecove::upload
