/*
 * Builds the transfer transport from the platform's transfer options and wraps it in a client
 * whose zero duration sets no overall time-out.
 */
#include "internal/sync/http_client.hpp"

namespace brindlecove::sync {

std::shared_ptr<platform::Transport> NewTransferTransport() {
  return platform::NewDefaultTransport(platform::TransferTransportOptions());
}

platform::HttpClient NewTransferHTTPClient() {
  return platform::HttpClient(NewTransferTransport(), std::chrono::milliseconds{0});
}

}  // namespace brindlecove::sync
