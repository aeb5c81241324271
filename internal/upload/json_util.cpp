/*
 * Parses reply text with Boost.JSON into a value or a failure, and reads one string or int64
 * member of an object with three outcomes: an absent or null member gives an empty or zero
 * default, a member of the right type gives its value, and any other type gives nullopt.
 */
#include "internal/upload/json_util.hpp"

namespace brindlecove::upload {
namespace json = boost::json;

base::Result<json::value> ParseJSON(std::string_view text) {
  json::parse_options opt;
  // Bytes that are not valid UTF-8 are accepted inside strings instead of failing the whole reply.
  opt.allow_invalid_utf8 = true;
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
  // The parser's own error message is appended, so the failure text names what went wrong.
  if (ec) return base::Fail(base::Sprintf("invalid JSON reply: %s", ec.message()));
  return v;
}

std::optional<std::string> StringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(json::string_view(key.data(), key.size()));
  // The caller cannot tell an absent or null member from an empty string, since all three return
  // "".
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<std::int64_t> IntMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(json::string_view(key.data(), key.size()));
  if (!v || v->is_null()) return std::int64_t{0};
  // Boost.JSON stores integers that fit int64 as int64, so only these are accepted.
  if (v->is_int64()) return v->as_int64();
  // Integers above the int64 range are stored as uint64 and give nullopt, just as doubles such as
  // 1.0, strings and bools do.
  if (v->is_uint64()) return std::nullopt;
  return std::nullopt;
}

}  // namespace brindlecove::upload
