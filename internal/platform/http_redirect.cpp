// Redirects followed by our own code. Kept apart from http.cpp so that only its users link the
// URL parser.
#include <algorithm>
#include <cctype>

#include "internal/base/url.hpp"
#include "internal/platform/http.hpp"

namespace brindlecove::platform {

namespace {

// Casts each byte through unsigned char so std::tolower never gets a negative value for bytes
// above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(std::string_view raw) {
  auto u = base::ParseURL(raw);
  if (!u || u->scheme.empty()) return std::nullopt;
  Origin o{Lower(u->scheme), Lower(u->Hostname()), u->Port()};
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Headers that must not reach another origin.
constexpr std::string_view kSensitive[] = {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"};
// Headers that describe a body that is no longer sent.
constexpr std::string_view kBodyHeaders[] = {"Content-Length", "Content-Type", "Content-Encoding", "Expect"};

}  // namespace

// False when either side has no origin, so an unparseable URL never matches anything.
bool SameOrigin(std::string_view a, std::string_view b) {
  auto oa = OriginOf(a), ob = OriginOf(b);
  return oa && ob && *oa == *ob;
}

// Works on a copy, so the caller's request keeps its URL, method, body and headers. Each hop
// resolves Location against the current URL. With maxRedirects 3 on a loop, requests go out at
// hops 0 to 3 and the fourth redirect fails, so four requests are sent in all.
Result<Response> DoFollowingRedirects(const HttpClient& client, const Context& ctx, Request& req, int maxRedirects) {
  Request cur = req;
  const std::string first = req.url;
  bool dropped = false;
  for (int hops = 0;; ++hops) {
    auto resp = client.Do(ctx, cur);
    if (!resp) return resp;
    if (!IsRedirect(resp->statusCode)) return resp;
    std::string loc = resp->headers.Get("Location");
    if (loc.empty()) return resp;
    auto base = base::ParseURL(cur.url);
    auto ref = base::ParseURL(loc);
    if (!base || !ref) {
      // Reports whichever of the two parses failed, checking the current URL first.
      return base::Fail(base::Errorf("%s %q: failed to parse Location header %q: %w", cur.method, cur.url, loc,
                                     base ? ref.error() : base.error()));
    }
    std::string next = base->ResolveReference(*ref).String();
    // The check comes after resolving, so the error names the URL that would have been fetched
    // next.
    if (hops >= maxRedirects)
      return base::Fail(base::Errorf("%s %q: stopped after %d redirects", cur.method, next, maxRedirects));
    DrainBody(*resp);
    int code = resp->statusCode;
    // Done with the previous reply before the next request.
    resp->body.reset();
    resp->keepAlive.reset();

    if (code == 307 || code == 308) {
      if (cur.body) {
        // A 307 or 308 resends the same body, so it must start again from its first byte. A body
        // that cannot rewind ends the chain with an error.
        if (auto s = cur.body->Rewind(); !s)
          return base::Fail(base::Errorf("%s %q: rewind body for redirect: %w", cur.method, next, s.error()));
      }
    } else {
      // Other redirects switch to GET, except that HEAD stays HEAD. They also drop the body and
      // the headers that described it.
      if (cur.method != "GET" && cur.method != "HEAD") cur.method = "GET";
      if (cur.body || cur.contentLength) {
        cur.body = nullptr;
        cur.contentLength.reset();
        for (auto h : kBodyHeaders) cur.headers.Del(h);
      }
    }
    // Compares with the first URL, not the previous hop. The flag keeps the headers gone even if a
    // later hop returns to the first origin.
    if (!dropped && !SameOrigin(first, next)) {
      for (auto h : kSensitive) cur.headers.Del(h);
      dropped = true;
    }
    cur.url = std::move(next);
  }
}

}  // namespace brindlecove::platform
