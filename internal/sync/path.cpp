#include "internal/sync/path.hpp"

#include "internal/base/text.hpp"
#include "internal/base/url.hpp"
#include "internal/platform/crypto.hpp"

namespace brindlecove::sync {
namespace {

std::string slashed(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return base::TrimSpaceCopy(s);
}

// Lexical clean of a rooted "/" path: repeated "/" collapse, "." goes, ".." removes the element
// before it (never above the root), no trailing "/" except the root itself.
std::string cleanRooted(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view el = s.substr(i, j - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view el : parts) {
    out.push_back('/');
    out.append(el);
  }
  return out.empty() ? "/" : out;
}

std::string rooted(std::string s) { return cleanRooted(s); }

// True when p is already in canonical form, so that the paths of a large listing, which
// nearly always are, need no rebuilding.
bool alreadyCanonical(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  unsigned char last = static_cast<unsigned char>(p.back());
  if (last == '/' || last >= 0x80 || base::IsUnicodeSpace(last)) return false;
  size_t segStart = 1;
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size()) {
      char c = p[i];
      if (c == '\\' || c == '%') return false;
      if (c != '/') continue;
    }
    std::string_view seg = p.substr(segStart, i - segStart);
    if (seg.empty() || seg == "." || seg == "..") return false;
    segStart = i + 1;
  }
  return true;
}

}  // namespace

std::string canonicalRemotePath(std::string_view p) {
  if (alreadyCanonical(p)) return std::string(p);
  std::string s = slashed(p);
  if (s.empty()) return "";
  // A malformed escape leaves the text as it is.
  if (auto decoded = base::PathUnescape(s)) s = std::move(*decoded);
  return rooted(std::move(s));
}

std::string canonicalLocalRemotePath(std::string_view p) {
  if (alreadyCanonical(p)) return std::string(p);
  std::string s = slashed(p);
  if (s.empty()) return "";
  return rooted(std::move(s));
}

std::string deterministicOperationID(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined.append(base::TrimSpace(parts[i]));
  }
  std::string digest = platform::Sha256(joined);
  return "desktop-" + platform::HexEncode(std::string_view(digest).substr(0, 16));
}

std::string bodySnippet(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  if (t.size() <= 300) return std::string(t);
  return std::string(t.substr(0, 300)) + "...";
}

}  // namespace brindlecove::sync
