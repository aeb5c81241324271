// A handle on the fake service for tests of both builds. On the host build it starts an
// in-process service; on Windows (and on the host when BC_FAKE_SERVICE_URL_FILE is set) it
// drives the standalone service, whose base URL is in that file, through /_fake/ requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "testing/fakeservice/control.hpp"

namespace brindlecove::fakeservice {

class FakeService;

class FakeServiceHarness {
 public:
  // In-process where the build has it, else the standalone service; the service is reset.
  static base::Result<std::unique_ptr<FakeServiceHarness>> Start();
  // The standalone (or any running) service at baseURL, driven over the control API.
  static base::Result<std::unique_ptr<FakeServiceHarness>> Connect(std::string baseURL);

  ~FakeServiceHarness();
  FakeServiceHarness(const FakeServiceHarness&) = delete;
  FakeServiceHarness& operator=(const FakeServiceHarness&) = delete;

  std::string BaseURL() const;
  base::Status Reset();
  base::Status SetFault(const std::string& route, const Fault& fault);
  base::Status ClearFaults();
  base::Status PutFile(const std::string& path, const std::string& content,
                       std::optional<std::int64_t> mtime = std::nullopt);
  base::Result<std::string> GetFile(const std::string& path);
  base::Status DeleteFile(const std::string& path);
  base::Status MakeFolder(const std::string& path);
  base::Result<std::vector<TreeEntry>> Tree();
  // Approves every pending device authorization.
  base::Status Approve();
  base::Status SetSettings(const Settings& settings);
  // Replaces the capability record (a JSON object as text).
  base::Status SetConfig(const std::string& json);
  base::Result<std::vector<LoggedRequest>> Requests();
  base::Status ClearRequests();

  // The in-process service, or nullptr when driving a standalone one.
  FakeService* InProcess() const;

  class Impl;

 private:
  explicit FakeServiceHarness(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The environment variable naming the standalone service's URL file.
inline constexpr const char* kURLFileEnv = "BC_FAKE_SERVICE_URL_FILE";

}  // namespace brindlecove::fakeservice
