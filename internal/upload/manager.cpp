/*
 * Routes one upload to the uploader named by a strategy mode and tries a second strategy at most
 * once. Upload records the batch counts on its own copy of the request, picks the mode with
 * DecideStrategy, and passes that same request to both attempts.
 */
#include "internal/upload/manager.hpp"

namespace brindlecove::upload {

base::Result<Result> Manager::UploadWithMode(const base::Context& ctx, const std::string& mode,
                                             const Request& req) const {
  // A mode that matches none of the four names leaves u null, as does a matching but unset
  // uploader pointer.
  const Uploader* u = nullptr;
  if (mode == kModeSmallDirect) u = Small.get();
  if (mode == kModeDirectMultipart) u = Direct.get();
  if (mode == kModeTUS) u = TUS.get();
  if (mode == kModeZipStream) u = Zip.get();
  if (!u) return base::Fail("uploader not configured");
  return u->Upload(ctx, req);
}

base::Result<Result> Manager::Upload(const base::Context& ctx, const StrategyConfig& cfg, Request req,
                                     int files, std::int64_t bytes) const {
  req.BatchFiles = files;
  req.BatchBytes = bytes;
  const std::string mode = DecideStrategy(cfg, files, bytes, req.Size);
  auto first = UploadWithMode(ctx, mode, req);
  // A success from the first strategy is returned as is.
  if (first) return first;
  // An error that does not qualify for fallback is returned unchanged, with no second attempt.
  if (!ShouldFallbackFrom(mode, first.error())) return base::Fail(first.error());
  // One fallback; when it fails too its own error is the result.
  return UploadWithMode(ctx, FallbackMode(mode, cfg, req.Size), req);
}

}  // namespace brindlecove::upload
