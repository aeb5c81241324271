// JSON as the service speaks it: request bodies written compactly with HTML-sensitive characters
// escaped and object members in the order they were inserted, replies read tolerantly (unknown
// members ignored, a missing or null member leaves the zero value) but by type (a member of the
// wrong JSON type is an error).
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace brindlecove::client {

// Compact JSON. Strings escape '"', '\\', control characters, '<', '>', '&', U+2028 and U+2029;
// invalid UTF-8 becomes U+FFFD. Object members keep their insertion order.
std::string EncodeJSON(const boost::json::value& v);

// Exactly one JSON value (white space around it allowed, anything else after it is an error).
base::Result<boost::json::value> DecodeJSON(std::string_view text);

// Incremental reader of the first JSON value of a stream; text after that value is not read.
class FirstValueReader {
 public:
  FirstValueReader();
  ~FirstValueReader();
  FirstValueReader(const FirstValueReader&) = delete;
  FirstValueReader& operator=(const FirstValueReader&) = delete;

  // Feeds more input; true once a complete value was read (the rest of data is left unread).
  base::Result<bool> Write(std::string_view data);
  // At the end of the input: the value, or the error for an incomplete or empty one.
  base::Result<boost::json::value> Finish();

 private:
  struct Impl;
  Impl* impl_;
};

// The members of a reply record. A null value reads as an empty object; any other non-object
// value is an error naming what.
base::Result<const boost::json::object*> ObjectOf(const boost::json::value& v, std::string_view what);

// Typed member readers: missing or null leaves out unchanged; another JSON type is an error.
base::Status ReadText(const boost::json::object& o, std::string_view key, std::string& out);
// Only JSON integers that fit in 64 signed bits (no fractions, no exponents).
base::Status ReadInt64(const boost::json::object& o, std::string_view key, std::int64_t& out);
base::Status ReadBool(const boost::json::object& o, std::string_view key, bool& out);

}  // namespace brindlecove::client
