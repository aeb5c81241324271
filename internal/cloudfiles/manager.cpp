/*
 * Implements the placeholder cloud-files manager: EnsureRoot returns any error ctx.Check reports
 * and otherwise always fails with the one shared unavailability error. NewManager only wraps
 * construction in a shared_ptr.
 */
#include "internal/cloudfiles/manager.hpp"

namespace brindlecove::cloudfiles {

// A function-local static is built once on first call, so every caller receives the same Error
// object.
const base::Error& ErrNativeCloudFilesUnavailable() {
  static const base::Error e = base::Error::New(
      "native cloud-on-demand files are not available on this platform; use local mirror storage");
  return e;
}

base::Status Manager::EnsureRoot(const base::Context& ctx, const std::string&) {
  if (auto st = ctx.Check(); !st) return st;
  return base::Fail(ErrNativeCloudFilesUnavailable());
}

std::shared_ptr<Manager> NewManager(std::string baseURL, std::shared_ptr<state::Store> store,
                                    platform::HttpClient client) {
  return std::make_shared<Manager>(std::move(baseURL), std::move(store), std::move(client));
}

}  // namespace brindlecove::cloudfiles
