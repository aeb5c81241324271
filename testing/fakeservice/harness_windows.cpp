// The Windows build has no in-process service: tests reach the standalone one.
#include "testing/fakeservice/harness_impl.hpp"

namespace brindlecove::fakeservice {

base::Result<std::unique_ptr<FakeServiceHarness::Impl>> NewInProcessImpl() {
  return base::Fail(std::string("fake service: ") + kURLFileEnv +
                    " is not set; the standalone fake service must be running (CTest fixture fakeservice)");
}

}  // namespace brindlecove::fakeservice
