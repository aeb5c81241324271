/*
 * Maps paths between a local folder and a remote tree and decides which entries belong under one
 * top-level remote segment. Paths are cleaned without percent-decoding, turned into relative
 * forms, and joined to the local root with checks that each result stays strictly below it and,
 * for Windows style, that every name is usable. The collision checks push remote entries and local
 * files through that same local mapping and return a failed status at the first pair that differs
 * only by casing or identity key. The root-segment functions first infer a segment from listing
 * counts and decide whether to enforce it, then use it to filter remote entries, local relative
 * paths and stored file states, with cleanupStaleTolmerRootStates deleting stale states through
 * the engine's store.
 */
#include "internal/sync/path_rules.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "internal/base/text.hpp"
#include "internal/pathidentity/path.hpp"
#include "internal/sync/path.hpp"

namespace brindlecove::sync {

namespace {

// Paths reaching these rules are canonical already or built from local names, so they are
// cleaned again without percent-decoding (decoding twice would turn "%2541" into "A").
std::string canon(std::string_view p) { return canonicalLocalRemotePath(p); }

// A blank root cleans to "", which is treated as "/", so callers always get an absolute root.
std::string canonRoot(std::string_view root) {
  std::string r = canon(root);
  return r.empty() ? std::string("/") : r;
}

// "", " " and "/" all count as the slash root, because canonRoot maps a blank root to "/".
bool isSlashRoot(std::string_view remoteRoot) { return canonRoot(remoteRoot) == "/"; }

// Every segment match in the root-segment rules goes through this, so comparisons ignore case as
// base::ToLower defines it.
bool equalFold(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// Only backslashes are converted; unlike canon it neither trims nor roots, so relative text stays
// relative for remotePathSegments.
std::string slashForm(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Rel from root to path that stays strictly below root.
std::optional<std::string> relBelow(std::string_view root, std::string_view path,
                                    base::PathStyle style, bool refuseAbs) {
  // Both sides are cleaned in the given style before RelPath, and any RelPath failure gives
  // nullopt.
  std::string rel;
  if (!base::RelPath(base::CleanPath(root, style), base::CleanPath(path, style), &rel, style)) {
    return std::nullopt;
  }
  // "." means the path is the root itself and ".." its parent; neither lies strictly below.
  if (rel == "." || rel == "..") return std::nullopt;
  // Only remotePathForLocalPath and localPathForRemote refuse an empty or absolute rel;
  // stateLocalRelPath passes false.
  if (refuseAbs && (rel.empty() || base::IsAbsPath(rel, style))) return std::nullopt;
  // Catches upward results such as "../a" or, in Windows style, "..\a"; a name like "..a" passes
  // because its third character is no separator.
  if (rel.size() > 2 && rel[0] == '.' && rel[1] == '.' && base::IsSeparator(rel[2], style)) {
    return std::nullopt;
  }
  return rel;
}

bool isDeviceName(std::string_view name) {
  // The stem is the text before the first dot, or the whole name when there is none, with trailing
  // spaces then removed, so "con .txt" becomes "CON" and matches.
  std::string_view stem = name.substr(0, std::min(name.find('.'), name.size()));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper = base::ToUpperASCII(stem);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL",
                                                             "CONIN$", "CONOUT$"};
  for (auto d : kPlain) {
    if (upper == d) return true;
  }
  // COM or LPT followed by exactly one ASCII digit matches, e.g. "lpt9.log" gives "LPT9"; "COM10"
  // leaves rest "10" and does not match.
  if (upper.size() >= 4 && (base::HasPrefix(upper, "COM") || base::HasPrefix(upper, "LPT"))) {
    std::string_view rest = std::string_view(upper).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // Superscript one, two and three count as digits for device names.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

// The segments of a path with the root segment test applied to its first one.
bool firstSegmentIs(const std::vector<std::string>& segs, std::string_view seg) {
  return !segs.empty() && equalFold(segs[0], seg);
}

// SegmentCounts is searched linearly, so keys keep first-seen order; n is added to an existing key
// or appended as a new pair.
void addCount(SegmentCounts& counts, const std::string& key, std::int64_t n) {
  for (auto& [k, c] : counts) {
    if (k == key) {
      c += n;
      return;
    }
  }
  counts.emplace_back(key, n);
}

// Top-level folders do not count for the inference.
bool countsForInference(const RemoteEntry& e, const std::vector<std::string>& segs) {
  // A top-level file counts and a top-level folder does not; an entry with no segments never
  // counts.
  return !segs.empty() && !(e.IsDir && segs.size() == 1);
}

}  // namespace

// A blank or "." rel returns the root itself; otherwise canon collapses doubled slashes and dots
// in the joined text, e.g. root "/Docs" with rel "a\b" gives "/Docs/a/b".
std::string buildRemotePath(std::string_view remoteRoot, std::string_view rel) {
  std::string root = canonRoot(remoteRoot);
  if (rel.empty() || rel == ".") return root;
  return canon(root + "/" + slashForm(rel));
}

// Returns the folder without its leading slash, minus its first element when that matches the
// first non-blank entry of segments, ignoring case. For example "/Tolmer/a/b" with {"tolmer"}
// gives "a/b", and "/Tolmer" gives "". The root or a blank folder gives "".
std::string remoteAPICurrentDir(std::string_view folder, const std::vector<std::string>& segments) {
  std::string c = canon(folder);
  if (c.empty() || c == "/") return "";
  std::string f = c.substr(1);
  std::string seg;
  for (const auto& s : segments) {
    std::string_view t = base::TrimSpace(s);
    if (!t.empty()) {
      seg = std::string(t);
      break;
    }
  }
  if (seg.empty()) return f;
  // With no slash, substr up to npos keeps the whole folder as its first element.
  auto slash = f.find('/');
  std::string_view first = std::string_view(f).substr(0, slash);
  if (!equalFold(first, seg)) return f;
  return slash == std::string::npos ? std::string() : f.substr(slash + 1);
}

// "" stands both for the root itself and for paths outside it, so callers that skip an empty rel
// skip both. Comparing against root plus "/" keeps "/Docs2/x" out of root "/Docs"; with root "/"
// every path is inside, e.g. "/a/b" gives "a/b".
std::string remoteRelPath(std::string_view path, std::string_view remoteRoot) {
  std::string p = canon(path);
  std::string r = canonRoot(remoteRoot);
  if (r == "/") return p.empty() ? std::string() : p.substr(1);
  if (p == r) return "";
  if (!base::HasPrefix(p, r + "/")) return "";
  return p.substr(r.size() + 1);
}

// Rejects bytes below 0x20, the reserved characters, a trailing dot or space, and device names;
// bytes from 0x80 up pass unchecked.
bool isSafeWindowsName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case '<': case '>': case ':': case '"': case '|': case '?': case '*': case '\\':
        return false;
      default:
        break;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !isDeviceName(name);
}

std::string localPathForRemote(std::string_view localRoot, std::string_view rel,
                               base::PathStyle style) {
  if (rel.empty()) return "";
  // The rel is cleaned as slash text first; a result that is the root, leads upward or is absolute
  // gives "", the failure value every caller tests for.
  std::string cleaned = base::CleanSlash(rel);
  if (cleaned == "." || cleaned == "/" || cleaned == ".." || base::HasPrefix(cleaned, "../") ||
      base::HasPrefix(cleaned, "/")) {
    return "";
  }
  if (style == base::PathStyle::kWindows) {
    // Each segment is checked only for Windows style; other styles accept any name that survives
    // the cleaning.
    for (const auto& part : base::Split(cleaned, "/")) {
      if (!isSafeWindowsName(part)) return "";
    }
  }
  std::string native = base::FromSlash(cleaned, style);
  // After native conversion, a path that is absolute or carries a volume name is refused before
  // joining.
  if (base::IsAbsPath(native, style) || !base::VolumeName(native, style).empty()) return "";
  std::string root = base::CleanPath(localRoot, style);
  std::string joined = base::JoinPath(root, native, style);
  // This final check also rejects a join that lands on the root itself.
  if (!relBelow(root, joined, style, true)) return "";
  return joined;
}

std::optional<std::string> remotePathForLocalPath(std::string_view localRoot,
                                                  std::string_view remoteRoot,
                                                  std::string_view localPath,
                                                  base::PathStyle style) {
  // Blank roots or paths give nullopt before any relative computation.
  if (base::TrimSpace(localRoot).empty() || base::TrimSpace(localPath).empty()) return std::nullopt;
  auto rel = relBelow(localRoot, localPath, style, true);
  if (!rel) return std::nullopt;
  // ToSlash turns the style's separators into "/" so buildRemotePath receives remote-style text.
  return buildRemotePath(remoteRoot, base::ToSlash(*rel, style));
}

std::optional<std::string> stateLocalRelPath(std::string_view localRoot,
                                             std::string_view localPath, base::PathStyle style) {
  // An empty or absolute rel is allowed here (refuseAbs false); ".", ".." and upward results still
  // give nullopt.
  auto rel = relBelow(localRoot, localPath, style, false);
  if (!rel) return std::nullopt;
  return base::ToSlash(*rel, style);
}

std::vector<std::string> remotePathSegments(std::string_view path) {
  std::vector<std::string> out;
  // Outer slashes are trimmed and each part is space-trimmed with blanks dropped, so "/ a //b/"
  // gives {"a","b"}; only a lone "." yields nothing.
  std::string_view s = base::Trim(path, "/");
  if (s.empty() || s == ".") return out;
  for (const auto& part : base::Split(s, "/")) {
    std::string_view t = base::TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

base::Status validateRemoteLocalPathCollisions(std::string_view localRoot,
                                               std::string_view remoteRoot,
                                               const std::vector<RemoteEntry>& entries,
                                               base::PathStyle style) {
  // byKey is keyed by pathidentity::Key and byLower by the lowercased cleaned local path, each
  // holding the first remote path that claimed it. The same remote path listed twice passes; a
  // different one on the same key fails at once.
  std::unordered_map<std::string, std::string> byKey;
  std::unordered_map<std::string, std::string> byLower;
  for (const auto& e : entries) {
    std::string path = canon(e.Path);
    std::string rel = remoteRelPath(path, remoteRoot);
    // Entries at or outside the remote root, and those with no valid local mapping, take no part
    // in the check.
    if (rel.empty()) continue;
    std::string local = localPathForRemote(localRoot, rel, style);
    if (local.empty()) continue;
    auto [k, newKey] = byKey.try_emplace(pathidentity::Key(local, style), path);
    if (!newKey && k->second != path) {
      return base::Fail(base::Errorf(
          "cloud paths %q and %q map to the same local path on this filesystem", k->second, path));
    }
    auto [l, newLower] = byLower.try_emplace(base::ToLower(base::CleanPath(local, style)), path);
    if (!newLower && l->second != path) {
      return base::Fail(base::Errorf(
          "cloud paths %q and %q differ only by local path casing; sync is blocked to prevent "
          "corruption on case-insensitive volumes",
          l->second, path));
    }
  }
  return base::Ok();
}

base::Status validateLocalPathCollisions(const std::vector<LocalFile>& files,
                                         const std::vector<LocalDir>& dirs,
                                         base::PathStyle style) {
  std::unordered_map<std::string, std::string> byLower;
  // The first cleaned spelling of each lowercase key is stored; a repeat of that exact spelling
  // passes and any other spelling fails. Files are checked before dirs, so a file and a folder can
  // collide.
  auto check = [&](const std::string& p) -> base::Status {
    std::string cleaned = base::CleanPath(p, style);
    auto [it, added] = byLower.try_emplace(base::ToLower(cleaned), cleaned);
    if (!added && it->second != cleaned) {
      return base::Fail(base::Errorf(
          "local paths %q and %q differ only by casing; sync is blocked to keep the tolmer "
          "portable across case-insensitive filesystems",
          it->second, cleaned));
    }
    return base::Ok();
  };
  for (const auto& f : files) {
    if (auto st = check(f.LocalPath); !st) return st;
  }
  for (const auto& d : dirs) {
    if (auto st = check(d.LocalPath); !st) return st;
  }
  return base::Ok();
}

base::Status validateLocalCloudPathCollisions(std::string_view localRoot,
                                              std::string_view remoteRoot,
                                              const std::vector<LocalFile>& files,
                                              const std::vector<LocalDir>& dirs,
                                              const std::vector<RemoteEntry>& entries,
                                              base::PathStyle style) {
  std::unordered_map<std::string, std::string> localByKey;
  for (const auto& f : files) {
    // try_emplace keeps the first spelling per identity key, files ahead of dirs.
    localByKey.try_emplace(pathidentity::Key(f.LocalPath, style), base::CleanPath(f.LocalPath, style));
  }
  for (const auto& d : dirs) {
    localByKey.try_emplace(pathidentity::Key(d.LocalPath, style), base::CleanPath(d.LocalPath, style));
  }
  // With no local items there is nothing to collide with, so the remote listing is not walked.
  if (localByKey.empty()) return base::Ok();
  for (const auto& e : entries) {
    std::string rel = remoteRelPath(e.Path, remoteRoot);
    if (rel.empty() || localPathForRemote(localRoot, rel, style).empty()) continue;
    // The entry's own path and every folder above it: a case-only difference in a parent
    // folder lands the download in the local folder of the other spelling.
    std::string prefix;
    // For rel "A/b/c.txt" this checks "A", "A/b" and "A/b/c.txt", each mapped locally and looked
    // up by identity key; a hit whose stored spelling differs fails.
    for (const auto& part : base::Split(base::CleanSlash(rel), "/")) {
      prefix = prefix.empty() ? part : prefix + "/" + part;
      std::string local = localPathForRemote(localRoot, prefix, style);
      auto it = localByKey.find(pathidentity::Key(local, style));
      if (it != localByKey.end() && it->second != local) {
        return base::Fail(base::Errorf(
            "local path %q and cloud path %q differ only by casing; sync is blocked to prevent "
            "corruption on case-insensitive volumes",
            it->second, canon(e.Path)));
      }
    }
  }
  return base::Ok();
}

// Gives the first segment as spelled by the first counting entry whose lowered first segment
// equals key, or the lowercase key itself if none does.
std::string originalSegmentForKey(const std::vector<RemoteEntry>& entries, std::string_view key) {
  for (const auto& e : entries) {
    auto segs = remotePathSegments(canon(e.Path));
    if (!countsForInference(e, segs)) continue;
    if (base::ToLower(segs[0]) == key) return segs[0];
  }
  return std::string(key);
}

// best is the first key with the highest positive count, ties keeping the earlier one. Without
// requireDominance it wins outright; otherwise it needs more than half the total or at least twice
// the runner-up.
std::optional<std::string> dominantSegmentKey(const SegmentCounts& counts, bool requireDominance) {
  const std::pair<std::string, std::int64_t>* best = nullptr;
  std::int64_t total = 0;
  for (const auto& kc : counts) {
    total += kc.second;
    if (kc.second > 0 && (!best || kc.second > best->second)) best = &kc;
  }
  if (!best) return std::nullopt;
  if (!requireDominance) return best->first;
  std::int64_t second = 0;
  for (const auto& kc : counts) {
    if (&kc != best) second = std::max(second, kc.second);
  }
  // Total/2 uses integer division: counts {a:4,b:2,c:1} give 4 > 3, so "a"; counts {a:3,b:2,c:2}
  // give 3 > 3 false and 3 >= 4 false, so nullopt.
  if (best->second > total / 2 || best->second >= 2 * second) return best->first;
  return std::nullopt;
}

std::string inferRemoteUploadRootSegment(const std::vector<RemoteEntry>& entries,
                                         std::string_view remoteRoot) {
  // A non-root remote root settles the segment directly, e.g. "/Tolmer/x" gives "Tolmer". At the
  // slash root, lowered first segments of counting entries are tallied, plus separately those
  // repeated as the second segment. A single key wins, repeated keys come next by highest count,
  // and otherwise dominance is required; "" means none.
  auto rootSegs = remotePathSegments(canonRoot(remoteRoot));
  if (!rootSegs.empty()) return rootSegs[0];
  SegmentCounts counts;
  SegmentCounts repeated;
  for (const auto& e : entries) {
    auto segs = remotePathSegments(canon(e.Path));
    if (!countsForInference(e, segs)) continue;
    std::string key = base::ToLower(segs[0]);
    addCount(counts, key, 1);
    if (segs.size() >= 2 && equalFold(segs[0], segs[1])) addCount(repeated, key, 1);
  }
  if (counts.empty()) return "";
  std::optional<std::string> key;
  if (counts.size() == 1) {
    key = counts[0].first;
  } else if (!repeated.empty()) {
    key = dominantSegmentKey(repeated, false);
  } else {
    key = dominantSegmentKey(counts, true);
  }
  if (!key) return "";
  return originalSegmentForKey(entries, *key);
}

bool shouldEnforceRemoteUploadRootSegment(const std::vector<RemoteEntry>& entries,
                                          std::string_view remoteRoot,
                                          std::string_view rootSegment) {
  // Unlike inference, every entry with segments counts here, top-level folders included.
  std::string seg(base::TrimSpace(rootSegment));
  if (seg.empty() || !isSlashRoot(remoteRoot)) return false;
  std::int64_t total = 0, under = 0;
  bool repeated = false;
  SegmentCounts perSegment;
  for (const auto& e : entries) {
    auto segs = remotePathSegments(canon(e.Path));
    if (segs.empty()) continue;
    ++total;
    if (equalFold(segs[0], seg)) {
      ++under;
      if (segs.size() >= 2 && equalFold(segs[1], segs[0])) repeated = true;
    }
    addCount(perSegment, base::ToLower(segs[0]), 1);
  }
  std::int64_t runnerUp = 0;
  std::string segKey = base::ToLower(seg);
  for (const auto& [k, c] : perSegment) {
    if (k != segKey) runnerUp = std::max(runnerUp, c);
  }
  // One entry shaped like "/Tolmer/tolmer/..." forces enforcement. Otherwise at least two entries
  // must start with the segment, e.g. 3 of 5 with runner-up 2 gives 3 > 2, so true.
  if (repeated) return true;
  if (under < 2) return false;
  return under > total / 2 || under >= 2 * runnerUp;
}

bool hasRepeatedTolmerRootSegments(const std::vector<std::string>& segments,
                                   std::string_view rootSegment) {
  std::string_view seg = base::TrimSpace(rootSegment);
  // Both of the first two segments must equal the trimmed segment, ignoring case; a blank segment
  // never matches.
  return !seg.empty() && segments.size() >= 2 && equalFold(segments[0], seg) &&
         equalFold(segments[1], seg);
}

bool isRepeatedTolmerRootRemotePath(std::string_view path, std::string_view rootSegment) {
  return hasRepeatedTolmerRootSegments(remotePathSegments(canon(path)), rootSegment);
}

bool isRepeatedTolmerRootRelPath(std::string_view rel, std::string_view rootSegment) {
  // The rel is only slash-converted, not rooted, so relative text splits the same way as a remote
  // path.
  return hasRepeatedTolmerRootSegments(remotePathSegments(slashForm(rel)), rootSegment);
}

bool remotePathStartsWithRootSegment(std::string_view path, std::string_view rootSegment) {
  return firstSegmentIs(remotePathSegments(canon(path)), base::TrimSpace(rootSegment));
}

std::vector<RemoteEntry> filterTolmerRootRemoteEntries(const std::vector<RemoteEntry>& entries,
                                                       std::string_view remoteRoot,
                                                       std::string_view rootSegment,
                                                       bool enforce) {
  // A blank segment keeps every entry.
  if (base::TrimSpace(rootSegment).empty()) return entries;
  // Repeated-root entries are always dropped once a segment is given; entries outside the segment
  // are dropped only under enforcement at the slash root.
  bool enforceHere = enforce && isSlashRoot(remoteRoot);
  std::vector<RemoteEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (isRepeatedTolmerRootRemotePath(e.Path, rootSegment)) continue;
    if (enforceHere && !remotePathStartsWithRootSegment(e.Path, rootSegment)) continue;
    out.push_back(e);
  }
  return out;
}

bool shouldSkipLocalRelForTolmerRoot(std::string_view rel, std::string_view remoteRoot,
                                     std::string_view rootSegment, bool enforce) {
  std::string_view seg = base::TrimSpace(rootSegment);
  if (seg.empty()) return false;
  if (isRepeatedTolmerRootRelPath(rel, seg)) return true;
  if (!enforce) return false;
  if (!isSlashRoot(remoteRoot)) return false;
  auto segs = remotePathSegments(slashForm(rel));
  // An empty rel has no segments and is never skipped here.
  return !segs.empty() && !equalFold(segs[0], seg);
}

bool shouldSkipLocalDirRelForTolmerRoot(std::string_view rel, std::string_view remoteRoot,
                                        std::string_view rootSegment, bool enforce) {
  // At the slash root the top-level folder named like the segment is also skipped, even without
  // enforcement.
  if (shouldSkipLocalRelForTolmerRoot(rel, remoteRoot, rootSegment, enforce)) return true;
  std::string_view seg = base::TrimSpace(rootSegment);
  if (seg.empty() || !isSlashRoot(remoteRoot)) return false;
  auto segs = remotePathSegments(slashForm(rel));
  return segs.size() == 1 && equalFold(segs[0], seg);
}

bool isStaleTolmerRootFileState(std::string_view localRoot, std::string_view remoteRoot,
                                std::string_view rootSegment, bool enforce,
                                const state::FileState& st, base::PathStyle style) {
  // A blank segment leaves every state alone.
  if (base::TrimSpace(rootSegment).empty()) return false;
  if (isRepeatedTolmerRootRemotePath(st.RemotePath, rootSegment)) return true;
  if (enforce && isSlashRoot(remoteRoot) && !base::TrimSpace(st.RemotePath).empty() &&
      !remotePathStartsWithRootSegment(st.RemotePath, rootSegment)) {
    return true;
  }
  // A local path that yields no relative path under the local root is not stale by this last test.
  if (auto rel = stateLocalRelPath(localRoot, st.LocalPath, style)) {
    return shouldSkipLocalRelForTolmerRoot(*rel, remoteRoot, rootSegment, enforce);
  }
  return false;
}

StaleCleanup cleanupStaleTolmerRootStates(Engine& e, const base::Context& ctx,
                                          std::string_view localRoot, std::string_view remoteRoot,
                                          std::string_view rootSegment, bool enforce,
                                          std::vector<state::FileState> states,
                                          base::PathStyle style) {
  StaleCleanup out;
  // A blank segment or no states returns the input unchanged with nothing removed.
  if (base::TrimSpace(rootSegment).empty() || states.empty()) {
    out.States = std::move(states);
    return out;
  }
  for (auto& st : states) {
    if (!isStaleTolmerRootFileState(localRoot, remoteRoot, rootSegment, enforce, st, style)) {
      out.States.push_back(std::move(st));
      continue;
    }
    // Stale states are deleted from the store and counted. On the first failed delete, States is
    // cleared and Err set, so callers never get a partial list, while deletions already done
    // remain.
    if (auto del = e.Store->DeleteFileState(ctx, st.LocalPath); !del) {
      out.States.clear();
      out.Err = del;
      return out;
    }
    ++out.Removed;
  }
  return out;
}

}  // namespace brindlecove::sync
