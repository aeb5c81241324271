// The capability record's side of the strategy choice.
#include "internal/config/config.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::upload {

// Copies the storage backend and the small, direct and zip settings out of the full Config into
// the plain StrategyConfig that DecideStrategy and the fallback functions read.
StrategyConfig StrategyConfigFrom(const config::Config& cfg) {
  StrategyConfig s;
  s.StorageBackend = cfg.StorageBackend;
  s.SmallEnabled = cfg.SmallUpload.Enabled;
  s.SmallMaxSize = cfg.SmallUpload.MaxSize;
  s.DirectEnabled = cfg.DirectUpload.Enabled;
  s.DirectMinSize = cfg.DirectUpload.MinSize;
  s.ZipEnabled = cfg.Phase3.ZipEnabled;
  s.ZipThresholdFiles = cfg.Phase3.ZipThresholdFiles;
  s.ZipThresholdBytes = cfg.Phase3.ZipThresholdBytes;
  return s;
}

// Reaches the same decision as the StrategyConfig overload, because it converts first and
// delegates.
std::string DecideStrategy(const config::Config& cfg, std::int64_t files, std::int64_t bytes, std::int64_t size) {
  return DecideStrategy(StrategyConfigFrom(cfg), files, bytes, size);
}

// The request is moved into the StrategyConfig overload, which sets the batch counts and handles
// the fallback.
base::Result<Result> Manager::Upload(const base::Context& ctx, const config::Config& cfg, Request req, int files,
                                     std::int64_t bytes) const {
  return Upload(ctx, StrategyConfigFrom(cfg), std::move(req), files, bytes);
}

}  // namespace brindlecove::upload
