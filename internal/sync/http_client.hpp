// The HTTP client for long transfers: phase time-outs only, no overall time-out, so a transfer
// may run as long as data keeps flowing.
#pragma once

#include <memory>

#include "internal/platform/http.hpp"

namespace brindlecove::sync {

// A new transport with its own connection pool: connect 30 s (keep-alive 30 s), TLS handshake
// 30 s, reply headers 300 s after the request was written, idle connections closed after 90 s,
// expect-continue 10 s.
std::shared_ptr<platform::Transport> NewTransferTransport();
// A client over a new transfer transport without an overall time-out.
platform::HttpClient NewTransferHTTPClient();

}  // namespace brindlecove::sync
