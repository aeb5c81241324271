// JSON helpers of the uploaders (Boost.JSON behind a value-returning interface).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/base/error.hpp"

namespace brindlecove::upload {

// Replies whose content becomes a Result are read to at most this many bytes.
inline constexpr std::int64_t kResultBodyLimit = 8192;

base::Result<boost::json::value> ParseJSON(std::string_view text);
// Absent or null: "". Present but not a string: nullopt.
std::optional<std::string> StringMember(const boost::json::object& o, std::string_view key);
// Absent or null: 0. Present but not an integer: nullopt.
std::optional<std::int64_t> IntMember(const boost::json::object& o, std::string_view key);

}  // namespace brindlecove::upload
