/*
 * Provides the store's sentinel errors, each built once as a function-local static so every call
 * returns the same object for comparison, and a test of whether a path lies under a root.
 */
#include "internal/state/sqlite.hpp"
#include "internal/base/text.hpp"

namespace brindlecove::state {

const base::Error& ErrNoTokensStored() {
  static const base::Error e = base::Error::New("no tokens stored");
  return e;
}

const base::Error& ErrNoFileStateStored() {
  static const base::Error e = base::Error::New("no file state stored");
  return e;
}

const base::Error& ErrNoScanEntryStored() {
  static const base::Error e = base::Error::New("no scan entry stored");
  return e;
}

const base::Error& ErrNoManifestStateStored() {
  static const base::Error e = base::Error::New("no manifest state stored");
  return e;
}

// A blank root contains every path, and a RelPath failure counts as outside; otherwise root /a
// with path /b gives "../b" (outside), while /a/..b gives "..b" (inside).
bool isUnderRoot(std::string_view path, std::string_view root, base::PathStyle style) {
  if (base::TrimSpace(root).empty()) return true;
  std::string rel;
  if (!base::RelPath(base::CleanPath(root, style), base::CleanPath(path, style), &rel, style))
    return false;
  if (rel == ".") return true;
  if (rel == ".." || base::IsAbsPath(rel, style)) return false;
  if (rel.size() > 2 && rel[0] == '.' && rel[1] == '.' && base::IsSeparator(rel[2], style))
    return false;
  return true;  // a name that merely begins with two dots is inside
}

}  // namespace brindlecove::state
