#include "internal/base/url.hpp"

#include <gtest/gtest.h>

namespace brindlecove::base {
namespace {

// Parses and prints back; `want` is what String() gives (the input when empty).
struct RoundTrip {
  std::string in;
  std::string scheme, user, host, path, rawQuery, fragment;
  std::string want = "";
  std::string opaque = "";
};

TEST(URL, ParseAndString) {
  const RoundTrip cases[] = {
      {"http://www.google.com", "http", "", "www.google.com", "", "", ""},
      {"http://www.google.com/", "http", "", "www.google.com", "/", "", ""},
      {"http://www.google.com/file%20one%26two", "http", "", "www.google.com", "/file one&two", "", ""},
      {"http://www.google.com/#file%20one%26two", "http", "", "www.google.com", "/", "", "file one&two"},
      {"ftp://webmaster@www.google.com/", "ftp", "webmaster", "www.google.com", "/", "", ""},
      {"ftp://john%20doe@www.google.com/", "ftp", "john%20doe", "www.google.com", "/", "", ""},
      {"http://www.google.com/?", "http", "", "www.google.com", "/", "", ""},
      {"http://www.google.com/?foo=bar?", "http", "", "www.google.com", "/", "foo=bar?", ""},
      {"http://www.google.com/a%20b?q=c+d", "http", "", "www.google.com", "/a b", "q=c+d", ""},
      {"http:www.google.com/?q=go+language", "http", "", "", "", "q=go+language", "", "",
       "www.google.com/"},
      {"http:%2f%2fwww.google.com/?q=go+language", "http", "", "", "", "q=go+language", "", "",
       "%2f%2fwww.google.com/"},
      {"mailto:/webmaster@golang.org", "mailto", "", "", "/webmaster@golang.org", "", ""},
      {"mailto:webmaster@golang.org", "mailto", "", "", "", "", "", "", "webmaster@golang.org"},
      {"MaIlTo:webmaster@golang.org", "mailto", "", "", "", "", "", "mailto:webmaster@golang.org",
       "webmaster@golang.org"},
      {"/foo?query=http://bad", "", "", "", "/foo", "query=http://bad", ""},
      {"//foo", "", "", "foo", "", "", ""},
      {"//user@foo/path?a=b", "", "user", "foo", "/path", "a=b", ""},
      {"///threeslashes", "", "", "", "///threeslashes", "", ""},
      {"http://user:password@google.com", "http", "user:password", "google.com", "", "", ""},
      {"http://j@ne:password@google.com", "http", "j%40ne:password", "google.com", "", "", "",
       "http://j%40ne:password@google.com"},
      {"http://jane:p@ssword@google.com", "http", "jane:p%40ssword", "google.com", "", "", "",
       "http://jane:p%40ssword@google.com"},
      {"http://j@ne:password@google.com/p@th?q=@go", "http", "j%40ne:password", "google.com",
       "/p@th", "q=@go", "", "http://j%40ne:password@google.com/p@th?q=@go"},
      {"http://%3Fam:pa%3Fsword@google.com", "http", "%3Fam:pa%3Fsword", "google.com", "", "", ""},
      {"http://www.google.com/?q=go+language#foo&bar", "http", "", "www.google.com", "/",
       "q=go+language", "foo&bar"},
      {"http://www.google.com/?q=go+language#foo%26bar", "http", "", "www.google.com", "/",
       "q=go+language", "foo&bar"},
      {"file:///home/adg/rabbits", "file", "", "", "/home/adg/rabbits", "", ""},
      {"file:///C:/FooBar/Baz.txt", "file", "", "", "/C:/FooBar/Baz.txt", "", ""},
      {"a/b/c", "", "", "", "a/b/c", "", ""},
      {"http://192.168.0.1:8080/", "http", "", "192.168.0.1:8080", "/", "", ""},
      {"http://[fe80::1]:8080/", "http", "", "[fe80::1]:8080", "/", "", ""},
      {"http://[fe80::1%25en0]/", "http", "", "[fe80::1%en0]", "/", "", ""},
      {"http://[fe80::1%25%65%6e%301-._~]/", "http", "", "[fe80::1%en01-._~]", "/", "", "",
       "http://[fe80::1%25en01-._~]/"},
      {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media", "http", "", "rest.rsc.io",
       "/foo/bar/baz/quux", "alt=media", ""},
      {"mysql://a,b,c/bar", "mysql", "", "a,b,c", "/bar", "", ""},
      {"scheme://!$&'()*+,;=hello!:1/path", "scheme", "", "!$&'()*+,;=hello!:1", "/path", "", ""},
      {"http://host/!$&'()*+,;=:@[hello]", "http", "", "host", "/!$&'()*+,;=:@[hello]", "", ""},
      {"http://example.com/oid/[order_id]", "http", "", "example.com", "/oid/[order_id]", "", ""},
      {"http://192.168.0.2:/foo", "http", "", "192.168.0.2:", "/foo", "", ""},
      {"http://hello.\xE4\xB8\x96\xE7\x95\x8C.com/foo", "http", "", "hello.\xE4\xB8\x96\xE7\x95\x8C.com",
       "/foo", "", "", "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://hello.%e4%b8%96%e7%95%8c.com/foo", "http", "", "hello.\xE4\xB8\x96\xE7\x95\x8C.com",
       "/foo", "", "", "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://example.com//foo", "http", "", "example.com", "//foo", "", ""},
      {"myscheme://authority<\"hi\">/foo", "myscheme", "", "authority<\"hi\">", "/foo", "", ""},
      {"tcp://[2020::2020:20:2020:2020%25Windows%20Loves%20Spaces]:2020", "tcp", "",
       "[2020::2020:20:2020:2020%Windows Loves Spaces]:2020", "", "", ""},
      {"magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn", "magnet", "", "", "",
       "xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn", ""},
      {"http://host/#", "http", "", "host", "/", "", "", "http://host/"},
      {"*", "", "", "", "*", "", ""},
      {"./a:b", "", "", "", "./a:b", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->hasUser, !c.user.empty()) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->rawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->String(), c.want.empty() ? c.in : c.want) << c.in;
  }
}

TEST(URL, ParseDetails) {
  auto u = ParseURL("http://www.google.com/?");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->forceQuery);
  u = ParseURL("http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->rawPath, "/foo%2fbar/baz%2Fquux");
  EXPECT_EQ(u->EscapedPath(), "/foo%2fbar/baz%2Fquux");
  u = ParseURL("http://x/a%20b");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->rawPath, "");  // the default encoding, so no raw form is kept
  u = ParseURL("http://j@ne:p%40ss@host/");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Username(), "j@ne");
  EXPECT_EQ(u->Password(), "p@ss");
  EXPECT_TRUE(u->HasPassword());
  EXPECT_EQ(u->Redacted(), "http://j%40ne:xxxxx@host/");
  u = ParseURL("http://bob@host/");
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->HasPassword());
  EXPECT_EQ(u->Password(), "");
  EXPECT_EQ(u->Redacted(), "http://bob@host/");
  u = ParseURL("http://host#a");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->hasFragment);
}

TEST(URL, ParseErrors) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
      {"http://host/%", R"(parse "http://host/%": invalid URL escape "%")"},
      {"http://host/%2", R"(parse "http://host/%2": invalid URL escape "%2")"},
      {"http://host/#%zz", R"(parse "http://host/#%zz": invalid URL escape "%zz")"},
      {"http://x\n", R"(parse "http://x\n": net/url: invalid control character in URL)"},
      {"http://x/\x7F", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"a b:c/d", R"(parse "a b:c/d": first path segment in URL cannot contain colon)"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://[::1]a", R"(parse "http://[::1]a": invalid port "a" after host)"},
      {"http://host:8o/", R"(parse "http://host:8o/": invalid port ":8o" after host)"},
      {"http://us er@host", R"(parse "http://us er@host": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Text(), c.err);
  }
}

TEST(URL, HostnamePortRequestURI) {
  struct Case {
    std::string in, hostname, port, requestURI;
  };
  const Case cases[] = {
      {"http://[::1]:8080/a", "::1", "8080", "/a"},
      {"http://[::1]/", "::1", "", "/"},
      {"http://host", "host", "", "/"},
      {"http://host:", "host", "", "/"},
      {"http://1.2.3.4:80/b%20c?x=1", "1.2.3.4", "80", "/b%20c?x=1"},
      {"http://host/p?", "host", "", "/p?"},
      {"http://host/a%2Fb", "host", "", "/a%2Fb"},
      {"mailto:a@b", "", "", "a@b"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->RequestURI(), c.requestURI) << c.in;
  }
}

TEST(URL, ResolveReference) {
  struct Case {
    std::string base, ref, want;
  };
  const Case cases[] = {
      {"http://foo.com?a=b", "https://bar.com/", "https://bar.com/"},
      {"http://foo.com/", "https://bar.com/?a=b", "https://bar.com/?a=b"},
      {"http://foo.com/", "https://bar.com/?", "https://bar.com/?"},
      {"http://foo.com/bar", "mailto:foo@example.com", "mailto:foo@example.com"},
      {"http://foo.com/bar", "/baz", "http://foo.com/baz"},
      {"http://foo.com/bar?a=b#f", "/baz", "http://foo.com/baz"},
      {"http://foo.com/bar?a=b", "/baz?", "http://foo.com/baz?"},
      {"http://foo.com/bar?a=b", "/baz?c=d", "http://foo.com/baz?c=d"},
      {"http://foo.com/bar", "http://foo.com//baz", "http://foo.com//baz"},
      {"http://foo.com/bar", "http://foo.com///baz/quux", "http://foo.com///baz/quux"},
      {"https://foo.com/bar?a=b", "//bar.com/quux", "https://bar.com/quux"},
      {"http://foo.com", ".", "http://foo.com/"},
      {"http://foo.com/bar", ".", "http://foo.com/"},
      {"http://foo.com/bar/", ".", "http://foo.com/bar/"},
      {"http://foo.com", "bar", "http://foo.com/bar"},
      {"http://foo.com/", "bar", "http://foo.com/bar"},
      {"http://foo.com/bar/baz", "quux", "http://foo.com/bar/quux"},
      {"http://foo.com/bar/baz", "../quux", "http://foo.com/quux"},
      {"http://foo.com/bar/baz", "../../../../../quux", "http://foo.com/quux"},
      {"http://foo.com/bar", "..", "http://foo.com/"},
      {"http://foo.com/bar/baz", "./..", "http://foo.com/"},
      {"http://foo.com/bar/baz", "quux/dotdot/../tail", "http://foo.com/bar/quux/tail"},
      {"http://foo.com/bar/baz", "quux/./dotdot/dotdot/./.././../tail", "http://foo.com/bar/quux/tail"},
      {"http://foo.com/bar/baz", "quux/./dotdot/../dotdot/../dot/./tail/..", "http://foo.com/bar/quux/dot/"},
      {"http://foo.com/dot/./dotdot/../foo/bar", "../baz", "http://foo.com/dot/baz"},
      {"http://foo.com/bar", "...", "http://foo.com/..."},
      {"http://foo.com/bar", ".#frag", "http://foo.com/#frag"},
      {"http://example.org/", "#!$&%27()*+,;=", "http://example.org/#!$&%27()*+,;="},
      {"http://foo.com/foo%2fbar/", "../baz", "http://foo.com/baz"},
      {"http://foo.com/1/2%2f/3%2f4/5", "../../a/b/c", "http://foo.com/1/a/b/c"},
      {"http://foo.com/1/2/3", "./a%2f../../b/..%2fc", "http://foo.com/1/2/b/..%2fc"},
      {"http://foo.com/1/2%2f/3%2f4/5", "./a%2f../b/../c", "http://foo.com/1/2%2f/3%2f4/a%2f../c"},
      {"http://foo.com/foo%20bar/", "../baz", "http://foo.com/baz"},
      {"http://foo.com/foo", "../bar%2fbaz", "http://foo.com/bar%2fbaz"},
      {"http://foo.com/foo%2dbar/", "./baz-quux", "http://foo.com/foo%2dbar/baz-quux"},
      // RFC 3986 normal examples.
      {"http://a/b/c/d;p?q", "g:h", "g:h"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
      {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
      {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
      {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../", "http://a/"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      // RFC 3986 abnormal examples.
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", ".g", "http://a/b/c/.g"},
      {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
      {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
      {"http://a/b/c/d;p?q", "g#s/./x", "http://a/b/c/g#s/./x"},
      {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
      {"https://a/b/c/d;p?q", "//g?q", "https://g?q"},
      {"https://a/b/c/d;p?q", "//g#s", "https://g#s"},
      {"https://a/b/c/d;p?q", "//g/d/e/f?y#s", "https://g/d/e/f?y#s"},
      {"https://a/b/c/d;p#s", "?y", "https://a/b/c/d;p?y"},
      {"https://a/b/c/d;p?q#s", "?y", "https://a/b/c/d;p?y"},
      {"https://a/b/c/d;p?q#s", "?", "https://a/b/c/d;p?"},
      // Opaque URLs.
      {"https://foo.com/bar?a=b", "http:opaque", "http:opaque"},
      {"http:opaque?x=y#zzz", "https:/foo?a=b#frag", "https:/foo?a=b#frag"},
      {"http:opaque?x=y#zzz", "https:foo:bar", "https:foo:bar"},
      {"http:opaque?x=y#zzz", "https:bar/baz?a=b#frag", "https:bar/baz?a=b#frag"},
      {"http:opaque?x=y#zzz", "https://user@host:1234?a=b#frag", "https://user@host:1234?a=b#frag"},
      {"http:opaque?x=y#zzz", "?a=b#frag", "http:opaque?a=b#frag"},
      // Redirect targets the service may send.
      {"https://api.example/v1/files?page=2", "/v1/files?cursor=x", "https://api.example/v1/files?cursor=x"},
      {"http://127.0.0.1:8080/a/b", "http://127.0.0.1:9090/c", "http://127.0.0.1:9090/c"},
  };
  for (const auto& c : cases) {
    auto base = ParseURL(c.base);
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(base.has_value()) << c.base;
    ASSERT_TRUE(ref.has_value()) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.base << " + " << c.ref;
  }
}

TEST(URL, Escaping) {
  struct Case {
    std::string raw, query, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {" ?&=#+%!<>#\"{}|\\^[]`\xE2\x98\xBA\t:/@$'(),;*",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2C%3B%2A",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2C%3B%2A"},
      {"-_.~AZaz09", "-_.~AZaz09", "-_.~AZaz09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.raw), c.query) << c.raw;
    EXPECT_EQ(PathEscape(c.raw), c.path) << c.raw;
    EXPECT_EQ(QueryUnescape(c.query).value_or("<err>"), c.raw);
    EXPECT_EQ(PathUnescape(c.path).value_or("<err>"), c.raw);
  }
  EXPECT_EQ(QueryUnescape("a+b%20c").value_or("<err>"), "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c").value_or("<err>"), "a+b c");
  EXPECT_EQ(QueryUnescape("%C3%A9").value_or("<err>"), "\xC3\xA9");
  struct Bad {
    std::string in, err;
  };
  const Bad bad[] = {
      {"%", R"(invalid URL escape "%")"},
      {"%a", R"(invalid URL escape "%a")"},
      {"%zzzzz", R"(invalid URL escape "%zz")"},
      {"x%1", R"(invalid URL escape "%1")"},
      {"%G0", R"(invalid URL escape "%G0")"},
  };
  for (const auto& b : bad) {
    auto q = QueryUnescape(b.in);
    ASSERT_FALSE(q.has_value()) << b.in;
    EXPECT_EQ(q.error().Text(), b.err);
    EXPECT_FALSE(PathUnescape(b.in).has_value());
  }
}

TEST(URL, QueryValues) {
  QueryValues v;
  v.Set("name", "Ava");
  v.Add("friend", "Jess");
  v.Add("friend", "Sarah");
  v.Add("friend", "Zoe");
  EXPECT_EQ(v.Encode(), "friend=Jess&friend=Sarah&friend=Zoe&name=Ava");
  EXPECT_EQ(v.Get("friend"), "Jess");
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_TRUE(v.Has("name"));
  v.Set("friend", "Kim");
  v.Del("name");
  EXPECT_FALSE(v.Has("name"));
  v.Add("a b", "x&y=z");
  v.Add("B", "");
  EXPECT_EQ(v.Encode(), "B=&a+b=x%26y%3Dz&friend=Kim");  // byte order: upper case first
  EXPECT_EQ(QueryValues().Encode(), "");
}

TEST(URL, ParseQuery) {
  using Map = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string in;
    Map want;
    std::string err;  // "" when it parses
  };
  const Case cases[] = {
      {"a=1", {{"a", {"1"}}}, ""},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
      {"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}, ""},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, ""},
      {"a=%3B", {{"a", {";"}}}, ""},
      {"a%3Bb=1", {{"a;b", {"1"}}}, ""},
      {"a&&b=&=c", {{"a", {""}}, {"b", {""}}, {"", {"c"}}}, ""},
      {"", {}, ""},
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
      {"a;b=1", {}, "invalid semicolon separator in query"},
      {"a=1&a=2;a=banana", {}, "invalid semicolon separator in query"},
      {"a=%zz", {}, R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto q = ParseQuery(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(q.has_value()) << c.in << ": " << q.error().Text();
      EXPECT_EQ(q->All(), c.want) << c.in;
    } else {
      ASSERT_FALSE(q.has_value()) << c.in;
      EXPECT_EQ(q.error().Text(), c.err);
    }
  }
  // URL::Query keeps the good pairs, as Go's lenient form does.
  auto u = ParseURL("http://h/?a=1&a=2;a=banana&b=%zz&c=3");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Query().All(), (Map{{"a", {"1"}}, {"c", {"3"}}}));
}

}  // namespace
}  // namespace brindlecove::base
