// Errors as values: an immutable message with an optional wrapped cause and an optional
// typed payload. Identity (Is) compares nodes, so sentinels are single static values.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brindlecove::base {

class Error {
 public:
  // A plain error with a message and no cause.
  static Error New(std::string message);
  // An error with a message that wraps a cause (kept for Is/As).
  static Error Wrap(std::string message, Error cause);
  // Attach a typed payload (e.g. an HTTP status code). Returns a new error that wraps this one
  // so identity of the original is kept.
  template <typename T>
  Error WithPayload(T value) const {
    return MakeWithPayload(std::any(std::move(value)));
  }

  // The full text, as Go's err.Error().
  const std::string& Text() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;
  // Every wrapped cause (several after Join).
  const std::vector<Error>& Causes() const;
  // The payload stored on this node (not the chain).
  const std::any& Payload() const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  Error MakeWithPayload(std::any payload) const;
  static Error Joined(std::string message, std::vector<Error> causes);
  friend Error Join(std::vector<Error> errs);
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::vector<Error> causes;  // one for Wrap, several for Join
  std::any payload;
};

// Joins several errors into one whose text is their texts separated by newlines; Is walks all.
Error Join(std::vector<Error> errs);

// True when target appears anywhere in err's chain (by identity).
bool Is(const Error& err, const Error& target);

// Finds the first payload of type T along the chain.
template <typename T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.Payload())) return p;
  if (const Error* c = err.Cause()) return As<T>(*c);
  return nullptr;
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// ---- Go-style formatting -------------------------------------------------------------
// Supported verbs: %s %v %d %q %x %X %w %f %g %t %c %% with flags '-', '0', '+', ' ', width and
// precision (e.g. "%08x", "%.2f", "%-5s"). %w prints the error's text and records it as the cause.

class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kChar };
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::kString), s_(s ? s : "") {}
  FmtArg(char c) : kind_(Kind::kChar), i_(static_cast<unsigned char>(c)) {}
  FmtArg(bool b) : kind_(Kind::kBool), i_(b) {}
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
             !std::is_same_v<T, bool>)
  FmtArg(T v) : kind_(Kind::kInt), i_(static_cast<std::int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint), u_(static_cast<std::uint64_t>(v)) {}
  template <typename T>
    requires std::is_floating_point_v<T>
  FmtArg(T v) : kind_(Kind::kDouble), d_(static_cast<double>(v)) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_;
  std::string_view s_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
};

// Formats like Go's fmt.Sprintf for the verbs above. Missing or extra args render as Go does
// ("%!d(MISSING)", "%!(EXTRA ...)").
std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args,
                        std::vector<Error>* wrapped = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Errorf("upload %s: %w", path, cause): the text is formatted and the %w operand kept as cause.
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

}  // namespace brindlecove::base
