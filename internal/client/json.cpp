/*
 * Encodes JSON values with fixed escaping rules and decodes replies either in one piece or from a
 * stream. EncodeJSON walks a value recursively through AppendValue and AppendString. The decoders
 * share one set of parse options. FirstValueReader wraps a stream parser for incremental input.
 * The Read helpers take one member from an object and treat a missing or null member as absent,
 * leaving the output untouched. A member of the wrong kind gives an error that names the key.
 */
#include "internal/client/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include <limits>
#include <optional>

namespace brindlecove::client {

namespace json = boost::json;

namespace {

json::parse_options ReplyParseOptions() {
  json::parse_options opts;
  // Replies are taken as they come; invalid UTF-8 inside strings is kept, not rejected.
  opts.allow_invalid_utf8 = true;
  // Nesting deeper than 256 levels makes the parse fail.
  opts.max_depth = 256;
  return opts;
}

const char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t ValidSequenceLength(std::string_view s, size_t i, unsigned* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned min = 0;
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, *cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, *cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, *cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Every continuation byte must have the form 10xxxxxx, and each one adds six bits to cp.
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // The min check rejects overlong forms: E0 80 AF yields cp 0x2F, which is below 0x800.
  // Surrogates and values above 0x10FFFF are rejected as well.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const size_t n = ValidSequenceLength(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
      i += n;
    } else {
      // Other valid multi-byte sequences are copied unchanged.
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    // Only doubles are formatted by Boost.JSON's serialize; integers go through std::to_string.
    case json::kind::double_: out += json::serialize(v); break;
    case json::kind::string: AppendString(out, v.get_string()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      // Members are written in the object's stored order, separated by commas, with no whitespace.
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, m.key());
        out += ':';
        AppendValue(out, m.value());
      }
      out += '}';
      break;
    }
  }
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "text";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  // Returned only for a kind outside the listed cases.
  return "value";
}

base::Error TypeError(std::string_view key, std::string_view want, const json::value& got) {
  // The key is quoted in the message.
  return base::Errorf("json: member %q wants %s, got %s", key, want, KindName(got));
}

// The member's value unless it is missing or null.
const json::value* Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

}  // namespace

std::string EncodeJSON(const json::value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

base::Result<json::value> DecodeJSON(std::string_view text) {
  boost::system::error_code ec;
  // The whole text must form a single value; content after it is a parse error.
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, ReplyParseOptions());
  if (ec) return base::Fail("json: " + ec.message());
  return v;
}

struct FirstValueReader::Impl {
  // Uses the same reply options as DecodeJSON.
  json::stream_parser parser{{}, ReplyParseOptions()};
  bool sawInput = false;
};

FirstValueReader::FirstValueReader() : impl_(new Impl) {}
FirstValueReader::~FirstValueReader() { delete impl_; }

base::Result<bool> FirstValueReader::Write(std::string_view data) {
  // Once a value is complete, further data is ignored and the result stays true.
  if (impl_->parser.done()) return true;
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value and leaves any bytes after it
  // unparsed.
  impl_->parser.write_some(data.data(), data.size(), ec);
  if (ec) return base::Fail("json: " + ec.message());
  return impl_->parser.done();
}

base::Result<json::value> FirstValueReader::Finish() {
  // A value that is complete only at end of input, such as a bare number, needs finish. For empty
  // input finish fails.
  if (!impl_->parser.done()) {
    boost::system::error_code ec;
    impl_->parser.finish(ec);
    if (ec) return base::Fail("json: " + ec.message());
  }
  return impl_->parser.release();
}

base::Result<const json::object*> ObjectOf(const json::value& v, std::string_view what) {
  static const json::object kEmpty;
  // Null reads as an empty object, so every member of a missing section reads as absent.
  if (v.is_null()) return &kEmpty;
  if (!v.is_object()) return base::Fail(base::Sprintf("json: %s wants an object, got %s", what, KindName(v)));
  return &v.get_object();
}

base::Status ReadText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = Member(o, key);
  // A missing or null member leaves out unchanged and is not an error.
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return base::Fail(TypeError(key, "text", *v));
  out.assign(v->get_string().data(), v->get_string().size());
  return base::Ok();
}

base::Status ReadInt64(const json::object& o, std::string_view key, std::int64_t& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return base::Ok();
  if (v->is_int64()) {
    out = v->get_int64();
    return base::Ok();
  }
  // A uint64 is accepted only up to the int64 maximum. 2^63 is refused, and so is any double such
  // as 1.0.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return base::Ok();
  }
  return base::Fail(TypeError(key, "a 64-bit integer", *v));
}

base::Status ReadBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = Member(o, key);
  if (v == nullptr) return base::Ok();
  // Only a JSON bool is accepted; 0, 1 and "true" are type errors.
  if (!v->is_bool()) return base::Fail(TypeError(key, "bool", *v));
  out = v->get_bool();
  return base::Ok();
}

}  // namespace brindlecove::client
