/*
 * Lexical path functions in POSIX or Windows style, with the style chosen by an argument.
 * VolumeLen finds the volume prefix: a drive, a UNC host and share, or a device path. CleanRest
 * does the shared lexical clean of what follows it, and CleanPath joins the two and converts
 * separators. Join, Rel, Abs, Dir and Base all build on these. On Windows, PostCleanWindows keeps
 * a rewritten relative result from reading as a drive or device path. The Slash functions use only
 * '/' and have no volumes.
 */
#include "internal/base/path.hpp"

#include <algorithm>

#include "internal/base/text.hpp"

namespace brindlecove::base {

namespace {

bool Win(PathStyle style) { return style == PathStyle::kWindows; }

// ASCII-only upper-casing: 'a'..'z' move down by 32 to 'A'..'Z', and all other bytes, including
// UTF-8 lead and trail bytes, are unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Byte-wise comparison that ignores ASCII case; sizes must match first, so "ab" vs "AB" is true
// but "ab" vs "abc" is false.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Windows names compare without regard to case, also beyond ASCII (capital and small umlauts).
bool SameWord(std::string_view a, std::string_view b, PathStyle style) {
  if (!Win(style)) return a == b;
  if (EqualFold(a, b)) return true;
  auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // ToLower from text.hpp is tried only when some byte is 0x80 or above, since EqualFold already
  // decided pure ASCII pairs.
  return !(ascii(a) && ascii(b)) && ToLower(a) == ToLower(b);
}

// True when p starts with prefix (separators matching either kind, letters case-insensitively)
// followed by the end or a separator.
bool HasPrefixFold(std::string_view p, std::string_view prefix) {
  // A separator in prefix accepts either '/' or '\' in p, and any other byte must match ignoring
  // ASCII case. So "//./x" matches the prefix "\\." because a separator follows it.
  if (p.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsSeparator(prefix[i], PathStyle::kWindows)) {
      if (!IsSeparator(p[i], PathStyle::kWindows)) return false;
    } else if (Upper(prefix[i]) != Upper(p[i])) {
      return false;
    }
  }
  return p.size() == prefix.size() || IsSeparator(p[prefix.size()], PathStyle::kWindows);
}

// Length of the "\\host\share" part; prefixLen skips what comes before the host.
size_t UncLen(std::string_view p, size_t prefixLen) {
  // Returns the index of the second separator at or after prefixLen, which ends the share name.
  // For "\\host\share\x" with prefixLen 2, the separators are at 6 and 12, so it returns 12. With
  // fewer than two separators, the whole string is the volume.
  int count = 0;
  for (size_t i = prefixLen; i < p.size(); ++i) {
    if (IsSeparator(p[i], PathStyle::kWindows) && ++count == 2) return i;
  }
  return p.size();
}

size_t VolumeLen(std::string_view p, PathStyle style) {
  if (!Win(style)) return 0;
  auto sep = [](char c) { return IsSeparator(c, PathStyle::kWindows); };
  // A colon as the second byte makes a 2-byte drive volume whatever the first byte is, so "2:"
  // counts too.
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !sep(p[0])) return 0;
  // The prefix "\\.\UNC" is 7 bytes; starting at 8 skips the separator after it. So
  // "\\.\UNC\host\share\x" has the volume "\\.\UNC\host\share" (length 18).
  if (HasPrefixFold(p, "\\\\.\\UNC")) return UncLen(p, 8);
  if (HasPrefixFold(p, "\\\\.") || HasPrefixFold(p, "\\\\?") || HasPrefixFold(p, "\\??")) {
    // Device paths: the component after the prefix belongs to the volume.
    if (p.size() == 3) return 3;
    std::string_view rest = p.substr(4);
    auto it = std::find_if(rest.begin(), rest.end(), sep);
    if (it == rest.end()) return p.size();
    return 4 + static_cast<size_t>(it - rest.begin());
  }
  // Two leading separators that are not a device prefix start a UNC name; a single leading
  // separator has no volume.
  if (p.size() >= 2 && sep(p[1])) return UncLen(p, 2);
  return 0;
}

std::string Replace(std::string_view p, char from, char to) {
  std::string out(p);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// The lexical clean of the part after the volume, with sep as the separator written and
// isSep deciding what counts as one.
// *changed tells whether the result stopped being a prefix of path while it was built.
template <typename IsSep>
std::string CleanRest(std::string_view path, char sep, IsSep isSep, bool* changed = nullptr) {
  size_t n = path.size();
  // Requires a non-empty path; CleanPath and CleanSlash both return earlier on empty input.
  bool rooted = isSep(path[0]);
  std::string out;
  bool diverged = false;
  // Once a written byte differs from the input byte at the same index, or the output outgrows the
  // input, the result is no longer a prefix. For "a//b" that happens when 'b' is written where the
  // input has its second '/'.
  auto put = [&](char c) {
    if (out.size() >= n || path[out.size()] != c) diverged = true;
    out += c;
  };
  // r reads the input, and dotdot marks how much of out no later ".." may remove: the root
  // separator, or leading ".." elements already written.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    put(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator, dropping it too.
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w])) --w;
        // For out "a/b" with dotdot 0, w walks from 2 back to 1 and the result is "a". For "a"
        // alone, w stays at 0 and out becomes empty. For rooted "/a", the result stops at "/".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) put(sep);
        put('.');
        put('.');
        dotdot = out.size();
      }
    } else {
      // A separator goes before each element, except the first element of a relative path or the
      // one right after the root.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) put(sep);
      for (; r < n && !isSep(path[r]); ++r) put(path[r]);
    }
  }
  // When everything cancels, as in "a/..", the result is ".".
  if (out.empty()) put('.');
  if (changed) *changed = diverged;
  return out;
}

// Keeps a relative result from turning into a drive path ("a/../c:" must not become "c:") or
// a root local device path ("\a\..\??\c:" must not become "\??\c:").
void PostCleanWindows(std::string& out) {
  // Only the first element is checked, because a colon before the first separator would read as a
  // volume. So "c:\a" becomes ".\c:\a".
  for (char c : out) {
    if (IsSeparator(c, PathStyle::kWindows)) break;
    if (c == ':') {
      out.insert(0, ".\\");
      return;
    }
  }
  if (out.size() >= 3 && out[0] == '\\' && out[1] == '?' && out[2] == '?') out.insert(0, "\\.");
}

std::string JoinWindows(std::string_view a, std::string_view b) {
  std::string out;
  // Elements are glued as written and cleaned once at the end. An empty second element can leave a
  // trailing '\' that CleanPath removes, so "a" + "" gives "a".
  for (std::string_view e : {a, b}) {
    if (!out.empty()) {
      char last = out.back();
      if (IsSeparator(last, PathStyle::kWindows)) {
        // Leading separators of the next element would make a UNC path out of plain parts.
        while (!e.empty() && IsSeparator(e[0], PathStyle::kWindows)) e.remove_prefix(1);
        if (out.size() == 1 && e.starts_with("??") &&
            (e.size() == 2 || IsSeparator(e[2], PathStyle::kWindows)))
          out += ".\\";
      } else if (last != ':') {
        // "C:" + "f" stays drive-relative: "C:f".
        out += '\\';
      }
    }
    out += e;
  }
  // Two empty elements give "" rather than ".".
  if (out.empty()) return "";
  return CleanPath(out, PathStyle::kWindows);
}

}  // namespace

char Separator(PathStyle style) { return Win(style) ? '\\' : '/'; }

// '/' separates in both styles; '\' separates only in Windows style.
bool IsSeparator(char c, PathStyle style) { return c == '/' || (Win(style) && c == '\\'); }

std::string ToSlash(std::string_view p, PathStyle style) {
  return Win(style) ? Replace(p, '\\', '/') : std::string(p);
}

std::string FromSlash(std::string_view p, PathStyle style) {
  return Win(style) ? Replace(p, '/', '\\') : std::string(p);
}

std::string VolumeName(std::string_view p, PathStyle style) {
  return FromSlash(p.substr(0, VolumeLen(p, style)), style);
}

std::string CleanPath(std::string_view p, PathStyle style) {
  size_t volLen = VolumeLen(p, style);
  std::string_view rest = p.substr(volLen);
  if (rest.empty()) {
    // With nothing after the volume, a UNC volume is returned unchanged and anything else gets "."
    // appended. So "c:" becomes "c:." and "" becomes ".".
    if (volLen > 1 && IsSeparator(p[0], style) && IsSeparator(p[1], style))
      return FromSlash(p, style);  // a bare UNC volume
    return std::string(p) + ".";
  }
  bool changed = false;
  std::string out =
      CleanRest(rest, Separator(style), [style](char c) { return IsSeparator(c, style); }, &changed);
  // Input left as written is never rewritten.
  if (Win(style) && volLen == 0 && changed) PostCleanWindows(out);
  return FromSlash(std::string(p.substr(0, volLen)) + out, style);
}

std::string JoinPath(std::string_view a, std::string_view b, PathStyle style) {
  if (Win(style)) return JoinWindows(a, b);
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b, style);
  if (b.empty()) return CleanPath(a, style);
  // A single '/' is inserted and CleanPath collapses any doubles, so "/" + "/a" gives "//a" and
  // then "/a".
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined, style);
}

bool RelPath(std::string_view basepath, std::string_view targpath, std::string* out,
             PathStyle style) {
  const char sep = Separator(style);
  std::string baseVol = VolumeName(basepath, style);
  std::string targVol = VolumeName(targpath, style);
  std::string baseClean = CleanPath(basepath, style);
  std::string targClean = CleanPath(targpath, style);
  // Paths equal after cleaning (case-folded on Windows) give ".".
  if (SameWord(targClean, baseClean, style)) {
    *out = ".";
    return true;
  }
  std::string_view base = std::string_view(baseClean).substr(baseVol.size());
  std::string_view targ = std::string_view(targClean).substr(targVol.size());
  std::string rootOnly(1, sep);
  // A base of "." counts as empty, so every target element is kept: "." to "a/b" gives "a/b".
  if (base == ".") {
    base = "";
  } else if (base.empty() && VolumeLen(baseVol, style) > 2) {
    base = rootOnly;  // a "\\host\share" base counts as rooted
  }
  bool baseSlashed = !base.empty() && base[0] == sep;
  bool targSlashed = !targ.empty() && targ[0] == sep;
  // A rooted and an unrooted path, or paths on different volumes, have no relative path; base "/a"
  // to target "a" fails.
  if (baseSlashed != targSlashed || !SameWord(baseVol, targVol, style)) return false;
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Both paths are walked element by element while their elements match, leaving b0 and t0 at the
  // first elements that differ. For base "a/b/c" and target "a/c/d", "a" matches and "b" vs "c"
  // stops with b0 = t0 = 2.
  while (true) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    if (!SameWord(targ.substr(t0, ti - t0), base.substr(b0, bi - b0), style)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 == bl && t0 == tl) break;
  }
  // A base element ".." left over cannot be climbed out of, so base ".." to target "a" fails.
  if (base.substr(b0, bi - b0) == "..") return false;
  std::string result;
  if (b0 != bl) {
    // Base elements left: go up before going down.
    auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), sep);
    result = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) {
      result += sep;
      result += "..";
    }
    if (t0 != tl) {
      result += sep;
      result += targ.substr(t0);
    }
  } else {
    result = std::string(targ.substr(t0));
  }
  *out = result;
  return true;
}

bool IsAbsPath(std::string_view p, PathStyle style) {
  if (!Win(style)) return !p.empty() && p[0] == '/';
  size_t l = VolumeLen(p, style);
  if (l == 0) return false;
  // A path with a volume that starts with two separators is absolute as it stands. Otherwise a
  // separator must follow the volume, so "c:\a" is absolute but "c:a" and "\a" are not.
  if (IsSeparator(p[0], style) && IsSeparator(p[1], style)) return true;
  return p.size() > l && IsSeparator(p[l], style);
}

std::string AbsPath(std::string_view p, std::string_view cwd, PathStyle style) {
  if (IsAbsPath(p, style)) return CleanPath(p, style);
  if (Win(style)) {
    size_t l = VolumeLen(p, style);
    std::string cwdVol = VolumeName(cwd, style);
    // "\x" is rooted on the current drive, so cwd's volume goes in front: "\x" with cwd "D:\w"
    // gives "D:\x".
    if (l == 0 && !p.empty() && IsSeparator(p[0], style)) return CleanPath(cwdVol + std::string(p), style);
    // A drive-relative path on another drive is taken from that drive's root: "E:x" with cwd
    // "C:\w" gives "E:\x". On cwd's own drive, the rest is joined to cwd.
    if (l == 2 && !EqualFold(p.substr(0, 2), cwdVol))
      return CleanPath(std::string(p.substr(0, 2)) + "\\" + std::string(p.substr(2)), style);
    if (l == 2) return JoinPath(cwd, p.substr(2), style);
  }
  return JoinPath(cwd, p, style);
}

std::string DirPath(std::string_view p, PathStyle style) {
  std::string vol = VolumeName(p, style);
  size_t i = p.size();
  while (i > vol.size() && !IsSeparator(p[i - 1], style)) --i;
  std::string dir = CleanPath(p.substr(vol.size(), i - vol.size()), style);
  // A UNC volume with nothing after it is returned alone rather than with "." appended.
  if (dir == "." && vol.size() > 2) return vol;  // a UNC volume
  return vol + dir;
}

std::string BasePath(std::string_view p, PathStyle style) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(p.back(), style)) p.remove_suffix(1);
  p.remove_prefix(VolumeLen(p, style));
  size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1], style)) --i;
  p.remove_prefix(i);
  if (p.empty()) return std::string(1, Separator(style));
  return std::string(p);
}

std::string ExtPath(std::string_view p, PathStyle style) {
  // The scan runs back from the end and stops at the first separator, so a dot in a directory name
  // does not count: "a.dir/b" gives "".
  for (size_t i = p.size(); i > 0 && !IsSeparator(p[i - 1], style); --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::string CleanSlash(std::string_view p) {
  if (p.empty()) return ".";
  // Only '/' separates here, and there is no volume handling or Windows post-clean.
  return CleanRest(p, '/', [](char c) { return c == '/'; });
}

std::string JoinSlash(std::string_view a, std::string_view b) {
  return JoinPath(a, b, PathStyle::kPosix);
}

std::string BaseSlash(std::string_view p) { return BasePath(p, PathStyle::kPosix); }

std::string DirSlash(std::string_view p) {
  // Everything through the last '/' is kept and cleaned, so "/foo" gives "/". With no slash, the
  // empty view cleans to ".".
  size_t i = p.rfind('/');
  return CleanSlash(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

}  // namespace brindlecove::base
