// Lists 1,000,000 entries served as 100 pages of 10,000 by an in-memory transport, through the
// whole lister path: page fetch, tolerant reading, the de-duplicating map and the result.
// Prints entries per second (page generation excluded) and the peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/platform/http_fake.hpp"
#include "internal/sync/http_lister.hpp"

namespace {

using namespace brindlecove;

// With 10,000 entries on each of 100 pages the lister should return 1,000,000 entries, and main's
// exit status depends on getting exactly that count.
constexpr int kPages = 100;
constexpr int kPerPage = 10000;

// One page of entries shaped like a real service reply (about 400 bytes per entry).
std::string makePage(int page) {
  std::string body;
  body.reserve(static_cast<size_t>(kPerPage) * 420 + 200);
  body += R"({"data":{"items":[)";
  char buf[640];
  for (int i = 0; i < kPerPage; ++i) {
    // n is the entry's index across all pages, 0 to 999,999, so every id, path and name is
    // distinct; page 3, entry 5 gives n 30005.
    int n = page * kPerPage + i;
    int len = std::snprintf(
        buf, sizeof buf,
        R"(%s{"id":"f_%d","path":"/photos/%04d/IMG_%07d.jpg","name":"IMG_%07d.jpg","type":"file",)"
        R"("size":%d,"modified":%lld,"content_hash":"%016x%016x%016x%016x",)"
        R"("metadata_etag":"e%d-f_%d","media_type":"image/jpeg","preview_status":"ready",)"
        R"("preview_etag":"p%d","preview_mime":"image/webp","preview_width":640,"preview_height":480})",
        i == 0 ? "" : ",", n, n / 1000, n, n, 1000 + n, 1700000000000LL + n, n, n * 7, n * 13, n * 31, n, n, n);
    body.append(buf, static_cast<size_t>(len));
  }
  body += "]}";
  // Pages 0 to 98 name the next page as "p1" to "p99"; page 99 carries no next_cursor, which is
  // how the listing reaches its end after 100 requests.
  if (page + 1 < kPages) body += R"(,"next_cursor":"p)" + std::to_string(page + 1) + "\"";
  body += R"(,"total":1000000,"sync_token":"t-1","manifest_version":1})";
  return body;
}

// On Linux ru_maxrss is the peak resident size in KiB, hence the division by 1024 when it is
// printed.
long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  auto transport = std::make_shared<platform::FakeTransport>();
  Clock::duration generating{};
  // The handler adds the time spent building each page to generating, which main later subtracts
  // from the measured listing time.
  transport->SetHandler([&](const platform::RecordedRequest& r) -> base::Result<platform::FakeReply> {
    auto t0 = Clock::now();
    int page = 0;
    // "cursor=p" is 8 characters, so atoi reads the page number right after it: a URL ending
    // "cursor=p42" gives 42, and the first request, with no cursor, gets page 0.
    if (auto at = r.url.find("cursor=p"); at != std::string::npos) page = std::atoi(r.url.c_str() + at + 8);
    platform::FakeReply reply = platform::FakeReply::Json(200, makePage(page));
    generating += Clock::now() - t0;
    return reply;
  });

  sync::HTTPLister lister;
  lister.BaseURL = "https://bench.invalid";
  lister.API = platform::HttpClient(transport);
  lister.PreferRecursive = true;

  auto start = Clock::now();
  auto entries = lister.List(base::Context::Background(), "bench-token", "/");
  // Wall time minus page generation leaves request handling, reading and mapping.
  auto elapsed = Clock::now() - start - generating;
  if (!entries) {
    std::fprintf(stderr, "listing failed: %s\n", entries.error().Text().c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(elapsed).count();
  std::printf("listing_bench: %zu entries in %zu requests\n", entries->size(), transport->RequestCount());
  std::printf("  parse and map: %.3f s, %.0f entries/s (page generation %.3f s excluded)\n", secs,
              static_cast<double>(entries->size()) / secs,
              std::chrono::duration<double>(generating).count());
  std::printf("  peak resident memory: %.1f MiB\n", static_cast<double>(peakRSSKiB()) / 1024.0);
  // Exit status 1 whenever the count differs from 1,000,000.
  return entries->size() == static_cast<size_t>(kPages) * kPerPage ? 0 : 1;
}
