/*
 * Downloads a cloud file over its local path within a sync pass. It first checks that the target
 * still matches the scan, then records the file as syncing, runs the downloader, sets the cloud
 * modification time and records the file clean. A failed download leaves an error status, unless
 * the cloud file is gone, in which case the local state is removed.
 */
#include "internal/sync/download.hpp"

#include "internal/download/downloader.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/conflict.hpp"

namespace brindlecove::sync {

namespace {

// Whether the target is still what the pass planned to replace.
base::Status checkTargetUnchanged(const std::string& path, const std::optional<LocalFile>& scanned) {
  // Lstat judges a link itself, not its target; a missing target is fine, since there is nothing
  // to overwrite.
  auto info = platform::Lstat(path);
  if (!info) {
    if (base::Is(info.error(), platform::ErrNotExist())) return base::Ok();
    return base::Fail(info.error());
  }
  // Without a scan record, any existing target counts as changed, and so does a directory; a scan
  // of size 10 at time 100 against a file now at time 101 is changed.
  bool same = scanned && !info->isDir && info->size == scanned->Size &&
              info->mtimeUnix == scanned->MTimeUnix;
  if (same) return base::Ok();
  return base::Fail(base::Errorf("download %s: %w", path, ErrLocalTargetChanged()));
}

}  // namespace

const base::Error& ErrLocalTargetChanged() {
  static const base::Error e = base::Error::New("local file changed since the scan");
  return e;
}

bool isStaleRemoteDownload(const base::Error& err) {
  return base::Is(err, download::ErrRemoteFileNotFound());
}

bool isLocalTargetConflict(const base::Error& err) { return base::Is(err, ErrLocalTargetChanged()); }

base::Result<state::FileState> downloadRemote(Engine& e, const base::Context& ctx,
                                              const std::string& accessToken, PassTime t,
                                              const LocalFile& local, const RemoteEntry& remote,
                                              const std::optional<LocalFile>& scanned) {
  // Checked before any state is written, so a file edited since the scan is neither marked nor
  // overwritten.
  if (auto st = checkTargetUnchanged(local.LocalPath, scanned); !st) return base::Fail(st.error());
  auto syncing = updateState(e, ctx, remote.Path, remote.RemoteID, remote.Hash, local,
                             remote.MetadataETag, state::StatusSyncing, t);
  if (!syncing.Err) return base::Fail(syncing.Err.error());

  download::Request req;
  req.AccessToken = accessToken;
  req.RemotePath = remote.Path;
  req.RemoteID = remote.RemoteID;
  req.LocalPath = local.LocalPath;
  if (auto st = e.Downloader->Download(ctx, req); !st) {
    if (isStaleRemoteDownload(st.error())) {
      // The cloud file no longer exists, so its state row is dropped; an already missing row is
      // ignored, and the download error is still returned.
      auto del = deleteFileState(e, ctx, local.LocalPath);
      if (!del && !base::Is(del.error(), state::ErrNoFileStateStored())) {
        return base::Fail(del.error());
      }
      return base::Fail(st.error());
    }
    markFileError(e, ctx, remote.Path, remote.RemoteID, remote.Hash, local, remote.MetadataETag);
    return base::Fail(st.error());
  }
  // The content is already written here, but a failure to set the time still marks the file as an
  // error.
  if (auto st = setLocalFileMTime(local.LocalPath, remote.MTimeUnix); !st) {
    markFileError(e, ctx, remote.Path, remote.RemoteID, remote.Hash, local, remote.MetadataETag);
    return base::Fail(st.error());
  }
  auto clean = updateState(e, ctx, remote.Path, remote.RemoteID, remote.Hash, local,
                           remote.MetadataETag, state::StatusClean, t);
  if (!clean.Err) return base::Fail(clean.Err.error());
  return clean.State;
}

}  // namespace brindlecove::sync
