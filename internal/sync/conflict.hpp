// Conflict-copy names and the test whether a local file already holds its cloud file's content.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sync/remote_entry.hpp"
#include "internal/sync/scan.hpp"

namespace brindlecove::upload {
struct Result;
}

namespace brindlecove::sync {

// "stem (conflict YYYYMMDD-HHMMSS).ext" with the time in the local zone.
std::string ConflictName(std::string_view name, std::chrono::system_clock::time_point t);
// The same with an explicit zone offset (seconds east of UTC).
std::string ConflictNameInZone(std::string_view name, std::int64_t unixSec, int offsetSeconds);

// The status of a conflict upload: "clean" when the service reports a duplicate or a skipped
// upload, else "conflict".
std::string uploadResultStatus(const upload::Result& r);

// The quick test, without reading the file. Equal sizes are needed; two known hashes must be
// equal byte for byte. When only the cloud hash is known, a file that can be read is never
// taken as equal on size and time alone (the digest decides); otherwise equal times within 2 s,
// or a time of 0 or less on either side, count as equal.
bool sameContent(const LocalFile& local, const RemoteEntry& remote);
// Whether a digest comparison is worth making (never for a cloud placeholder: reading it would
// fetch its content).
bool shouldVerifyLocalHash(const LocalFile& local, const RemoteEntry& remote);

struct ContentMatch {
  LocalFile Local;  // with the digest and aligned time when it was hashed
  bool Equal = false;
};
// The quick test, then (when worth it) the file's digest against the cloud hash, ignoring case.
// On a digest match the file's time is aligned to the cloud time.
base::Result<ContentMatch> verifyRemoteContentMatch(const LocalFile& local,
                                                    const RemoteEntry& remote,
                                                    const base::Context& ctx =
                                                        base::Context::Background());

// Lower-case hex SHA-256 of the file's content.
base::Result<std::string> hashLocalFile(const std::string& path,
                                        const base::Context& ctx = base::Context::Background());
// Sets the file's modification time; 0 or less does nothing.
base::Status setLocalFileMTime(const std::string& path, std::int64_t unixSec);
// The local record with the cloud file's size, time and hash (placeholder flag cleared).
LocalFile localWithRemoteMetadata(const LocalFile& local, const RemoteEntry& remote);

}  // namespace brindlecove::sync
