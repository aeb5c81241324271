/*
 * Defines the two shared sync errors as function-local statics, so every call returns the same
 * object, built once on first use.
 */
#include "internal/sync/remote_entry.hpp"

namespace brindlecove::sync {

const base::Error& ErrRemoteManifestNotModified() {
  static const base::Error e = base::Error::New("remote manifest not modified");
  return e;
}

const base::Error& ErrRemoteDeleteStale() {
  static const base::Error e = base::Error::New("remote object changed since it was listed");
  return e;
}

}  // namespace brindlecove::sync
