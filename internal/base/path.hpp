// Lexical path functions in both styles; the Windows rules are chosen at run time so that they
// are tested on Linux too.
#pragma once

#include <string>
#include <string_view>

namespace brindlecove::base {

enum class PathStyle { kPosix, kWindows };

// The style of the platform this program was built for.
constexpr PathStyle NativePathStyle() {
#ifdef _WIN32
  return PathStyle::kWindows;
#else
  return PathStyle::kPosix;
#endif
}

// Go's path/filepath.Clean for the style (Windows: volume names "C:" and "\\host\share",
// separators become "\").
std::string CleanPath(std::string_view p, PathStyle style = NativePathStyle());
// filepath.Join: joins non-empty elements with the separator and cleans.
std::string JoinPath(std::string_view a, std::string_view b, PathStyle style = NativePathStyle());
// filepath.Rel: ok=false when targ cannot be made relative to base. Windows style compares
// names without regard to case.
bool RelPath(std::string_view base, std::string_view targ, std::string* out,
             PathStyle style = NativePathStyle());
bool IsAbsPath(std::string_view p, PathStyle style = NativePathStyle());
// filepath.Abs done lexically against the given working directory (no file-system access);
// on Windows "\x" takes cwd's volume and "D:x" is relative to cwd only when cwd is on D:.
std::string AbsPath(std::string_view p, std::string_view cwd, PathStyle style = NativePathStyle());
std::string DirPath(std::string_view p, PathStyle style = NativePathStyle());
std::string BasePath(std::string_view p, PathStyle style = NativePathStyle());
// The extension from the last "." of the last element (filepath.Ext).
std::string ExtPath(std::string_view p, PathStyle style = NativePathStyle());
// "C:" or "\\host\share" (Windows style only; "" otherwise).
std::string VolumeName(std::string_view p, PathStyle style = NativePathStyle());
// filepath.ToSlash / FromSlash.
std::string ToSlash(std::string_view p, PathStyle style = NativePathStyle());
std::string FromSlash(std::string_view p, PathStyle style = NativePathStyle());
char Separator(PathStyle style = NativePathStyle());
bool IsSeparator(char c, PathStyle style = NativePathStyle());

// Go's path.Clean / path.Join / path.Base / path.Dir for slash-separated paths (remote paths).
std::string CleanSlash(std::string_view p);
std::string JoinSlash(std::string_view a, std::string_view b);
std::string BaseSlash(std::string_view p);
std::string DirSlash(std::string_view p);

}  // namespace brindlecove::base
