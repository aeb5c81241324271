#include "internal/sync/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlecove::sync {
namespace {

TEST(CanonicalRemotePath, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {".", "/"},
      {"/", "/"},
      {"docs\\a\\b.txt", "/docs/a/b.txt"},
      {"  /a//b/  ", "/a/b"},
      {"a/./b/../c", "/a/c"},
      {"/../x", "/x"},
      {"a%20b", "/a b"},
      {"a+b", "/a+b"},
      {"%2Fx", "/x"},
      {"50%", "/50%"},
      {"/a/%2E%2E/b", "/b"},       // decoded before cleaning
      {"/100%25.txt", "/100%.txt"},
      {"/bad%zzname", "/bad%zzname"},  // malformed escape keeps the whole text undecoded
      {"\\\\server\\share", "/server/share"},
      {"/caf\xC3\xA9/", "/caf\xC3\xA9"},
      {"/already/clean.txt", "/already/clean.txt"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a\xC2\xA0", "/a"},  // a trailing no-break space is trimmed too
      {"/a\t", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalRemotePath(c.in), c.want) << "input: " << c.in;
  }
}

TEST(CanonicalLocalRemotePath, KeepsPercentInLocalNames) {
  // A local file really named "a%20b.txt" must not become "a b.txt" in the cloud, and
  // "x%2Fy.txt" must not turn into a folder.
  EXPECT_EQ(canonicalLocalRemotePath("docs\\a%20b.txt"), "/docs/a%20b.txt");
  EXPECT_EQ(canonicalLocalRemotePath("x%2Fy.txt"), "/x%2Fy.txt");
  EXPECT_EQ(canonicalLocalRemotePath(" a//b/./c/ "), "/a/b/c");
  EXPECT_EQ(canonicalLocalRemotePath("  "), "");
  EXPECT_NE(canonicalLocalRemotePath("a%20b.txt"), canonicalLocalRemotePath("a b.txt"));
}

TEST(DeterministicOperationID, KnownDigestAndTrimming) {
  EXPECT_EQ(deterministicOperationID({"abc"}), "desktop-ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(deterministicOperationID({"  move \t", "id1"}), deterministicOperationID({"move", "id1"}));
  // "a" then an empty part digests "a\0", which differs from the single part "a".
  EXPECT_NE(deterministicOperationID({"a", ""}), deterministicOperationID({"a"}));
  // Joining by NUL keeps part boundaries apart.
  EXPECT_NE(deterministicOperationID({"ab", "c"}), deterministicOperationID({"a", "bc"}));
  EXPECT_EQ(deterministicOperationID({"delete", "id", "/p", "v1"}).size(), 40u);
}

TEST(BodySnippet, TrimsAndCutsByBytes) {
  EXPECT_EQ(bodySnippet("  \n "), "");
  EXPECT_EQ(bodySnippet("  oops \n"), "oops");
  std::string exact(300, 'x');
  EXPECT_EQ(bodySnippet(exact), exact);
  std::string big(1000, 'y');
  EXPECT_EQ(bodySnippet(big), std::string(300, 'y') + "...");
}

}  // namespace
}  // namespace brindlecove::sync
