// Downloads of one remote file from the service: the whole file to a local path (through a
// temporary file renamed over the target) or a byte range handed to a callback in chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/http.hpp"

namespace brindlecove::auth {
class TokenManager;
}

namespace brindlecove::download {

// "remote file not found": every query form was answered 404 or 400, at least one 404.
const base::Error& ErrRemoteFileNotFound();

struct Request {
  std::string AccessToken;  // used when the downloader has no token manager
  std::string RemotePath;   // as listed; also quoted in error texts
  std::string RemoteID;
  std::string LocalPath;    // Download only
};

struct StreamRangeOptions {
  std::int64_t Offset = 0;     // below 0 counts as 0
  std::int64_t Length = 0;     // 0 fetches nothing; below 0: to the end of the file
  int ChunkSize = 0;           // 0 or below: 1 MiB
  bool DisableRange = false;   // no "Range" header; the bytes before Offset are skipped locally
  // Receives each chunk with the file offset of its first byte. The bytes live in a buffer that
  // is reused for the next chunk: copy what you keep. An error stops the stream.
  std::function<base::Status(std::int64_t offset, std::string_view bytes)> OnChunk;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual base::Status Download(const base::Context& ctx, const Request& req) const = 0;
};

// Holds no state between calls and is safe to share between threads once set up.
class HTTPDownloader : public Downloader {
 public:
  std::string BaseURL;
  // The client for all requests; when it has no transport the platform's transfer transport is
  // used.
  platform::HttpClient API;
  std::string UserAgent;
  std::shared_ptr<auth::TokenManager> TokenManager;  // may be null

  // On success LocalPath holds the complete reply body; on failure an existing file is untouched.
  base::Status Download(const base::Context& ctx, const Request& req) const override;
  // On success every requested byte went through OnChunk, in order.
  base::Status StreamRange(const base::Context& ctx, const Request& req,
                           StreamRangeOptions opts) const;
};

// ---- exposed for tests ------------------------------------------------------------------
struct DownloadAttempt {
  std::string name;
  std::string url;
};
std::vector<DownloadAttempt> DownloadAttempts(std::string_view endpoint, const Request& req);
std::string RelativeRemotePath(std::string_view p);
std::string APICurrentDir(std::string_view d);
std::string APIAbsoluteCurrentDir(std::string_view d);
// (folder, base name)
std::pair<std::string, std::string> SplitRemotePath(std::string_view p);
std::pair<std::string, std::string> SplitRemotePathAbsolute(std::string_view p);

}  // namespace brindlecove::download
