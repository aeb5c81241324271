/*
 * Builds the page request URLs, copies reply headers over page fields, runs the page loop and
 * keeps listed entries by path. runPageLoop asks loop.url for a URL from the cursor (listEndpoint
 * or changesEndpoint, with service links checked by nextLinkURL), fetches it through loop.page,
 * and picks the next cursor from the returned PageStep. EntryTable keeps entries in one vector and
 * indexes them in slots_, a power-of-two array of positions plus one.
 */
#include "internal/sync/pages.hpp"

#include <cstdint>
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
  // A query that fails to parse is dropped rather than failing the call.
  base::QueryValues values = q ? *q : base::QueryValues{};
  fill(values);
  u->rawQuery = values.Encode();
  return u->String();
}

// Only non-empty fields become keys; a derived cursor sends page and offset together.
void setCursorKeys(base::QueryValues& v, const remotePageCursor& c) {
  if (!c.Cursor.empty()) v.Set("cursor", c.Cursor);
  if (!c.Page.empty()) v.Set("page", c.Page);
  if (!c.Offset.empty()) v.Set("offset", c.Offset);
}

}  // namespace

EntryTable::EntryTable() { rehash(64); }

size_t EntryTable::findSlot(std::string_view path, bool* found) const {
  // The mask needs a power-of-two size, which rehash keeps; the loop ends because growth keeps at
  // least half the slots empty.
  const size_t mask = slots_.size() - 1;
  size_t i = std::hash<std::string_view>{}(path) & mask;
  size_t firstFree = SIZE_MAX;
  for (;;) {
    std::uint32_t s = slots_[i];
    if (s == kEmpty) {
      *found = false;
      // A miss returns the first gone slot on the way, so tombstones get reused.
      return firstFree == SIZE_MAX ? i : firstFree;
    }
    // A gone slot does not end the search; the path may lie further along the chain.
    if (s == kGone) {
      if (firstFree == SIZE_MAX) firstFree = i;
    } else if (entries_[s - 1].Path == path) {
      *found = true;
      return i;
    }
    i = (i + 1) & mask;
  }
}

void EntryTable::rehash(size_t capacity) {
  // The smallest power of two from 64 up that reaches the request: rehash(200) gives 256.
  size_t cap = 64;
  while (cap < capacity) cap *= 2;
  slots_.assign(cap, kEmpty);
  used_ = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Erased entries keep their position with an empty path and get no slot, so the rebuilt index
    // drops every tombstone.
    if (entries_[i].Path.empty()) continue;
    bool found = false;
    slots_[findSlot(entries_[i].Path, &found)] = static_cast<std::uint32_t>(i + 1);
    ++used_;
  }
}

void EntryTable::Reserve(size_t n) {
  if (n > entries_.capacity()) entries_.reserve(n);
  if (2 * n > slots_.size()) rehash(2 * n);
}

void EntryTable::Put(RemoteEntry e) {
  bool found = false;
  size_t slot = findSlot(e.Path, &found);
  if (found) {
    // Same path, so the slot stays valid while the entry takes the new value.
    entries_[slots_[slot] - 1] = std::move(e);
    return;
  }
  // Growth keeps used slots at or below half: with 64 slots, used_ 32 and live_ 32, 66 > 64 and
  // rehash(132) gives 256.
  if (2 * (used_ + 1) > slots_.size()) {
    // Pushed before the rehash, since the slot found above means nothing in the new array.
    entries_.push_back(std::move(e));
    rehash(4 * (live_ + 1));  // places the new entry too and drops the gone slots
    ++live_;
    return;
  }
  entries_.push_back(std::move(e));
  if (slots_[slot] == kEmpty) ++used_;
  slots_[slot] = static_cast<std::uint32_t>(entries_.size());
  ++live_;
}

void EntryTable::Erase(std::string_view path) {
  bool found = false;
  size_t slot = findSlot(path, &found);
  if (!found) return;
  entries_[slots_[slot] - 1].Path.clear();
  // kGone rather than kEmpty keeps probe chains through this slot intact, and used_ still counts
  // it toward growth.
  slots_[slot] = kGone;
  --live_;
  ++dead_;
}

std::vector<RemoteEntry> EntryTable::Take() {
  if (dead_ > 0) {
    std::erase_if(entries_, [](const RemoteEntry& e) { return e.Path.empty(); });
    dead_ = 0;
  }
  std::vector<RemoteEntry> out = std::move(entries_);
  entries_.clear();
  live_ = 0;
  rehash(64);
  return out;
}

std::string trimBaseURL(std::string_view baseURL) {
  return std::string(base::TrimRight(baseURL, "/"));
}

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    // Whitespace-only counts as blank; the returned value keeps its spaces.
    if (!base::TrimSpace(v).empty()) return std::string(v);
  }
  return "";
}

base::Result<std::string> listEndpoint(std::string_view baseURL, std::string_view folderPath,
                                       bool recursive, const remotePageCursor& cursor, int limit) {
  // A service link overrides every other cursor field.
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
  // Order is precedence: the ETag header, the manifest ETag header, then the body's value.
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
    // Checked after the repeat test, so with maxPages 1 the second new URL fails here unfetched.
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
      // With no named position, a short page without "more" ends the loop; otherwise the next
      // position is derived.
      if (!step->More && step->Items < static_cast<size_t>(loop.limit)) return base::Ok();
      offset += static_cast<std::int64_t>(step->Items);
      // Pages count from 1 and i from 0: after index 0 with 3 items, the request asks page 2 at
      // offset 3.
      cursor = remotePageCursor{.Page = std::to_string(i + 2), .Offset = std::to_string(offset)};
      derived = true;
    }
    // Only derived positions end on a page that added no path, so a service that ignores page and
    // offset cannot repeat pages up to the limit.
    if (derived && loop.size() == before) return base::Ok();
  }
}

}  // namespace brindlecove::sync
