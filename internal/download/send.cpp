/*
 * Picks the HTTP client for downloads and sends a request built by a callback, handing the token
 * handling to the auth layer.
 */
#include "internal/download/send.hpp"

#include "internal/auth/request.hpp"

namespace brindlecove::download {

// A client that already has a transport is used as is. Otherwise the process-wide transfer
// transport is used.
platform::HttpClient ClientOrDefault(const platform::HttpClient& client) {
  if (client.transport()) return client;
  // One transport for the process, so connections are reused across downloads.
  static const std::shared_ptr<platform::Transport> shared = platform::NewTransferTransport();
  return platform::HttpClient(shared);
}

base::Result<platform::Response> SendAuthorized(const base::Context& ctx, const platform::HttpClient& client,
                                                auth::TokenManager* tm, const std::string& token,
                                                const RequestBuilder& build) {
  // Token use and refresh are handled entirely by auth::DoWithRefresh.
  return auth::DoWithRefresh(ctx, client, tm, token, build);
}

}  // namespace brindlecove::download
