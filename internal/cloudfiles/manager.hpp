// The placeholder provider. Until the Cloud Files binding exists, every platform reports that
// native cloud-on-demand files are unavailable, so "cloud_only" fails clearly instead of silently
// keeping full copies.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/http.hpp"
#include "internal/state/state.hpp"

namespace brindlecove::cloudfiles {

// "native cloud-on-demand files are not available on this platform; use local mirror storage"
const base::Error& ErrNativeCloudFilesUnavailable();

class Manager {
 public:
  Manager(std::string baseURL, std::shared_ptr<state::Store> store, platform::HttpClient client)
      : baseURL_(std::move(baseURL)), store_(std::move(store)), client_(std::move(client)) {}
  // Registers and connects the local folder as a sync root.
  base::Status EnsureRoot(const base::Context& ctx, const std::string& localRoot);
  void Close() {}

 private:
  std::string baseURL_;
  std::shared_ptr<state::Store> store_;
  platform::HttpClient client_;
};

std::shared_ptr<Manager> NewManager(std::string baseURL, std::shared_ptr<state::Store> store,
                                    platform::HttpClient client);

}  // namespace brindlecove::cloudfiles
