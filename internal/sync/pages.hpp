// Paging over the service's listing and change-feed endpoints: request URLs, the reply headers
// that override the body, and the page loop that decides where the next page is and when the
// paging is over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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
  size_t size() const { return live_; }
  // Room for n entries in all (an announced total).
  void Reserve(size_t n);
  // The entries in no particular order; the table is empty afterwards.
  std::vector<RemoteEntry> Take();

 private:
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kGone = 0xFFFFFFFFu;
  // The slot holding path, or the first free slot on its probe sequence when absent.
  size_t findSlot(std::string_view path, bool* found) const;
  void rehash(size_t capacity);

  // Replaced and erased entries stay in place with an empty path until Take.
  std::vector<RemoteEntry> entries_;
  // Open addressing over positions in entries_ (stored plus one; kEmpty and kGone are free).
  std::vector<std::uint32_t> slots_;
  size_t live_ = 0;
  size_t used_ = 0;  // live and gone slots
  size_t dead_ = 0;
};

// The base URL without its trailing "/" characters.
std::string trimBaseURL(std::string_view baseURL);

}  // namespace brindlecove::sync
