// Paging over the service's listing and change-feed endpoints: request URLs, the reply headers
// that override the body, and the page loop that decides where the next page is and when the
// paging is over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/http.hpp"
#include "internal/sync/reply_reader.hpp"

namespace brindlecove::sync {

inline constexpr int pageLimit = 10000;
inline constexpr int maxPages = 10000;
inline constexpr int maxDirs = 100000;

// Where the next request of a page loop points; all empty for the first request.
struct remotePageCursor {
  std::string NextURL{};  // a link given by the service (absolute or relative)
  std::string Cursor{};
  std::string Page{};
  std::string Offset{};
};

// The first value that is not blank, untrimmed; "" when there is none.
std::string firstNonBlank(std::initializer_list<std::string_view> values);

// The URL of a listing page of folderPath ("/api/files/list").
base::Result<std::string> listEndpoint(std::string_view baseURL, std::string_view folderPath,
                                       bool recursive, const remotePageCursor& cursor, int limit);
// The URL of a change-feed page ("/api/files/changes").
base::Result<std::string> changesEndpoint(std::string_view baseURL, std::string_view root,
                                          std::string_view syncToken,
                                          const remotePageCursor& cursor, int limit);

// The reply headers that take precedence over the body's values.
void applyListPageHeaders(const platform::Headers& h, remoteListPage* page);
void applyChangePageHeaders(const platform::Headers& h, remoteChangePage* page);

// What the page loop needs to know about one fetched and applied page.
struct PageStep {
  std::string NextURL{};
  std::string NextCursor{};
  std::string NextPage{};
  std::string NextOffset{};
  bool More = false;  // the page's "more" test
  size_t Items = 0;   // entries or changes on the page
};

struct PageLoop {
  int limit = pageLimit;
  int maxPages = sync::maxPages;
  // "remote listing exceeded page limit %d at %s", with where as the second value.
  std::string limitFormat;
  std::string where;
  std::function<base::Result<std::string>(const remotePageCursor&)> url;
  // Fetches page i from url and applies it to the working map.
  std::function<base::Result<PageStep>(const std::string& url, int i)> page;
  // The number of paths in the working map.
  std::function<size_t()> size;
};

// Runs pages until the service names no further page, a page repeats a URL already requested,
// or a derived page adds no new path. Any failure ends the loop with that error.
base::Status runPageLoop(const PageLoop& loop);

// The working map of a listing: entries by canonical path, a later entry replacing an earlier
// one. The entries are kept in the vector that is handed out at the end, and the index holds
// positions in it, so a listing of a million entries is never copied.
class EntryTable {
 public:
  EntryTable();
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  // e.Path must be canonical and not empty.
  void Put(RemoteEntry e);
  void Erase(std::string_view path);
  size_t size() const { return index_.size(); }
  // Room for n entries in all (an announced total).
  void Reserve(size_t n);
  // The entries in no particular order; the table is empty afterwards.
  std::vector<RemoteEntry> Take();

 private:
  struct Hash {
    using is_transparent = void;
    const std::vector<RemoteEntry>* entries;
    size_t operator()(std::string_view p) const { return std::hash<std::string_view>{}(p); }
    size_t operator()(size_t i) const { return (*this)(std::string_view((*entries)[i].Path)); }
  };
  struct Equal {
    using is_transparent = void;
    const std::vector<RemoteEntry>* entries;
    std::string_view at(size_t i) const { return (*entries)[i].Path; }
    bool operator()(size_t a, size_t b) const { return at(a) == at(b); }
    bool operator()(std::string_view a, size_t b) const { return a == at(b); }
    bool operator()(size_t a, std::string_view b) const { return at(a) == b; }
  };
  // Replaced and erased entries stay in place with an empty path until Take.
  std::vector<RemoteEntry> entries_;
  size_t dead_ = 0;
  std::unordered_set<size_t, Hash, Equal> index_;
};

// The base URL without its trailing "/" characters.
std::string trimBaseURL(std::string_view baseURL);

}  // namespace brindlecove::sync
