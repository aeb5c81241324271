#include "internal/platform/http.hpp"

namespace brindlecove::platform {

namespace {
class PendingTransport : public Transport {
 public:
  Result<Response> RoundTrip(const Context&, Request&) override { return base::Fail("transport not built yet"); }
};
}  // namespace

std::shared_ptr<Transport> NewDefaultTransport(const TransportOptions&) { return std::make_shared<PendingTransport>(); }

}  // namespace brindlecove::platform
