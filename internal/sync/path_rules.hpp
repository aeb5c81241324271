// How the engine maps local paths below the local root to cloud paths below the remote root, the
// layouts it refuses because they would corrupt a case-insensitive volume, and the rules that
// protect a whole-tolmer sync against the repeated root segment.
//
// Every local-path rule takes an explicit path style, so the Windows rules run on Linux too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/path.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/engine_types.hpp"
#include "internal/sync/remote_entry.hpp"
#include "internal/sync/scan.hpp"

namespace brindlecove::sync {

// ---- mapping ---------------------------------------------------------------------------

// The cloud path of a local relative path ("\" or "/" separated) under the remote root.
std::string buildRemotePath(std::string_view remoteRoot, std::string_view rel);
// The upload folder text the service takes: the folder without its leading "/" and without a
// leading root segment (the first non-blank of segments).
std::string remoteAPICurrentDir(std::string_view folder, const std::vector<std::string>& segments);
// The cloud path relative to the remote root; empty for the root itself and paths outside it.
std::string remoteRelPath(std::string_view path, std::string_view remoteRoot);
// The local path of a relative cloud path, or empty when it would be the root itself or leave
// it. Windows style also refuses names the file system would take differently: a drive or
// stream (":"), device names ("CON", "nul.txt", "COM1"), the characters <>"|?* and controls,
// and names ending in "." or " ".
std::string localPathForRemote(std::string_view localRoot, std::string_view rel,
                               base::PathStyle style = base::NativePathStyle());
// The cloud path of a local path below the local root.
std::optional<std::string> remotePathForLocalPath(std::string_view localRoot,
                                                  std::string_view remoteRoot,
                                                  std::string_view localPath,
                                                  base::PathStyle style = base::NativePathStyle());
// The relative path ("/" form) of a local path below the local root.
std::optional<std::string> stateLocalRelPath(std::string_view localRoot,
                                             std::string_view localPath,
                                             base::PathStyle style = base::NativePathStyle());
std::vector<std::string> remotePathSegments(std::string_view path);
// Whether a single name is safe as a Windows file name (see localPathForRemote).
bool isSafeWindowsName(std::string_view name);

// ---- collisions ------------------------------------------------------------------------

// Cloud entries whose local paths would be one file on this file system.
base::Status validateRemoteLocalPathCollisions(std::string_view localRoot,
                                               std::string_view remoteRoot,
                                               const std::vector<RemoteEntry>& entries,
                                               base::PathStyle style = base::NativePathStyle());
// Local files and folders that differ only by letter case.
base::Status validateLocalPathCollisions(const std::vector<LocalFile>& files,
                                         const std::vector<LocalDir>& dirs,
                                         base::PathStyle style = base::NativePathStyle());
// A local file or folder and a cloud entry whose local path has the same identity key but a
// different spelling (a case-only difference on Windows): downloading the cloud entry would
// land on the local file, so the pass stops before any change.
base::Status validateLocalCloudPathCollisions(std::string_view localRoot,
                                              std::string_view remoteRoot,
                                              const std::vector<LocalFile>& files,
                                              const std::vector<LocalDir>& dirs,
                                              const std::vector<RemoteEntry>& entries,
                                              base::PathStyle style = base::NativePathStyle());

// ---- root segment ----------------------------------------------------------------------

// Counts per lower-cased first segment, in the order the keys were first met.
using SegmentCounts = std::vector<std::pair<std::string, std::int64_t>>;

std::string inferRemoteUploadRootSegment(const std::vector<RemoteEntry>& entries,
                                         std::string_view remoteRoot);
std::string originalSegmentForKey(const std::vector<RemoteEntry>& entries, std::string_view key);
// requireDominance false: the first key with the highest count (above 0). True: that key only
// when it holds more than half of all counts or at least twice the runner-up.
std::optional<std::string> dominantSegmentKey(const SegmentCounts& counts, bool requireDominance);
bool shouldEnforceRemoteUploadRootSegment(const std::vector<RemoteEntry>& entries,
                                          std::string_view remoteRoot,
                                          std::string_view rootSegment);
std::vector<RemoteEntry> filterTolmerRootRemoteEntries(const std::vector<RemoteEntry>& entries,
                                                       std::string_view remoteRoot,
                                                       std::string_view rootSegment,
                                                       bool enforce);
bool hasRepeatedTolmerRootSegments(const std::vector<std::string>& segments,
                                   std::string_view rootSegment);
bool isRepeatedTolmerRootRemotePath(std::string_view path, std::string_view rootSegment);
bool isRepeatedTolmerRootRelPath(std::string_view rel, std::string_view rootSegment);
bool remotePathStartsWithRootSegment(std::string_view path, std::string_view rootSegment);
bool shouldSkipLocalRelForTolmerRoot(std::string_view rel, std::string_view remoteRoot,
                                     std::string_view rootSegment, bool enforce);
bool shouldSkipLocalDirRelForTolmerRoot(std::string_view rel, std::string_view remoteRoot,
                                        std::string_view rootSegment, bool enforce);
bool isStaleTolmerRootFileState(std::string_view localRoot, std::string_view remoteRoot,
                                std::string_view rootSegment, bool enforce,
                                const state::FileState& st,
                                base::PathStyle style = base::NativePathStyle());

struct StaleCleanup {
  std::vector<state::FileState> States;  // the kept states; empty on failure
  std::int64_t Removed = 0;
  base::Status Err;
};
// Deletes every stale state from the store (on the pass's task) and keeps the others in order.
StaleCleanup cleanupStaleTolmerRootStates(Engine& e, const base::Context& ctx,
                                          std::string_view localRoot, std::string_view remoteRoot,
                                          std::string_view rootSegment, bool enforce,
                                          std::vector<state::FileState> states,
                                          base::PathStyle style = base::NativePathStyle());

}  // namespace brindlecove::sync
