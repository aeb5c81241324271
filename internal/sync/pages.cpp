#include "internal/sync/pages.hpp"

#include <unordered_set>

#include "internal/base/text.hpp"
#include "internal/base/url.hpp"

namespace brindlecove::sync {
namespace {

// Resolves the service's next link. The page requests carry the bearer token, so a link that
// leaves the service's scheme, host and port is refused rather than followed.
base::Result<std::string> nextLinkURL(std::string_view baseURL, const std::string& link) {
  auto ref = base::ParseURL(link);
  if (!ref) return base::Fail(ref.error());
  std::string base = trimBaseURL(baseURL);
  auto baseURLParsed = base::ParseURL(base);
  if (!baseURLParsed) return base::Fail(baseURLParsed.error());
  std::string resolved = ref->IsAbs() ? link : baseURLParsed->ResolveReference(*ref).String();
  if (!platform::SameOrigin(base, resolved)) {
    return base::Fail(base::Errorf("next page link %q leaves the service at %s", link, base));
  }
  return resolved;
}

base::Result<std::string> endpointURL(std::string_view baseURL, std::string_view path,
                                      const std::function<void(base::QueryValues&)>& fill) {
  std::string raw = trimBaseURL(baseURL) + std::string(path);
  auto u = base::ParseURL(raw);
  if (!u) return base::Fail(u.error());
  auto q = base::ParseQuery(u->rawQuery);
  base::QueryValues values = q ? *q : base::QueryValues{};
  fill(values);
  u->rawQuery = values.Encode();
  return u->String();
}

void setCursorKeys(base::QueryValues& v, const remotePageCursor& c) {
  if (!c.Cursor.empty()) v.Set("cursor", c.Cursor);
  if (!c.Page.empty()) v.Set("page", c.Page);
  if (!c.Offset.empty()) v.Set("offset", c.Offset);
}

}  // namespace

EntryTable::EntryTable() : index_(0, Hash{&entries_}, Equal{&entries_}) {}

void EntryTable::Reserve(size_t n) {
  if (n > entries_.capacity()) entries_.reserve(n);
  index_.reserve(n);
}

void EntryTable::Put(RemoteEntry e) {
  if (auto it = index_.find(std::string_view(e.Path)); it != index_.end()) {
    // Same path, so the index entry stays valid while the slot takes the new value.
    entries_[*it] = std::move(e);
    return;
  }
  entries_.push_back(std::move(e));
  index_.insert(entries_.size() - 1);
}

void EntryTable::Erase(std::string_view path) {
  auto it = index_.find(path);
  if (it == index_.end()) return;
  size_t i = *it;
  index_.erase(it);
  entries_[i].Path.clear();
  ++dead_;
}

std::vector<RemoteEntry> EntryTable::Take() {
  index_.clear();
  if (dead_ > 0) {
    std::erase_if(entries_, [](const RemoteEntry& e) { return e.Path.empty(); });
    dead_ = 0;
  }
  std::vector<RemoteEntry> out = std::move(entries_);
  entries_.clear();
  return out;
}

std::string trimBaseURL(std::string_view baseURL) {
  return std::string(base::TrimRight(baseURL, "/"));
}

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return std::string(v);
  }
  return "";
}

base::Result<std::string> listEndpoint(std::string_view baseURL, std::string_view folderPath,
                                       bool recursive, const remotePageCursor& cursor, int limit) {
  if (!cursor.NextURL.empty()) return nextLinkURL(baseURL, cursor.NextURL);
  return endpointURL(baseURL, "/api/files/list", [&](base::QueryValues& v) {
    v.Set("path", std::string(folderPath));
    v.Set("limit", std::to_string(limit));
    v.Set("envelope", "true");
    v.Set("recursive", recursive ? "true" : "false");
    v.Set("include_dirs", "true");
    setCursorKeys(v, cursor);
  });
}

base::Result<std::string> changesEndpoint(std::string_view baseURL, std::string_view root,
                                          std::string_view syncToken,
                                          const remotePageCursor& cursor, int limit) {
  if (!cursor.NextURL.empty()) return nextLinkURL(baseURL, cursor.NextURL);
  return endpointURL(baseURL, "/api/files/changes", [&](base::QueryValues& v) {
    v.Set("path", std::string(root));
    v.Set("sync_token", std::string(syncToken));
    v.Set("since", std::string(syncToken));
    v.Set("limit", std::to_string(limit));
    setCursorKeys(v, cursor);
  });
}

void applyListPageHeaders(const platform::Headers& h, remoteListPage* page) {
  page->ManifestETag =
      firstNonBlank({h.Get("ETag"), h.Get("X-Brindlecove-Manifest-ETag"), page->ManifestETag});
  page->SyncToken = firstNonBlank(
      {h.Get("X-Brindlecove-Sync-Token"), h.Get("X-Brindlecove-Manifest-Token"), page->SyncToken});
  page->ManifestVersion =
      firstNonBlank({h.Get("X-Brindlecove-Manifest-Version"), page->ManifestVersion});
}

void applyChangePageHeaders(const platform::Headers& h, remoteChangePage* page) {
  page->ManifestETag =
      firstNonBlank({h.Get("ETag"), h.Get("X-Brindlecove-Manifest-ETag"), page->ManifestETag});
  page->NextSyncToken = firstNonBlank({h.Get("X-Brindlecove-Next-Sync-Token"),
                                       h.Get("X-Brindlecove-Sync-Token"), page->NextSyncToken});
  page->ManifestVersion =
      firstNonBlank({h.Get("X-Brindlecove-Manifest-Version"), page->ManifestVersion});
}

base::Status runPageLoop(const PageLoop& loop) {
  remotePageCursor cursor;
  std::unordered_set<std::string> requested;
  std::int64_t offset = 0;
  for (int i = 0;; ++i) {
    auto url = loop.url(cursor);
    if (!url) return base::Fail(url.error());
    if (!requested.insert(*url).second) return base::Ok();
    if (i >= loop.maxPages) {
      return base::Fail(base::Sprintf(loop.limitFormat, loop.maxPages, loop.where));
    }
    size_t before = loop.size();
    auto step = loop.page(*url, i);
    if (!step) return base::Fail(step.error());
    bool derived = false;
    if (!step->NextURL.empty()) {
      cursor = remotePageCursor{.NextURL = step->NextURL};
    } else if (!step->NextCursor.empty()) {
      cursor = remotePageCursor{.Cursor = step->NextCursor};
    } else if (!step->NextPage.empty()) {
      cursor = remotePageCursor{.Page = step->NextPage};
    } else if (!step->NextOffset.empty()) {
      cursor = remotePageCursor{.Offset = step->NextOffset};
    } else {
      if (!step->More && step->Items < static_cast<size_t>(loop.limit)) return base::Ok();
      offset += static_cast<std::int64_t>(step->Items);
      cursor = remotePageCursor{.Page = std::to_string(i + 2), .Offset = std::to_string(offset)};
      derived = true;
    }
    if (derived && loop.size() == before) return base::Ok();
  }
}

}  // namespace brindlecove::sync
