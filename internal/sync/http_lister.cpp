/*
 * Builds the full list of cloud entries under a remote root for a sync pass, trying three routes
 * in order: a change feed applied on top of entries rebuilt from stored file states, a recursive
 * paged listing sent with the stored manifest ETag, and a folder-by-folder walk. Every route goes
 * through get and a shared page loop, and page bodies are read into body_ and parsed with
 * scratch_, members reused across pages and calls. A successful delta or recursive listing only
 * stages its new manifest cursor in pending_, and the store sees it when CommitManifestState is
 * called.
 */
#include "internal/sync/http_lister.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "internal/auth/request.hpp"
#include "internal/base/text.hpp"
#include "internal/sync/path.hpp"
#include "internal/sync/path_rules.hpp"

namespace brindlecove::sync {
namespace {

// Canceled here means the context reports any error at all.
bool isCanceled(const base::Context& ctx) { return ctx.Err().has_value(); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A state counts as known to the cloud when any one of id, hash or etag is non-blank.
bool hasRemoteIdentity(const state::FileState& s) {
  return !blank(s.RemoteID) || !blank(s.RemoteHash) || !blank(s.RemoteETag);
}

// A state written before an upload that never reached the cloud: it carries the local hash but
// no id or tag from the service. Listing it as a cloud file would let the pass record the
// never-uploaded file as clean.
bool isUploadOnlyState(const state::FileState& s) {
  // Only syncing or failed states qualify; remote-only states without identity are dropped
  // separately in cachedRemoteEntries.
  return (s.Status == state::StatusSyncing || s.Status == state::StatusError) && blank(s.RemoteID) &&
         blank(s.RemoteETag);
}

// Entries that reach the table were read from a reply (already canonical and decoded once) or
// rebuilt from stored states; cleaning them again must not decode a second time, or a cloud
// name holding "%25" would change on every pass.
void putEntry(EntryTable* m, RemoteEntry e) {
  // An entry whose path cleans to empty is dropped.
  e.Path = canonicalLocalRemotePath(e.Path);
  if (e.Path.empty()) return;
  m->Put(std::move(e));
}

bool is2xx(int code) { return code >= 200 && code <= 299; }

// Reads the whole reply body into buf, which the lister keeps from page to page so that
// pages of several megabytes do not each grow a fresh string.
base::Status readWholeBody(platform::Response& resp, std::string* buf) {
  buf->clear();
  // Reserve the announced length, capped at 256 MiB, so an outsized Content-Length cannot force a
  // huge allocation up front; the buffer still grows past the reservation if more arrives.
  if (resp.contentLength > 0) {
    buf->reserve(static_cast<size_t>(std::min<std::int64_t>(resp.contentLength, 256 << 20)));
  }
  // A response without a body reads as empty and successful.
  if (!resp.body) return base::Ok();
  char chunk[32 * 1024];
  for (;;) {
    auto n = resp.body->Read(chunk, sizeof chunk);
    if (!n) return base::Fail(n.error());
    // A zero-byte read ends the body; a read error fails the read and leaves buf partly filled.
    if (*n == 0) return base::Ok();
    buf->append(chunk, *n);
  }
}

}  // namespace

// Zero or negative settings fall back to the package defaults of the same name.
int HTTPLister::pageLimit() const { return PageLimit < 1 ? sync::pageLimit : PageLimit; }
int HTTPLister::maxPages() const { return MaxPages < 1 ? sync::maxPages : MaxPages; }
int HTTPLister::maxDirs() const { return MaxDirs < 1 ? sync::maxDirs : MaxDirs; }

std::int64_t HTTPLister::nowUnix() const {
  // An unset Clock falls back to the system clock.
  return (Clock ? Clock : base::SystemClock())->NowUnix();
}

void HTTPLister::progress(ListProgressEvent ev) const {
  if (OnProgress) OnProgress(ev);
}

base::Result<std::vector<RemoteEntry>> HTTPLister::List(const base::Context& ctx,
                                                        const std::string& accessToken,
                                                        const std::string& remoteRoot) {
  // The default transport is created once and kept in API, so later calls reuse it.
  if (!API.transport()) API = platform::HttpClient(platform::NewDefaultTransport());
  // With no token manager there is nothing to obtain a token from, so one must be passed in.
  if (!TokenManager && accessToken.empty()) {
    return base::Fail("access token required for listing");
  }
  std::string root = canonicalRemotePath(remoteRoot);
  // A root that cleans to empty stands for the whole remote tree.
  if (root.empty()) root = "/";

  // Any delta failure short of cancellation, including having no stored sync token, falls through
  // to the next route.
  if (PreferDelta) {
    auto entries = listDelta(ctx, accessToken, root);
    if (entries) return entries;
    if (isCanceled(ctx)) return entries;
  }
  // A 304 on the recursive listing means the manifest is unchanged, so entries are rebuilt from
  // stored states and reported as zero pages. If nothing is stored the chain falls through to the
  // folder walk; any other store error is returned as it is.
  if (PreferRecursive) {
    auto entries = listRecursive(ctx, accessToken, root);
    if (entries) return entries;
    if (base::Is(entries.error(), ErrRemoteManifestNotModified())) {
      auto cached = cachedRemoteEntries(ctx, root);
      if (cached) {
        progress({.Path = root, .Pages = 0, .Entries = static_cast<int>(cached->size())});
        return cached;
      }
      if (!base::Is(cached.error(), state::ErrNoManifestStateStored())) return cached;
    }
    if (isCanceled(ctx)) return entries;
  }
  return walkFolders(ctx, accessToken, root);
}

base::Result<std::vector<RemoteEntry>> HTTPLister::walkFolders(const base::Context& ctx,
                                                               const std::string& token,
                                                               const std::string& root) {
  // Breadth-first walk from root with one listDirectory call per folder, merging every folder's
  // entries into one table.
  std::deque<std::string> queue{root};
  std::unordered_set<std::string> visited;
  EntryTable all;
  const int limit = maxDirs();
  while (!queue.empty()) {
    // The limit is checked against folders already listed, before the next item is dequeued and
    // before duplicates are skipped, so with limit 2 and two folders listed, any item still queued
    // fails the walk.
    if (static_cast<int>(visited.size()) >= limit) {
      return base::Fail(base::Sprintf("remote listing exceeded directory limit %d", limit));
    }
    std::string dir = canonicalLocalRemotePath(queue.front());
    queue.pop_front();
    if (dir.empty() || visited.contains(dir)) continue;
    visited.insert(dir);
    auto entries = listDirectory(ctx, token, dir);
    if (!entries) return base::Fail(entries.error());
    for (RemoteEntry& e : *entries) {
      // Paths are cleaned before the visited check, so the queue and the visited set hold the same
      // form.
      e.Path = canonicalLocalRemotePath(e.Path);
      if (e.Path.empty()) continue;
      if (e.IsDir && !visited.contains(e.Path)) queue.push_back(e.Path);
      all.Put(std::move(e));
    }
  }
  return all.Take();
}

base::Result<std::vector<RemoteEntry>> HTTPLister::listDirectory(const base::Context& ctx,
                                                                 const std::string& token,
                                                                 const std::string& dir) {
  // Listing a single folder is never recursive and never conditional.
  auto listed = listPaged(ctx, token, dir, false, "");
  if (!listed) return base::Fail(listed.error());
  return std::move(listed->Entries);
}

base::Result<std::vector<RemoteEntry>> HTTPLister::listRecursive(const base::Context& ctx,
                                                                 const std::string& token,
                                                                 const std::string& root) {
  // Manifest state is read or staged only when there is a store and a non-blank local root to key
  // it by.
  const bool keyed = Store && !blank(LocalRoot);
  std::string tag;
  if (ManifestETagEnabled && keyed) {
    // A failed load only means the request goes out unconditional.
    if (auto stored = Store->LoadManifestState(ctx, LocalRoot, root)) {
      tag = base::TrimSpaceCopy(stored->ManifestETag);
    }
  }
  // The stored tag goes out as If-None-Match on the first page; a 304 comes back as
  // ErrRemoteManifestNotModified for List to handle.
  auto listed = listPaged(ctx, token, root, true, tag);
  if (!listed) return base::Fail(listed.error());
  // A listing that ended short of the service's own total is not a cursor to build on: the
  // next pass lists in full again.
  if (keyed && !listed->ShortOfTotal &&
      (!listed->SyncToken.empty() || !listed->ManifestETag.empty() ||
       !listed->ManifestVersion.empty())) {
    // Staged only; CommitManifestState writes it, so until then the stored cursor stays as it was.
    pending_ = state::ManifestState{.LocalRoot = LocalRoot,
                                    .RemoteRoot = root,
                                    .SyncToken = listed->SyncToken,
                                    .ManifestETag = listed->ManifestETag,
                                    .ManifestVersion = listed->ManifestVersion,
                                    .UpdatedUnix = nowUnix()};
  }
  return std::move(listed->Entries);
}

base::Result<std::vector<RemoteEntry>> HTTPLister::listDelta(const base::Context& ctx,
                                                             const std::string& token,
                                                             const std::string& root) {
  // Delta needs a stored sync token; without one, the same not-stored error tells List to move on.
  if (!Store || blank(LocalRoot)) return base::Fail(state::ErrNoManifestStateStored());
  auto stored = Store->LoadManifestState(ctx, LocalRoot, root);
  if (!stored) return base::Fail(stored.error());
  if (blank(stored->SyncToken)) return base::Fail(state::ErrNoManifestStateStored());
  // The base set is rebuilt from stored states and must load, or delta fails and List falls back.
  auto base = cachedRemoteEntries(ctx, root);
  if (!base) return base::Fail(base.error());
  EntryTable m;
  m.Reserve(base->size());
  for (RemoteEntry& e : *base) putEntry(&m, std::move(e));
  base->clear();
  // The token starts empty so the stored one is replaced only when a page sends a new token; tag
  // and version start from the stored values.
  Collected c{.tag = stored->ManifestETag, .token = "", .version = stored->ManifestVersion};
  if (auto st = runChangeFeed(ctx, token, root, stored->SyncToken, &m, &c); !st) {
    return base::Fail(st.error());
  }
  setPendingDeltaManifest(c, *stored);
  return m.Take();
}

void HTTPLister::setPendingDeltaManifest(const Collected& c, const state::ManifestState& stored) {
  // Each non-empty collected value replaces the stored one: stored token t1 and tag e1 with a page
  // token t2 stage token t2 and tag e1. With nothing collected, nothing is staged.
  if (c.token.empty() && c.tag.empty() && c.version.empty()) return;
  state::ManifestState next = stored;
  if (!c.token.empty()) next.SyncToken = c.token;
  if (!c.tag.empty()) next.ManifestETag = c.tag;
  if (!c.version.empty()) next.ManifestVersion = c.version;
  next.UpdatedUnix = nowUnix();
  pending_ = std::move(next);
}

base::Result<std::vector<RemoteEntry>> HTTPLister::cachedRemoteEntries(const base::Context& ctx,
                                                                       const std::string& root) {
  // Rebuilding needs a manifest state on record, though only its presence is checked here; a
  // failed load returns the store's own error.
  if (!Store || blank(LocalRoot)) return base::Fail(state::ErrNoManifestStateStored());
  if (auto stored = Store->LoadManifestState(ctx, LocalRoot, root); !stored) {
    return base::Fail(stored.error());
  }
  auto states = Store->ListFileStates(ctx, LocalRoot);
  if (!states) return base::Fail(states.error());
  std::vector<RemoteEntry> entries;
  entries.reserve(states->size());
  std::unordered_set<std::string> paths;
  for (const state::FileState& s : *states) {
    // Stored paths are canonical already; decoding them again would rename "a%20b" to "a b".
    std::string path = canonicalLocalRemotePath(s.RemotePath);
    if (path.empty()) continue;
    // Remote-only and hydrating states with no cloud id, hash or etag are skipped, as are
    // upload-only states next.
    if ((s.Status == state::StatusRemoteOnly || s.Status == state::StatusHydrating) &&
        !hasRemoteIdentity(s)) {
      continue;
    }
    if (isUploadOnlyState(s)) continue;
    // When two states clean to the same path, the first one listed wins.
    if (!paths.insert(path).second) continue;
    entries.push_back(RemoteEntry{.RemoteID = s.RemoteID,
                                  .Path = std::move(path),
                                  .Size = s.Size,
                                  .MTimeUnix = s.MTimeUnix,
                                  .Hash = s.RemoteHash,
                                  .MetadataETag = s.RemoteETag});
  }
  // The same root-segment repair the pass applies to a listing from the service.
  const std::string segment = inferRemoteUploadRootSegment(entries, root);
  entries = filterTolmerRootRemoteEntries(entries, root, segment,
                                          shouldEnforceRemoteUploadRootSegment(entries, root, segment));
  // Rebuilt from the filtered list, so paths of dropped entries no longer stop a folder from being
  // added.
  paths.clear();
  for (const RemoteEntry& e : entries) paths.insert(e.Path);
  // The stored states hold files only; the folders that contain them exist in the cloud too,
  // and a listing without them would make the pass create every folder again.
  const std::string prefix = root == "/" ? "/" : root + "/";
  // Only the file entries are walked, so folders appended below are not revisited. For root "/r"
  // and file "/r/a/b/c.txt", it adds "/r/a/b" and then "/r/a", and stops at "/r" because that cut
  // falls inside the prefix; it also stops at the first ancestor already in the set.
  const size_t files = entries.size();
  for (size_t i = 0; i < files; ++i) {
    std::string p = entries[i].Path;
    // Entries outside the root get no folders.
    if (!p.starts_with(prefix)) continue;
    for (size_t cut = p.rfind('/'); cut != std::string::npos && cut >= prefix.size(); cut = p.rfind('/')) {
      p.resize(cut);
      if (!paths.insert(p).second) break;
      entries.push_back(RemoteEntry{.Path = p, .IsDir = true});
    }
  }
  return entries;
}

base::Status HTTPLister::CommitManifestState(const base::Context& ctx) {
  // The staged state is taken out before saving, so it is written at most once whether or not the
  // save succeeds; with nothing staged this does nothing.
  if (!Store || !pending_) return base::Ok();
  state::ManifestState m = std::move(*pending_);
  pending_.reset();
  return Store->SaveManifestState(ctx, m);
}

base::Result<platform::Response> HTTPLister::get(const base::Context& ctx, const std::string& token,
                                                 const std::string& url,
                                                 const std::string& ifNoneMatch) {
  // The builder takes the token as an argument, so DoWithRefresh can rebuild the request with a
  // refreshed token.
  return auth::DoWithRefresh(
      ctx, API, TokenManager.get(), token,
      [&](const std::string& tok) -> base::Result<platform::Request> {
        platform::Request r;
        r.method = "GET";
        r.url = url;
        r.headers.Set("Authorization", auth::BearerValue(tok));
        r.headers.Set("Accept", "application/json");
        // The conditional header is sent only when a tag is given.
        if (!ifNoneMatch.empty()) r.headers.Set("If-None-Match", ifNoneMatch);
        if (!UserAgent.empty()) r.headers.Set("User-Agent", UserAgent);
        return r;
      });
}

base::Result<remoteListPage> HTTPLister::fetchListPage(const base::Context& ctx,
                                                       const std::string& token,
                                                       const std::string& url,
                                                       const std::string& folder,
                                                       const std::string& conditionalTag) {
  // Gathers the entries the sink receives and stores them in Entries, which is set only when the
  // page succeeds.
  std::vector<RemoteEntry> entries;
  auto page = fetchListPage(ctx, token, url, folder, conditionalTag,
                            [&](RemoteEntry&& e) { entries.push_back(std::move(e)); });
  if (page) page->Entries = std::move(entries);
  return page;
}

base::Result<remoteListPage> HTTPLister::fetchListPage(
    const base::Context& ctx, const std::string& token, const std::string& url,
    const std::string& folder, const std::string& conditionalTag,
    const std::function<void(RemoteEntry&&)>& sink) {
  auto resp = get(ctx, token, url, conditionalTag);
  if (!resp) return base::Fail(resp.error());
  // 304 is checked before the body is read, since a not-modified reply has nothing to parse.
  if (resp->statusCode == 304) return base::Fail(ErrRemoteManifestNotModified());
  // The body is read before the status check; on a non-2xx status it is discarded and the error
  // names only the status line.
  if (auto st = readWholeBody(*resp, &body_); !st) return base::Fail(st.error());
  if (!is2xx(resp->statusCode)) return base::Fail(base::Sprintf("list failed: %s", resp->status));
  // Parsing works in the shared body_ and scratch_ buffers and hands each entry to sink as it is
  // parsed.
  auto page = parseRemoteListPage(body_, folder, &scratch_, sink);
  if (!page) return base::Fail(base::Errorf("parse list response for %s: %w", folder, page.error()));
  applyListPageHeaders(resp->headers, &*page);
  return page;
}

base::Result<remoteChangePage> HTTPLister::fetchChangePage(const base::Context& ctx,
                                                           const std::string& token,
                                                           const std::string& url,
                                                           const std::string& root) {
  auto resp = get(ctx, token, url, "");
  if (!resp) return base::Fail(resp.error());
  if (auto st = readWholeBody(*resp, &body_); !st) return base::Fail(st.error());
  if (!is2xx(resp->statusCode)) return base::Fail(base::Sprintf("changes failed: %s", resp->status));
  auto page = parseRemoteChangePage(body_, root, &scratch_);
  if (!page) {
    return base::Fail(base::Errorf("parse changes response for %s: %w", root, page.error()));
  }
  applyChangePageHeaders(resp->headers, &*page);
  return page;
}

base::Result<pagedListing> HTTPLister::listPaged(const base::Context& ctx, const std::string& token,
                                                 const std::string& folder, bool recursive,
                                                 const std::string& conditionalTag) {
  EntryTable m;
  pagedListing out;
  // Total from the last page that announced one, used at the end to flag a listing that came up
  // short.
  std::optional<std::int64_t> total;
  const int limit = pageLimit();
  PageLoop loop{
      .limit = limit,
      .maxPages = maxPages(),
      .limitFormat = "remote listing exceeded page limit %d at %s",
      .where = folder,
      .url = [&](const remotePageCursor& c) { return listEndpoint(BaseURL, folder, recursive, c, limit); },
      .page = [&](const std::string& url, int i) -> base::Result<PageStep> {
        // Entries go straight into the table; a failed page fails the whole listing, so
        // entries of a page that then turns out unreadable are never returned.
        size_t items = 0;
        // Only the first page carries the conditional tag; later pages are plain continuations.
        auto page = fetchListPage(ctx, token, url, folder, i == 0 ? conditionalTag : "",
                                  [&](RemoteEntry&& e) {
                                    ++items;
                                    putEntry(&m, std::move(e));
                                  });
        if (!page) return base::Fail(page.error());
        if (i == 0 && page->TotalKnown && page->Total > 0) {
          // Trust the announced size only as far as a usual large listing goes.
          m.Reserve(static_cast<size_t>(std::min<std::int64_t>(page->Total, 1000 * 1000)));
        }
        PageStep step{.NextURL = page->NextURL,
                      .NextCursor = page->NextCursor,
                      .NextPage = page->NextPage,
                      .NextOffset = page->NextOffset,
                      .Items = items};
        // The manifest ETag keeps the first page's non-blank value, while sync token and version
        // take the newest page's.
        out.ManifestETag = firstNonBlank({out.ManifestETag, page->ManifestETag});
        out.SyncToken = firstNonBlank({page->SyncToken, out.SyncToken});
        out.ManifestVersion = firstNonBlank({page->ManifestVersion, out.ManifestVersion});
        if (page->TotalKnown) total = page->Total;
        // More pages are expected when the service says so, gives any cursor, or announced more
        // entries than the table now holds; the count is what sits in the table, not what the page
        // sent.
        step.More = page->HasMore || !step.NextURL.empty() || !step.NextCursor.empty() ||
                    !step.NextPage.empty() || !step.NextOffset.empty() ||
                    (page->TotalKnown && static_cast<std::int64_t>(m.size()) < page->Total);
        progress({.Path = folder,
                  .Pages = i + 1,
                  .Entries = static_cast<int>(m.size()),
                  .Total = page->TotalKnown ? page->Total : 0,
                  .HasMore = step.More});
        return step;
      },
      .size = [&] { return m.size(); },
  };
  if (auto st = runPageLoop(loop); !st) return base::Fail(st.error());
  // Short when the table ends below the last announced total, for example 1150 entries kept
  // against a total of 1200; listRecursive then stages no cursor.
  out.ShortOfTotal = total && static_cast<std::int64_t>(m.size()) < *total;
  out.Entries = m.Take();
  return out;
}

base::Status HTTPLister::runChangeFeed(const base::Context& ctx, const std::string& token,
                                       const std::string& root, const std::string& syncToken,
                                       EntryTable* m, Collected* c) {
  const int limit = pageLimit();
  PageLoop loop{
      .limit = limit,
      .maxPages = maxPages(),
      .limitFormat = "remote changes exceeded page limit %d at %s",
      .where = root,
      .url = [&](const remotePageCursor& cur) {
        return changesEndpoint(BaseURL, root, syncToken, cur, limit);
      },
      .page = [&](const std::string& url, int i) -> base::Result<PageStep> {
        auto page = fetchChangePage(ctx, token, url, root);
        if (!page) return base::Fail(page.error());
        PageStep step{.NextURL = page->NextURL,
                      .NextCursor = page->NextCursor,
                      .NextPage = page->NextPage,
                      .NextOffset = page->NextOffset,
                      .Items = page->Changes.size()};
        for (remoteChange& ch : page->Changes) {
          // A rename first removes the entry under its old path; a delete then erases the new
          // path, and anything else with a path is put into the table.
          if (!ch.OldPath.empty() && ch.OldPath != ch.Entry.Path) m->Erase(ch.OldPath);
          if (ch.Deleted) {
            m->Erase(ch.Entry.Path);
          } else if (!ch.Entry.Path.empty()) {
            m->Put(std::move(ch.Entry));
          }
        }
        c->tag = firstNonBlank({page->ManifestETag, c->tag});
        // A next-sync token is preferred over the page's own sync token, and either one over the
        // value carried from earlier pages.
        c->token = firstNonBlank({page->NextSyncToken, page->SyncToken, c->token});
        c->version = firstNonBlank({page->ManifestVersion, c->version});
        // Besides explicit cursors, an announced total keeps the loop going while full pages so
        // far could not cover it: with limit 500 and total 1200, pages 0 and 1 (500 and 1000) ask
        // for more and page 2 (1500) stops.
        step.More = page->HasMore || !step.NextURL.empty() || !step.NextCursor.empty() ||
                    !step.NextPage.empty() || !step.NextOffset.empty() ||
                    (page->TotalKnown && page->Total >= 1 &&
                     static_cast<std::int64_t>(limit) * (i + 1) < page->Total);
        // The entry count reported here is the whole table, base entries rebuilt from stored
        // states included.
        progress({.Path = root + " changes",
                  .Pages = i + 1,
                  .Entries = static_cast<int>(m->size()),
                  .Total = page->TotalKnown ? page->Total : 0,
                  .HasMore = step.More});
        return step;
      },
      .size = [&] { return m->size(); },
  };
  return runPageLoop(loop);
}

}  // namespace brindlecove::sync
