/*
 * Gives tests one handle on the fake service that either talks to a standalone service or runs one
 * in-process. Start reads the environment variable kURLFileEnv. If it names a file, Start reads a
 * base URL from that file and calls Connect. Otherwise it builds the in-process implementation.
 * Connect wraps a remote implementation and resets the service before returning the handle. Every
 * other member forwards to impl_, so behaviour depends only on which Impl the factories produced.
 */
#include "testing/fakeservice/harness.hpp"

#include "internal/platform/env.hpp"
#include "internal/platform/fs.hpp"
#include "internal/base/text.hpp"
#include "testing/fakeservice/harness_impl.hpp"

namespace brindlecove::fakeservice {

namespace {

// The URL file's path as CTest passes it is a host path; under Wine the host's root is drive Z:.
base::Result<std::string> ReadURLFile(const std::string& path) {
  // The Z: retry runs only when the first read fails and the path starts with '/'. For example,
  // /tmp/run/url is retried as Z:/tmp/run/url.
  auto data = platform::ReadFile(path);
#ifdef _WIN32
  if (!data && !path.empty() && path[0] == '/') data = platform::ReadFile("Z:" + path);
#endif
  // On Windows the wrapped error comes from the last read attempted, which is the Z: retry when
  // one was made.
  if (!data) return base::Fail(base::Errorf("fake service URL file %s: %w", path, data.error()));
  // Trimming keeps a trailing newline or surrounding spaces out of the URL.
  std::string url(base::TrimSpace(*data));
  // A file holding only whitespace counts as empty too.
  if (url.empty()) return base::Fail("fake service URL file " + path + " is empty");
  return url;
}

}  // namespace

FakeServiceHarness::FakeServiceHarness(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeServiceHarness::~FakeServiceHarness() = default;

base::Result<std::unique_ptr<FakeServiceHarness>> FakeServiceHarness::Start() {
  // A variable that is set but empty is treated as unset, so the in-process path is taken.
  if (auto file = platform::LookupEnv(kURLFileEnv); file && !file->empty()) {
    auto url = ReadURLFile(*file);
    // A named file that cannot be read is an error and does not fall back to the in-process
    // service.
    if (!url) return std::unexpected(url.error());
    return Connect(*url);
  }
  // On builds with no in-process service, NewInProcessImpl's error is passed back to the caller.
  auto impl = NewInProcessImpl();
  if (!impl) return std::unexpected(impl.error());
  return std::unique_ptr<FakeServiceHarness>(new FakeServiceHarness(std::move(*impl)));
}

base::Result<std::unique_ptr<FakeServiceHarness>> FakeServiceHarness::Connect(std::string baseURL) {
  auto impl = NewRemoteImpl(std::move(baseURL));
  if (!impl) return std::unexpected(impl.error());
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<FakeServiceHarness> h(new FakeServiceHarness(std::move(*impl)));
  // Tests start from an empty service, whatever an earlier test left behind.
  if (auto st = h->Reset(); !st) return std::unexpected(st.error());
  return h;
}

std::string FakeServiceHarness::BaseURL() const { return impl_->BaseURL(); }
base::Status FakeServiceHarness::Reset() { return impl_->Reset(); }
base::Status FakeServiceHarness::SetFault(const std::string& route, const Fault& fault) {
  return impl_->SetFault(route, fault);
}
base::Status FakeServiceHarness::ClearFaults() { return impl_->ClearFaults(); }
base::Status FakeServiceHarness::PutFile(const std::string& path, const std::string& content,
                                         std::optional<std::int64_t> mtime) {
  return impl_->PutFile(path, content, mtime);
}
base::Result<std::string> FakeServiceHarness::GetFile(const std::string& path) { return impl_->GetFile(path); }
base::Status FakeServiceHarness::DeleteFile(const std::string& path) { return impl_->DeleteFile(path); }
base::Status FakeServiceHarness::MakeFolder(const std::string& path) { return impl_->MakeFolder(path); }
base::Result<std::vector<TreeEntry>> FakeServiceHarness::Tree() { return impl_->Tree(); }
base::Status FakeServiceHarness::Approve() { return impl_->Approve(); }
base::Status FakeServiceHarness::SetSettings(const Settings& settings) { return impl_->SetSettings(settings); }
base::Status FakeServiceHarness::SetConfig(const std::string& json) { return impl_->SetConfig(json); }
base::Result<std::vector<LoggedRequest>> FakeServiceHarness::Requests() { return impl_->Requests(); }
base::Status FakeServiceHarness::ClearRequests() { return impl_->ClearRequests(); }
FakeService* FakeServiceHarness::InProcess() const { return impl_->InProcess(); }

}  // namespace brindlecove::fakeservice
