// One download of a cloud file to its local target, with its state writes.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sync/engine_types.hpp"
#include "internal/sync/remote_entry.hpp"
#include "internal/sync/scan.hpp"
#include "internal/sync/transfers.hpp"

namespace brindlecove::sync {

// "local file changed since the scan": the download target exists and is not the file the pass
// planned to replace; it was kept and nothing was downloaded.
const base::Error& ErrLocalTargetChanged();

// The error is, or wraps, the downloader's "remote file not found".
bool isStaleRemoteDownload(const base::Error& err);
// The target was kept because it changed after the scan.
bool isLocalTargetConflict(const base::Error& err);

// Downloads the cloud file to local.LocalPath: "syncing", the download, the cloud time on the
// file, "clean". scanned is what the scan saw at the target (nullopt: nothing); a target that
// exists and differs from it is never replaced (ErrLocalTargetChanged, no state written). A
// vanished cloud file removes the state and returns the downloader's error.
base::Result<state::FileState> downloadRemote(Engine& e, const base::Context& ctx,
                                              const std::string& accessToken, PassTime t,
                                              const LocalFile& local, const RemoteEntry& remote,
                                              const std::optional<LocalFile>& scanned);

}  // namespace brindlecove::sync
