// Tolerant reading of the service's upload replies (headers, a metadata header holding JSON,
// and JSON bodies with several key aliases and a nested object) into a Result.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/platform/http.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::upload {

// fallback < headers < body. body is at most the first 8192 bytes of the reply.
Result ResultFromResponse(const platform::Response* resp, std::string_view body, const Result& fallback);
Result ResultFromHeaders(const platform::Headers& headers);
Result ResultFromJSON(std::string_view body);
// Texts replace when not empty, numbers when above 0, flags are ORed.
Result MergeResult(const Result& base, const Result& overlay);
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);
bool TruthyHeader(std::string_view text);

// Unix seconds of an integer text, RFC 3339 (with or without fraction) or "YYYY-MM-DD HH:MM:SS"
// (UTC); false when none of them reads it.
bool ParseUnixTimeText(std::string_view text, std::int64_t* out);

}  // namespace brindlecove::upload
