/*
 * Builds conflict-copy names from a file name and a time, and decides whether a local file already
 * holds a cloud file's content. sameContent is the cheap check on size, hashes and times.
 * verifyRemoteContentMatch falls back to a SHA-256 of the file when shouldVerifyLocalHash allows
 * it. On a digest match it also sets the file's time to the cloud time, and returns the record
 * with that time and its fingerprint.
 */
#include "internal/sync/conflict.hpp"

#include "internal/base/text.hpp"
#include "internal/platform/crypto.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/fingerprint.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::sync {

namespace {

constexpr std::int64_t kTimeToleranceSeconds = 2;

// The extension runs from the last "." after the last separator; the stem is the rest.
std::pair<std::string_view, std::string_view> splitExt(std::string_view name) {
  // Examples: "a/b.tar.gz" gives "a/b.tar" and ".gz"; "v1.2/readme" has its dot before the
  // separator, so it has no extension; ".bashrc" gives an empty stem.
  auto dot = name.rfind('.');
  auto sep = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) {
    return {name, std::string_view()};
  }
  return {name.substr(0, dot), name.substr(dot)};
}

bool timesClose(std::int64_t a, std::int64_t b) {
  // A time of 0 or less is unknown and matches anything; 100 and 102 are close, while 100 and 103
  // are not.
  if (a <= 0 || b <= 0) return true;
  std::int64_t d = a > b ? a - b : b - a;
  return d <= kTimeToleranceSeconds;
}

}  // namespace

std::string ConflictNameInZone(std::string_view name, std::int64_t unixSec, int offsetSeconds) {
  auto [stem, ext] = splitExt(name);
  base::CivilTime c = base::ToCivil(unixSec, offsetSeconds);
  // ConflictNameInZone("report.pdf", 0, 3600) gives "report (conflict 19700101-010000).pdf".
  return base::Sprintf("%s (conflict %04d%02d%02d-%02d%02d%02d)%s", stem, c.year, c.month, c.day,
                       c.hour, c.minute, c.second, ext);
}

std::string ConflictName(std::string_view name, std::chrono::system_clock::time_point t) {
  // Floor keeps a fractional time in the second it began, also before 1970.
  std::int64_t sec = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return ConflictNameInZone(name, sec, base::LocalOffsetSeconds(sec));
}

std::string uploadResultStatus(const upload::Result& r) {
  return (r.Duplicate || r.UploadSkipped) ? "clean" : "conflict";
}

bool sameContent(const LocalFile& local, const RemoteEntry& remote) {
  if (local.Size != remote.Size) return false;
  // Two known hashes are compared exactly here, while verifyRemoteContentMatch compares the digest
  // ignoring case and spaces.
  if (!local.Hash.empty() && !remote.Hash.empty()) return local.Hash == remote.Hash;
  // A readable file with a known cloud hash is compared by digest: equal size and time are not
  // proof of equal content, and a false match would keep (or drop) the wrong content.
  if (!base::TrimSpace(remote.Hash).empty() && !local.CloudPlaceholder) return false;
  // Reached only for a placeholder or when the cloud hash is blank.
  return timesClose(local.MTimeUnix, remote.MTimeUnix);
}

bool shouldVerifyLocalHash(const LocalFile& local, const RemoteEntry& remote) {
  return !local.CloudPlaceholder && !local.LocalPath.empty() && local.Size == remote.Size &&
         !base::TrimSpace(remote.Hash).empty();
}

base::Result<ContentMatch> verifyRemoteContentMatch(const LocalFile& local,
                                                    const RemoteEntry& remote,
                                                    const base::Context& ctx) {
  // Starts as an unchanged copy of the local record that is not equal.
  ContentMatch out{local, false};
  if (sameContent(local, remote)) {
    out.Equal = true;
    return out;
  }
  if (!shouldVerifyLocalHash(local, remote)) return out;
  auto digest = hashLocalFile(local.LocalPath, ctx);
  if (!digest) return base::Fail(base::Errorf("hash local file %s: %w", local.LocalPath, digest.error()));
  // The digest is kept on the result even when it does not match.
  out.Local.Hash = *digest;
  if (!base::EqualFoldASCII(*digest, base::TrimSpace(remote.Hash))) return out;
  // The file time is changed on disk before the record; if that fails, the whole check fails even
  // though the content matched.
  if (remote.MTimeUnix > 0 && remote.MTimeUnix != local.MTimeUnix) {
    if (auto st = setLocalFileMTime(local.LocalPath, remote.MTimeUnix); !st) {
      return base::Fail(base::Errorf("align local file mtime %s: %w", local.LocalPath, st.error()));
    }
    out.Local.MTimeUnix = remote.MTimeUnix;
    out.Local.Fingerprint = Fingerprint(local.Size, remote.MTimeUnix);
  }
  out.Equal = true;
  return out;
}

base::Result<std::string> hashLocalFile(const std::string& path, const base::Context& ctx) {
  return platform::Sha256FileHex(path, ctx);
}

base::Status setLocalFileMTime(const std::string& path, std::int64_t unixSec) {
  if (unixSec <= 0) return base::Ok();
  return platform::SetFileTimes(path, unixSec);
}

LocalFile localWithRemoteMetadata(const LocalFile& local, const RemoteEntry& remote) {
  LocalFile out = local;
  out.Size = remote.Size;
  out.MTimeUnix = remote.MTimeUnix;
  out.Hash = remote.Hash;
  // The fingerprint is rebuilt from the cloud size and time, so it agrees with the copied fields.
  out.Fingerprint = Fingerprint(remote.Size, remote.MTimeUnix);
  out.CloudPlaceholder = false;
  return out;
}

}  // namespace brindlecove::sync
