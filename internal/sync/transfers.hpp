// Single-file uploads and the engine's file-state bookkeeping: building and writing states
// (single writes under the engine's store lock, bulk writes from the pass's task), the lookup
// maps over stored states and the status rules for cloud-only placeholders.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/path.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/engine_types.hpp"
#include "internal/sync/remote_entry.hpp"
#include "internal/sync/scan.hpp"

namespace brindlecove::sync {

using PassTime = std::chrono::system_clock::time_point;

// The first text whose trimmed form is non-empty, untrimmed; empty when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// The identity key of a local path.
std::string localPathKey(std::string_view path, base::PathStyle style = base::NativePathStyle());
// "remote_only" or "hydrating".
bool isCloudOnlyPlaceholderState(const state::FileState& st);
// A remote id, hash or ETag that is non-blank.
bool hasRemoteStateIdentity(const state::FileState& st);
// A cloud-only status without a remote identity.
bool isInvalidCachedRemoteOnlyState(const state::FileState& st);

// ---- state records and writes ----------------------------------------------------------

state::FileState fileStateFor(std::string_view remotePath, std::string_view remoteID,
                              std::string_view remoteHash, std::string_view remoteETag,
                              const LocalFile& local, std::string_view status, PassTime t);
// Writes one state under storeMu; the built state is returned with the store's outcome.
struct StateWrite {
  state::FileState State;
  base::Status Err;
};
StateWrite updateState(Engine& e, const base::Context& ctx, std::string_view remotePath,
                       std::string_view remoteID, std::string_view remoteHash,
                       const LocalFile& local, std::string_view remoteETag,
                       std::string_view status, PassTime t);
// Records "error" at the current clock time; the outcome is ignored.
void markFileError(Engine& e, const base::Context& ctx, std::string_view remotePath,
                   std::string_view remoteID, std::string_view remoteHash, const LocalFile& local,
                   std::string_view remoteETag);
base::Status deleteFileState(Engine& e, const base::Context& ctx, const std::string& localPath);
// Bulk writes from the pass's task (no storeMu): one transaction when the store offers it,
// else one by one, stopping at the first error.
base::Status upsertFileStates(Engine& e, const base::Context& ctx,
                              const std::vector<state::FileState>& states);
base::Status upsertScanEntries(Engine& e, const base::Context& ctx,
                               const std::vector<state::ScanEntry>& entries);

// ---- transfers -------------------------------------------------------------------------

// Uploads the file under its own name into remoteDir: "syncing", then "clean" with the service's
// answer, or "error" when the upload failed.
base::Status uploadNormal(Engine& e, const base::Context& ctx, const std::string& accessToken,
                          const std::string& remoteDir, const std::string& rootSegment,
                          const config::Config& cfg, const LocalFile& local, PassTime t);
// Uploads the file under its conflict name; "clean" when the service reports a duplicate or a
// skipped upload, else "conflict".
base::Status uploadConflict(Engine& e, const base::Context& ctx, const std::string& accessToken,
                            const std::string& remoteDir, const std::string& rootSegment,
                            const config::Config& cfg, const LocalFile& local, PassTime t);
// Turns a full local copy back into an in-sync placeholder when the placeholder manager can.
base::Status ensureHydratedPlaceholder(const base::Context& ctx, const std::string& localRoot,
                                       const RunOptions& opts, const state::FileState& st);

// ---- lookups and status rules ----------------------------------------------------------

using FileStateMap = std::unordered_map<std::string, state::FileState>;
// By canonical remote path (states without one are skipped); a later state replaces an earlier.
FileStateMap fileStatesByRemote(const std::vector<state::FileState>& states);
// By identity key of the local path (states without one are skipped).
FileStateMap fileStatesByLocalPath(const std::vector<state::FileState>& states,
                                   base::PathStyle style = base::NativePathStyle());
// Under "cloud_only" only: the cloud-only states with a remote identity, by identity key.
std::optional<FileStateMap> fileStatesByLocalFromStates(
    const std::vector<state::FileState>& states, std::string_view policy,
    base::PathStyle style = base::NativePathStyle());
bool shouldTreatAsCloudOnlyLocalPlaceholder(bool cloudOnly, bool remoteListed,
                                            const LocalFile& local, const state::FileState& st);
// The version tag sent as IfMatch: entry ETag, state ETag, entry hash, state hash.
std::string remoteVersionETag(const RemoteEntry& entry, const state::FileState& st);
// "clean", or under "cloud_only" a stored cloud-only status of the exact local path.
base::Result<std::string> matchedLocalStatus(Engine& e, const base::Context& ctx,
                                             std::string_view policy, const LocalFile& local);

}  // namespace brindlecove::sync
