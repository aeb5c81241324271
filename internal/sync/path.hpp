// Helpers used across the sync package for remote paths, operation ids and error snippets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlecove::sync {

// The one canonical form every remote path is compared in: "/"-separated, absolute, cleaned,
// no trailing "/" except the root, percent-escapes decoded. "" only for empty or blank input.
// Use it for paths the service sends; paths built from local names go through
// canonicalLocalRemotePath so a local "a%20b.txt" keeps its name.
std::string canonicalRemotePath(std::string_view p);
// The same form without percent-decoding, for paths built from local file names.
std::string canonicalLocalRemotePath(std::string_view p);

// "desktop-" + the first 16 bytes of SHA-256 over the trimmed parts joined by NUL, in hex.
// The same parts always give the same id, so a repeated operation keeps its idempotency key.
std::string deterministicOperationID(const std::vector<std::string>& parts);

// A failed reply's body for error messages: trimmed, cut to 300 bytes plus "...".
std::string bodySnippet(std::string_view body);

}  // namespace brindlecove::sync
