// The in-process harness of the host build: direct calls on a FakeService it owns.
#include "testing/fakeservice/fake_service.hpp"
#include "testing/fakeservice/harness_impl.hpp"

namespace brindlecove::fakeservice {

namespace {

// Owns its FakeService by value. The service must be started before use, which NewInProcessImpl
// does before handing the object out.
class InProcessImpl : public FakeServiceHarness::Impl {
 public:
  base::Status Start() { return svc_.Start(); }

  std::string BaseURL() const override { return svc_.BaseURL(); }
  // Always reports success, because the direct calls give no Status to pass on.
  base::Status Reset() override {
    svc_.Reset();
    return base::Ok();
  }
  base::Status SetFault(const std::string& route, const Fault& fault) override {
    svc_.SetFault(route, fault);
    return base::Ok();
  }
  base::Status ClearFaults() override {
    svc_.ClearFaults();
    return base::Ok();
  }
  base::Status PutFile(const std::string& path, const std::string& content,
                       std::optional<std::int64_t> mtime) override {
    // WithState hands the lambda the service's Model and returns whatever the lambda returns. Only
    // AddFile's error is kept; its value is dropped.
    return svc_.WithState([&](Model& m) -> base::Status {
      auto e = m.AddFile(path, content, mtime);
      if (!e) return std::unexpected(e.error());
      return base::Ok();
    });
  }
  base::Result<std::string> GetFile(const std::string& path) override {
    return svc_.WithState([&](Model& m) -> base::Result<std::string> {
      // A missing path gives not-found and a folder gives is-a-folder, so only a file's content is
      // returned.
      const Entry* e = m.FindByPath(path);
      if (!e) return base::Fail(base::Errorf("get %s: %w", path, ErrNotFound()));
      if (e->isDir) return base::Fail(base::Errorf("get %s: %w", path, ErrIsAFolder()));
      return e->content;
    });
  }
  base::Status DeleteFile(const std::string& path) override {
    return svc_.WithState([&](Model& m) { return m.RemoveEntry(path); });
  }
  base::Status MakeFolder(const std::string& path) override {
    return svc_.WithState([&](Model& m) -> base::Status {
      auto e = m.AddFolder(path);
      if (!e) return std::unexpected(e.error());
      return base::Ok();
    });
  }
  base::Result<std::vector<TreeEntry>> Tree() override {
    return svc_.WithState([](Model& m) { return m.Tree(); });
  }
  base::Status Approve() override {
    // The result of ApprovePending is discarded, and success is always reported.
    svc_.WithState([](Model& m) { return m.ApprovePending(true); });
    return base::Ok();
  }
  base::Status SetSettings(const Settings& settings) override {
    svc_.ApplySettings(settings);
    return base::Ok();
  }
  base::Status SetConfig(const std::string& json) override {
    boost::system::error_code ec;
    // Parsing with an error_code turns malformed text into a Fail instead of an exception. On
    // failure the config is left unchanged.
    boost::json::value v = boost::json::parse(json, ec);
    if (ec) return base::Fail("config: invalid JSON: " + ec.message());
    svc_.WithState([&](Model& m) { m.config = std::move(v); });
    return base::Ok();
  }
  // As the control API reports it: without the control traffic.
  base::Result<std::vector<LoggedRequest>> Requests() override {
    auto all = svc_.Requests();
    // Any path beginning /_fake/ is dropped, so the in-process log matches what the control API
    // reports.
    std::erase_if(all, [](const LoggedRequest& r) { return r.path.starts_with("/_fake/"); });
    return all;
  }
  base::Status ClearRequests() override {
    svc_.ClearRequests();
    return base::Ok();
  }
  FakeService* InProcess() const override { return &svc_; }

 private:
  // mutable lets the const InProcess return a non-const pointer to the service.
  mutable FakeService svc_;
};

}  // namespace

base::Result<std::unique_ptr<FakeServiceHarness::Impl>> NewInProcessImpl() {
  auto impl = std::make_unique<InProcessImpl>();
  // If Start fails, impl is destroyed along with its service.
  if (auto st = impl->Start(); !st) return std::unexpected(st.error());
  return std::unique_ptr<FakeServiceHarness::Impl>(std::move(impl));
}

}  // namespace brindlecove::fakeservice
