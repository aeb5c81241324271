/*
 * Builds errors as shared immutable nodes that hold text, a list of causes and an optional
 * payload. Is searches a node and its causes depth-first. A printf-style formatter parses
 * %[flags][width][.precision]verb, formats each FmtArg and collects the errors given to %w.
 * ErrorfArgs uses the first collected error as the cause of the new error.
 */
#include "internal/base/error.hpp"

#include <cmath>
#include <cstdio>

#include "internal/base/quote.hpp"

namespace brindlecove::base {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrap(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

// The new node copies this error's text and lists this error as its only cause, so Is still
// matches the original after a payload is attached.
Error Error::MakeWithPayload(std::any payload) const {
  auto n = std::make_shared<Node>();
  n->text = Text();
  n->causes.push_back(*this);
  n->payload = std::move(payload);
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_->text; }

const Error* Error::Cause() const { return node_->causes.empty() ? nullptr : &node_->causes.front(); }

const std::any& Error::Payload() const { return node_->payload; }

// A single error is returned as it is. Otherwise the texts are joined with newlines; an empty
// vector gives empty text and no causes.
Error Join(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += "\n";
    text += errs[i].Text();
  }
  return Error::Joined(std::move(text), std::move(errs));
}

Error Error::Joined(std::string message, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  n->causes = std::move(causes);
  return Error(std::move(n));
}

const std::vector<Error>& Error::Causes() const { return node_->causes; }

namespace {

// Searching stops past depth 10000 and counts as no match, which bounds the recursion on very deep
// cause chains.
bool IsIn(const Error& err, const Error& target, int depth) {
  if (depth > 10000) return false;
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes())
    if (IsIn(c, target, depth + 1)) return true;
  return false;
}

// Width and precision are -1 when absent, and verb is the character that ends the directive.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Zero padding goes after a sign. For example, "-12" at width 5 with the 0 flag becomes "-0012".
// The minus flag pads on the right and wins over zero.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = static_cast<size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    size_t signPos = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, signPos) + std::string(n, '0') + s.substr(signPos);
  }
  return std::string(n, ' ') + s;
}

std::string FormatInt(const FmtArg& a, const Spec& sp) {
  bool neg = false;
  std::uint64_t mag = 0;
  if (a.kind() == FmtArg::Kind::kInt) {
    neg = a.i() < 0;
    // The magnitude is negated in unsigned arithmetic, so the most negative int64 also gives a
    // correct magnitude.
    mag = neg ? (~static_cast<std::uint64_t>(a.i()) + 1) : static_cast<std::uint64_t>(a.i());
  } else if (a.kind() == FmtArg::Kind::kUint) {
    mag = a.u();
  } else {
    mag = static_cast<std::uint64_t>(a.i());
  }
  std::string digits;
  int base = (sp.verb == 'x' || sp.verb == 'X') ? 16 : (sp.verb == 'o' ? 8 : (sp.verb == 'b' ? 2 : 10));
  const char* set = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits.insert(digits.begin(), set[mag % static_cast<unsigned>(base)]);
    mag /= static_cast<unsigned>(base);
  } while (mag);
  // Precision sets a minimum digit count, so %.3d of 7 gives "007". When precision is given, the 0
  // flag no longer zero-pads the width.
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
  std::string s = neg ? "-" + digits : (sp.plus ? "+" + digits : (sp.space ? " " + digits : digits));
  return Pad(s, sp, sp.precision < 0);
}

// Width is left out of the snprintf format and applied by Pad, the same way as for integers.
std::string FormatFloat(double v, const Spec& sp) {
  char buf[512];
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.precision >= 0) f += "." + std::to_string(sp.precision);
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  f += verb;
  // Infinity and NaN are spelled here rather than by snprintf.
  if (std::isinf(v)) return Pad(v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf", sp, false);
  if (std::isnan(v)) return Pad("NaN", sp, false);
  std::snprintf(buf, sizeof buf, f.c_str(), v);
  return Pad(buf, sp, true);
}

// Each byte becomes two hex digits, high nibble first; "A" gives "41".
std::string HexString(std::string_view s, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += set[c >> 4];
    out += set[c & 15];
  }
  return out;
}

std::string FormatOne(const FmtArg& a, const Spec& sp, std::vector<Error>* wrapped) {
  using K = FmtArg::Kind;
  std::string_view text;
  std::string owned;
  switch (a.kind()) {
    case K::kString: text = a.str(); break;
    case K::kError: text = a.err()->Text(); break;
    case K::kBool: owned = a.i() ? "true" : "false"; text = owned; break;
    default: break;
  }
  switch (sp.verb) {
    case 'w':
      // Only a %w error is recorded for wrapping; the text still shows its message.
      if (a.kind() == K::kError) {
        if (wrapped) wrapped->push_back(*a.err());
        return Pad(std::string(text), sp, false);
      }
      // %w on a non-error is shown as "%!w(value)" and wraps nothing.
      return "%!w(" + FormatOne(a, Spec{.verb = 'v'}, nullptr) + ")";
    case 'v':
    case 's':
      // For %v and %s, integers always print in decimal and precision is dropped.
      if (a.kind() == K::kInt || a.kind() == K::kUint) return FormatInt(a, Spec{sp.minus, sp.plus, sp.zero, sp.space, sp.sharp, sp.width, -1, 'd'});
      if (a.kind() == K::kDouble) return FormatFloat(a.d(), Spec{sp.minus, sp.plus, sp.zero, sp.space, sp.sharp, sp.width, sp.precision, 'g'});
      if (a.kind() == K::kChar) return FormatInt(a, Spec{sp.minus, sp.plus, sp.zero, sp.space, sp.sharp, sp.width, -1, 'd'});
      {
        std::string s(text);
        // Precision truncates strings: %.2s of "hello" gives "he".
        if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < s.size()) s.resize(static_cast<size_t>(sp.precision));
        return Pad(s, sp, false);
      }
    case 'q':
      if (a.kind() == K::kString || a.kind() == K::kError) return Pad(Quote(text), sp, false);
      // %q on an integer quotes it as a single character code.
      if (a.kind() == K::kChar || a.kind() == K::kInt) return Pad(QuoteRune(static_cast<char32_t>(a.i())), sp, false);
      break;
    case 'd':
    case 'o':
    case 'b':
      if (a.kind() == K::kInt || a.kind() == K::kUint || a.kind() == K::kChar) return FormatInt(a, sp);
      break;
    case 'x':
    case 'X':
      if (a.kind() == K::kInt || a.kind() == K::kUint || a.kind() == K::kChar) return FormatInt(a, sp);
      if (a.kind() == K::kString || a.kind() == K::kError) return Pad(HexString(text, sp.verb == 'X'), sp, false);
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.kind() == K::kDouble) return FormatFloat(a.d(), sp);
      if (a.kind() == K::kInt) return FormatFloat(static_cast<double>(a.i()), sp);
      break;
    case 't':
      if (a.kind() == K::kBool) return Pad(std::string(text), sp, false);
      break;
    case 'c':
      if (a.kind() == K::kChar || a.kind() == K::kInt || a.kind() == K::kUint) {
        std::u32string one(1, static_cast<char32_t>(a.kind() == K::kUint ? a.u() : static_cast<std::uint64_t>(a.i())));
        return Pad(EncodeRunes(one), sp, false);
      }
      break;
    default: break;
  }
  // Any verb that does not fit the argument's kind falls through to this "%!verb(value)" form.
  return std::string("%!") + sp.verb + "(" + FormatOne(a, Spec{.verb = 'v'}, nullptr) + ")";
}

}  // namespace

bool Is(const Error& err, const Error& target) { return IsIn(err, target, 0); }

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone % at the end is reported as a missing verb, and formatting stops.
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    if (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      sp.width = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') sp.width = sp.width * 10 + (format[j++] - '0');
    }
    // A dot with no digits sets the precision to 0.
    if (j < format.size() && format[j] == '.') {
      ++j;
      sp.precision = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') sp.precision = sp.precision * 10 + (format[j++] - '0');
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[j];
    i = j;
    // %% prints a percent sign and uses no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    out += FormatOne(args[argi++], sp, wrapped);
  }
  // Arguments left over are appended as "%!(EXTRA a, b)", each printed with %v.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += FormatOne(args[k], Spec{.verb = 'v'}, nullptr);
    }
    out += ")";
  }
  return out;
}

// Only the first %w becomes the cause, so "read: %w" with err gives text "read: " followed by
// err's text, and Is(result, err) is true.
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::vector<Error> wrapped;
  std::string text = SprintfArgs(format, args, &wrapped);
  if (wrapped.empty()) return Error::New(std::move(text));
  return Error::Wrap(std::move(text), wrapped.front());
}

}  // namespace brindlecove::base
