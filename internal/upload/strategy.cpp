/*
 * Picks an upload mode, and after a failure decides whether to fall back and to which mode.
 * Preference goes to small direct, then direct multipart, then the zip stream when the file count
 * or the byte total reaches its threshold, and otherwise TUS. A fallback always lands on direct
 * multipart or TUS, and TUS itself never falls back.
 */
#include "internal/upload/errors.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::upload {

std::string DecideStrategy(const StrategyConfig& cfg, std::int64_t files, std::int64_t bytes,
                           std::int64_t size) {
  const bool s3 = cfg.StorageBackend == "s3";
  // For example, with SmallMaxSize 100 a file of size 8 takes small direct, while size 101 moves
  // on to the next checks.
  if (s3 && cfg.SmallEnabled && cfg.SmallMaxSize >= size) return kModeSmallDirect;
  if (EligibleDirect(cfg, size)) return kModeDirectMultipart;
  if (cfg.ZipEnabled && (files >= cfg.ZipThresholdFiles || bytes >= cfg.ZipThresholdBytes)) {
    return kModeZipStream;
  }
  return kModeTUS;
}

bool EligibleDirect(const StrategyConfig& cfg, std::int64_t size) {
  return cfg.StorageBackend == "s3" && cfg.DirectEnabled && size >= cfg.DirectMinSize;
}

bool IsTransientServerStatus(int code) { return code == 502 || code == 503 || code == 504; }

bool ShouldFallbackFrom(const std::string& mode, const base::Error& err) {
  const int code = StatusCode(err);
  if (mode == kModeZipStream) return code == 413 || IsTransientServerStatus(code);
  if (mode == kModeSmallDirect || mode == kModeDirectMultipart) {
    // The presigned modes fall back on 400, 403, 502, 503 or 504, but not on other codes such as
    // 500.
    return code == 400 || code == 403 || IsTransientServerStatus(code);
  }
  return false;
}

std::string FallbackMode(const std::string& mode, const StrategyConfig& cfg, std::int64_t size) {
  if (mode == kModeZipStream || mode == kModeSmallDirect) {
    // Direct multipart is offered only when the file is eligible for it. A failed direct multipart
    // upload always goes to TUS.
    return EligibleDirect(cfg, size) ? kModeDirectMultipart : kModeTUS;
  }
  return kModeTUS;
}

}  // namespace brindlecove::upload
