// The two ways a FakeServiceHarness reaches its service.
#pragma once

#include "testing/fakeservice/harness.hpp"

namespace brindlecove::fakeservice {

class FakeServiceHarness::Impl {
 public:
  virtual ~Impl() = default;
  virtual std::string BaseURL() const = 0;
  virtual base::Status Reset() = 0;
  virtual base::Status SetFault(const std::string& route, const Fault& fault) = 0;
  virtual base::Status ClearFaults() = 0;
  virtual base::Status PutFile(const std::string& path, const std::string& content,
                               std::optional<std::int64_t> mtime) = 0;
  virtual base::Result<std::string> GetFile(const std::string& path) = 0;
  virtual base::Status DeleteFile(const std::string& path) = 0;
  virtual base::Status MakeFolder(const std::string& path) = 0;
  virtual base::Result<std::vector<TreeEntry>> Tree() = 0;
  virtual base::Status Approve() = 0;
  virtual base::Status SetSettings(const Settings& settings) = 0;
  virtual base::Status SetConfig(const std::string& json) = 0;
  virtual base::Result<std::vector<LoggedRequest>> Requests() = 0;
  virtual base::Status ClearRequests() = 0;
  virtual FakeService* InProcess() const { return nullptr; }
};

// An in-process service (host build), or an error where the build has none.
base::Result<std::unique_ptr<FakeServiceHarness::Impl>> NewInProcessImpl();
// A service at baseURL driven over /_fake/ requests, or an error where no HTTP client is built.
base::Result<std::unique_ptr<FakeServiceHarness::Impl>> NewRemoteImpl(std::string baseURL);

}  // namespace brindlecove::fakeservice
