// The service-backed Lister: a delta from the stored sync token, a conditional recursive
// listing, or a breadth-first walk of the folders, tried in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/auth/manager.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/http.hpp"
#include "internal/state/state.hpp"
#include "internal/sync/pages.hpp"
#include "internal/sync/remote_entry.hpp"
#include "internal/sync/reply_reader.hpp"

namespace brindlecove::sync {

// Told after every page of a listing.
struct ListProgressEvent {
  std::string Path;  // folder or root; during a delta, the root followed by " changes"
  int Pages = 0;
  int Entries = 0;  // distinct paths known so far in this listing (walk: of the one folder)
  std::int64_t Total = 0;  // announced by the service, 0 when none
  bool HasMore = false;
};

// The entries, tag, token and version collected by one paged listing.
struct pagedListing {
  std::vector<RemoteEntry> Entries;
  std::string ManifestETag;
  std::string SyncToken;
  std::string ManifestVersion;
  // The service announced more items than the listing holds at its end.
  bool ShortOfTotal = false;
};

class HTTPLister : public Lister, public manifestCommitter {
 public:
  std::string BaseURL;
  // Empty (no transport): the platform's default client is set at the start of List and kept.
  platform::HttpClient API;
  std::string UserAgent;
  std::shared_ptr<auth::TokenManager> TokenManager;
  std::function<void(const ListProgressEvent&)> OnProgress;
  int PageLimit = 0;  // below 1: 10000
  int MaxPages = 0;   // below 1: 10000
  int MaxDirs = 0;    // below 1: 100000
  bool PreferRecursive = false;
  bool PreferDelta = false;
  bool ManifestETagEnabled = false;
  bool ManifestTokenEnabled = false;  // recorded only; the delta follows PreferDelta
  std::shared_ptr<state::Store> Store;
  std::string LocalRoot;
  // Time of UpdatedUnix in the pending cursor; empty: the system clock.
  std::shared_ptr<base::Clock> Clock;

  base::Result<std::vector<RemoteEntry>> List(const base::Context& ctx,
                                              const std::string& accessToken,
                                              const std::string& remoteRoot) override;
  // Saves the cursor left pending by the last successful delta or recursive listing.
  base::Status CommitManifestState(const base::Context& ctx) override;

  const std::optional<state::ManifestState>& pendingManifestState() const { return pending_; }

  // The steps of List, each on a canonical root.
  base::Result<std::vector<RemoteEntry>> listDelta(const base::Context& ctx,
                                                   const std::string& token,
                                                   const std::string& root);
  base::Result<std::vector<RemoteEntry>> listRecursive(const base::Context& ctx,
                                                       const std::string& token,
                                                       const std::string& root);
  base::Result<std::vector<RemoteEntry>> listDirectory(const base::Context& ctx,
                                                       const std::string& token,
                                                       const std::string& dir);
  base::Result<std::vector<RemoteEntry>> walkFolders(const base::Context& ctx,
                                                     const std::string& token,
                                                     const std::string& root);
  // The listing as the last passes left it in the store.
  base::Result<std::vector<RemoteEntry>> cachedRemoteEntries(const base::Context& ctx,
                                                             const std::string& root);
  base::Result<pagedListing> listPaged(const base::Context& ctx, const std::string& token,
                                       const std::string& folder, bool recursive,
                                       const std::string& conditionalTag);
  base::Result<remoteListPage> fetchListPage(const base::Context& ctx, const std::string& token,
                                             const std::string& url, const std::string& folder,
                                             const std::string& conditionalTag);
  // The same, handing the page's entries to sink instead of collecting them.
  base::Result<remoteListPage> fetchListPage(const base::Context& ctx, const std::string& token,
                                             const std::string& url, const std::string& folder,
                                             const std::string& conditionalTag,
                                             const std::function<void(RemoteEntry&&)>& sink);
  base::Result<remoteChangePage> fetchChangePage(const base::Context& ctx,
                                                 const std::string& token, const std::string& url,
                                                 const std::string& root);

 private:
  struct Collected {
    std::string tag, token, version;
  };
  base::Status runChangeFeed(const base::Context& ctx, const std::string& token,
                             const std::string& root, const std::string& syncToken,
                             EntryTable* m, Collected* c);
  void setPendingDeltaManifest(const Collected& c, const state::ManifestState& stored);
  base::Result<platform::Response> get(const base::Context& ctx, const std::string& token,
                                       const std::string& url, const std::string& ifNoneMatch);
  void progress(ListProgressEvent ev) const;
  int pageLimit() const;
  int maxPages() const;
  int maxDirs() const;
  std::int64_t nowUnix() const;

  std::optional<state::ManifestState> pending_;
  ParseScratch scratch_;
  std::string body_;
};

}  // namespace brindlecove::sync
