/*
 * Derives a path's identity key from the path style by way of an operating-system name, so Equal
 * reduces to comparing two keys byte for byte.
 */
#include "internal/pathidentity/path.hpp"

#include "internal/base/text.hpp"

namespace brindlecove::pathidentity {

namespace {

// Only the Windows style is named "windows"; any other style becomes "darwin" on Apple builds,
// which also lower-cases, and "linux" elsewhere.
std::string_view OSName(base::PathStyle style) {
  if (style == base::PathStyle::kWindows) return "windows";
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace

std::string keyForOS(std::string_view os, std::string_view path) {
  const bool windows = os == "windows";
  std::string cleaned =
      base::CleanPath(path, windows ? base::PathStyle::kWindows : base::PathStyle::kPosix);
  if (windows || os == "darwin") return base::ToLower(cleaned);
  return cleaned;
}

std::string Key(std::string_view path, base::PathStyle style) {
  return keyForOS(OSName(style), base::CleanPath(path, style));
}

bool Equal(std::string_view a, std::string_view b, base::PathStyle style) {
  return Key(a, style) == Key(b, style);
}

}  // namespace brindlecove::pathidentity
