/*
 * Table tests that pin down the keys produced under Windows and slash rules, the rule chosen by
 * operating-system name, lower-casing without case folding, and which spellings Equal treats as
 * one file.
 */
#include "internal/pathidentity/path.hpp"

#include <gtest/gtest.h>

namespace brindlecove::pathidentity {
namespace {

using base::PathStyle;

struct KeyCase {
  const char* path;
  const char* key;
};

// Under Windows rules both slash kinds become backslashes, ".." never climbs above a drive root, a
// bare "C:" keeps a dot, and a server-share prefix stays as one unit.
TEST(Key, WindowsRules) {
  const KeyCase cases[] = {
      {"C:/Sync/Docs/A.TXT", "c:\\sync\\docs\\a.txt"},
      {"c:\\sync\\docs\\a.txt", "c:\\sync\\docs\\a.txt"},
      {"C:\\Sync\\.\\Docs\\..\\a.txt", "c:\\sync\\a.txt"},
      {"C:\\Sync\\", "c:\\sync"},
      {"C:\\", "c:\\"},
      {"C:", "c:."},
      {"C:\\..\\x", "c:\\x"},
      {"C:\\\\Sync//x", "c:\\sync\\x"},
      {"", "."},
      {"..\\a\\..\\..\\b", "..\\..\\b"},
      {"Docs\\A.txt", "docs\\a.txt"},
      {"\\\\Server\\Share\\X", "\\\\server\\share\\x"},
      {"//Server/Share/Dir/", "\\\\server\\share\\dir"},
      {"C:\\\xc3\x84rger\\\xc3\x96L.txt", "c:\\\xc3\xa4rger\\\xc3\xb6l.txt"},  // Ä Ö
      {"C:\\\xce\xa3\xce\x9f", "c:\\\xcf\x83\xce\xbf"},                       // Greek ΣΟ
      {"C:\\\xd0\x96", "c:\\\xd0\xb6"},                                       // Cyrillic Ж
      {"C:\\\xc4\xb0", "c:\\i"},  // İ: the simple mapping gives a plain i
  };
  for (const auto& c : cases) EXPECT_EQ(Key(c.path, PathStyle::kWindows), c.key) << c.path;
}

// Under slash rules case is kept, a backslash is an ordinary name character, and the leading ".."
// parts of a relative path survive cleaning.
TEST(Key, PosixRulesKeepCaseAndBackslashes) {
  const KeyCase cases[] = {
      {"/Sync/Docs/A.TXT", "/Sync/Docs/A.TXT"},
      {"/Sync/./Docs/../a.txt", "/Sync/a.txt"},
      {"/Sync/", "/Sync"},
      {"/", "/"},
      {"", "."},
      {"a\\B", "a\\B"},
      {"../a/../../b", "../../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Key(c.path, PathStyle::kPosix), c.key) << c.path;
}

// An unrecognised name, including a differently capitalised "Windows", gets only slash cleaning,
// so the drive path keeps its case and its forward slash.
TEST(Key, ByOperatingSystemName) {
  EXPECT_EQ(keyForOS("windows", "C:/A/B"), "c:\\a\\b");
  EXPECT_EQ(keyForOS("darwin", "/Users/A/../B"), "/users/b");
  EXPECT_EQ(keyForOS("linux", "/Users/A/../B"), "/Users/B");
  EXPECT_EQ(keyForOS("Windows", "C:/A"), "C:/A") << "the name is matched exactly";
}

TEST(Key, LowerCasesWithoutFolding) {
  // Straße and STRASSE are different names: lower-casing is not case folding.
  EXPECT_FALSE(Equal("C:\\Stra\xc3\x9f" "e", "C:\\STRASSE", PathStyle::kWindows));
  EXPECT_TRUE(Equal("C:\\Stra\xc3\x9f" "e", "C:\\STRA\xc3\x9f" "E", PathStyle::kWindows));
}

// Cleaning never turns a relative path absolute or changes the drive, and slash rules compare
// case, so only spellings that agree after cleaning and lower-casing match.
TEST(Equal, SpellingsOfTheSameFile) {
  struct Case {
    const char* a;
    const char* b;
    PathStyle style;
    bool equal;
  };
  const Case cases[] = {
      {"C:/Sync/Docs/A.TXT", "c:\\sync\\docs\\a.txt", PathStyle::kWindows, true},
      {"C:\\Sync\\a.txt", "Sync\\a.txt", PathStyle::kWindows, false},
      {"C:\\Sync\\a.txt", "D:\\Sync\\a.txt", PathStyle::kWindows, false},
      {"/Sync/a.txt", "/sync/a.txt", PathStyle::kPosix, false},
      {"/Sync//a.txt", "/Sync/a.txt", PathStyle::kPosix, true},
      {"/Sync/a.txt", "Sync/a.txt", PathStyle::kPosix, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Equal(c.a, c.b, c.style), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace brindlecove::pathidentity
