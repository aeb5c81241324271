// A JSON object viewed as member name -> raw JSON text of the value, so readers can tell an
// integer from other numbers and keep a number's literal text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brindlecove::upload::rawjson {

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };

struct Value {
  Kind kind = Kind::kNull;
  std::string raw;  // the value's text as written
};

// Duplicate member names: the last one wins.
using Object = std::map<std::string, Value, std::less<>>;

// The members of a JSON object; nullopt when text is not one valid JSON object.
std::optional<Object> ParseObject(std::string_view text);

// The decoded text of a string value.
std::string StringOf(const Value& v);
bool BoolOf(const Value& v);  // for kBool
// A number written as an integer (no fraction, no exponent) within int64.
std::optional<std::int64_t> IntegerOf(const Value& v);
// Any number converted toward zero; nullopt when outside the int64 range or not finite.
std::optional<std::int64_t> TruncatedOf(const Value& v);

}  // namespace brindlecove::upload::rawjson
