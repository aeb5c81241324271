#include "internal/base/path.hpp"

#include <gtest/gtest.h>

namespace brindlecove::base {
namespace {

constexpr PathStyle kP = PathStyle::kPosix;
constexpr PathStyle kW = PathStyle::kWindows;

struct Pair {
  std::string in, want;
};

const Pair kCleanPosix[] = {
    {"abc", "abc"}, {"abc/def", "abc/def"}, {".", "."}, {"..", ".."}, {"../..", "../.."},
    {"/abc", "/abc"}, {"/", "/"}, {"", "."}, {"abc/", "abc"}, {"./", "."}, {"../", ".."},
    {"/abc/", "/abc"}, {"abc//def//ghi", "abc/def/ghi"}, {"//abc", "/abc"}, {"///abc", "/abc"},
    {"//abc//", "/abc"}, {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"}, {"abc/.", "abc"},
    {"abc/def/ghi/../jkl", "abc/def/jkl"}, {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"}, {"abc/def/../..", "."}, {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, {"/../abc", "/abc"},
    {"abc/./../def", "def"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
    {"a\\b/../c", "c"},
};

TEST(Path, CleanPosixAndSlash) {
  for (const auto& c : kCleanPosix) {
    EXPECT_EQ(CleanPath(c.in, kP), c.want) << c.in;
    EXPECT_EQ(CleanSlash(c.in), c.want) << c.in;
    EXPECT_EQ(CleanPath(c.want, kP), c.want) << "idempotent " << c.want;
  }
}

TEST(Path, CleanWindows) {
  const Pair cases[] = {
      {R"(c:)", R"(c:.)"},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:..\abc)", R"(c:..\abc)"},
      {R"(c:\b:\..\..\..\d)", R"(c:\d)"},
      {R"(C:/a//b/./c/)", R"(C:\a\b\c)"},
      {R"(\)", R"(\)"},
      {R"(/)", R"(\)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},
      {R"(\\i\..\i\c$)", R"(\\i\..\i\c$)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {R"(//host/share/foo/../baz)", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\a\b\..\c)", R"(\\a\b\c)"},
      {R"(\\a\b)", R"(\\a\b)"},
      {R"(.\c:)", R"(.\c:)"},
      {R"(.\c:\foo)", R"(.\c:\foo)"},
      {R"(.\c:foo)", R"(.\c:foo)"},
      {R"(//abc)", R"(\\abc)"},
      {R"(///abc)", R"(\\\abc)"},
      {R"(//abc//)", R"(\\abc\\)"},
      {R"(\\?\C:\)", R"(\\?\C:\)"},
      {R"(\\?\C:\a)", R"(\\?\C:\a)"},
      // Cleaning never moves an element with a colon to the front, nor makes a \??\ path.
      {R"(a/../c:)", R"(.\c:)"},
      {R"(a\..\c:)", R"(.\c:)"},
      {R"(a/../c:/a)", R"(.\c:\a)"},
      {R"(a/../../c:)", R"(..\c:)"},
      {R"(foo:bar)", R"(foo:bar)"},
      {R"(ab:/x/..)", R"(.\ab:)"},
      {R"(/a/../??/a)", R"(\.\??\a)"},
      {R"(a/b)", R"(a\b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in, kW), c.want) << c.in;
  // The POSIX cases hold on Windows too once separators are turned around.
  for (const auto& c : kCleanPosix) {
    // "//x" is a UNC name on Windows.
    if (c.in.find('\\') != std::string::npos || c.in.starts_with("//")) continue;
    EXPECT_EQ(CleanPath(FromSlash(c.in, kW), kW), FromSlash(c.want, kW)) << c.in;
  }
}

TEST(Path, Join) {
  struct Case {
    std::string a, b, want;
  };
  const Case posix[] = {
      {"a", "b", "a/b"}, {"a", "", "a"}, {"", "b", "b"}, {"/", "a", "/a"}, {"/", "/a", "/a"},
      {"", "", ""},      {"a/", "b", "a/b"}, {"a/", "", "a"}, {"a", "../b", "b"}, {"", "/", "/"},
  };
  for (const auto& c : posix) {
    EXPECT_EQ(JoinPath(c.a, c.b, kP), c.want) << c.a << " + " << c.b;
    EXPECT_EQ(JoinSlash(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
  const Case win[] = {
      {R"(directory)", R"(file)", R"(directory\file)"},
      {R"(C:\Windows\)", R"(System32)", R"(C:\Windows\System32)"},
      {R"(C:\Windows\)", R"()", R"(C:\Windows)"},
      {R"(C:\)", R"(Windows)", R"(C:\Windows)"},
      {R"(C:)", R"(a)", R"(C:a)"},
      {R"(C:)", R"(a\b)", R"(C:a\b)"},
      {R"(C:)", R"()", R"(C:.)"},
      {R"(C:)", R"(\a)", R"(C:\a)"},
      {R"(C:.)", R"(a)", R"(C:a)"},
      {R"(C:a)", R"(b)", R"(C:a\b)"},
      {R"(\\host\share)", R"(foo)", R"(\\host\share\foo)"},
      {R"(//host/share)", R"(foo/bar)", R"(\\host\share\foo\bar)"},
      {R"(\)", R"()", R"(\)"},
      {R"(\)", R"(a)", R"(\a)"},
      {R"(\\)", R"(a)", R"(\\a)"},
      {R"(\)", R"(\\a\b)", R"(\a\b)"},
      {R"(//)", R"(a)", R"(\\a)"},
      {R"(a:\b\c)", R"(x\..\y:\..\..\z)", R"(a:\b\z)"},
      {R"(\)", R"(??\a)", R"(\.\??\a)"},
      {R"()", R"()", R"()"},
  };
  for (const auto& c : win) EXPECT_EQ(JoinPath(c.a, c.b, kW), c.want) << c.a << " + " << c.b;
}

TEST(Path, Rel) {
  struct Case {
    std::string base, targ, want;  // "err" when no relative path exists
  };
  const Case posix[] = {
      {"a/b", "a/b", "."}, {"a/b/.", "a/b", "."}, {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"}, {"ab/cd", "ab/c", "../c"}, {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"}, {"a/b/../c", "a/b", "../b"}, {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"}, {"a/b/c/d", "a/b", "../.."}, {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"}, {"/a/b", "/a/b", "."}, {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/c/d", "../../c/d"}, {"/../../a/b", "/../../a/b/c/d", "c/d"}, {".", "a/b", "a/b"},
      {".", "..", ".."}, {"/", "/a", "a"}, {"A/b", "a/b", "../../a/b"},
      {"..", ".", "err"}, {"..", "a", "err"}, {"../..", "..", "err"}, {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const auto& c : posix) {
    std::string got;
    bool ok = RelPath(c.base, c.targ, &got, kP);
    EXPECT_EQ(ok ? got : "err", c.want) << c.base << " -> " << c.targ;
  }
  const Case win[] = {
      {R"(C:a\b\c)", R"(C:a/b/d)", R"(..\d)"},
      {R"(C:\)", R"(D:\)", "err"},
      {R"(C:)", R"(D:)", "err"},
      {R"(C:\Projects)", R"(c:\projects\src)", R"(src)"},
      {R"(C:\Projects)", R"(c:\projects)", R"(.)"},
      {R"(C:\Projects\a\..)", R"(c:\projects)", R"(.)"},
      {R"(\\host\share)", R"(\\host\share\file.txt)", R"(file.txt)"},
      {R"(C:\a\b)", R"(C:\a\c\d)", R"(..\c\d)"},
      {R"(C:\a)", R"(a)", "err"},
      {"C:\\\xC3\x84rger", "c:\\\xC3\xA4rger\\x", "x"},  // case folding beyond ASCII
  };
  for (const auto& c : win) {
    std::string got;
    bool ok = RelPath(c.base, c.targ, &got, kW);
    EXPECT_EQ(ok ? got : "err", c.want) << c.base << " -> " << c.targ;
  }
}

TEST(Path, DirBaseExt) {
  const Pair dirPosix[] = {
      {"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"}, {"/foo", "/"}, {"x/", "x"},
      {"abc", "."}, {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
  };
  for (const auto& c : dirPosix) {
    EXPECT_EQ(DirPath(c.in, kP), c.want) << c.in;
    EXPECT_EQ(DirSlash(c.in), c.want) << c.in;
  }
  const Pair dirWin[] = {
      {R"(c:)", R"(c:.)"},
      {R"(c:.)", R"(c:.)"},
      {R"(c:\a\b)", R"(c:\a)"},
      {R"(c:a\b)", R"(c:a)"},
      {R"(c:a\b\c)", R"(c:a\b)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\a)", R"(\\host\share\)"},
      {R"(\\host\share\a\b)", R"(\\host\share\a)"},
      {R"(\\\\)", R"(\\\\)"},
      {R"(C:/x/y)", R"(C:\x)"},
  };
  for (const auto& c : dirWin) EXPECT_EQ(DirPath(c.in, kW), c.want) << c.in;

  const Pair basePosix[] = {
      {"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"}, {"abc", "abc"},
      {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"},
  };
  for (const auto& c : basePosix) {
    EXPECT_EQ(BasePath(c.in, kP), c.want) << c.in;
    EXPECT_EQ(BaseSlash(c.in), c.want) << c.in;
  }
  EXPECT_EQ(BasePath(R"(a\b)", kP), R"(a\b)");
  const Pair baseWin[] = {
      {R"(c:\)", R"(\)"},           {R"(c:.)", R"(.)"},       {R"(c:\a\b)", R"(b)"},
      {R"(c:a\b)", R"(b)"},         {R"(c:a\b\c)", R"(c)"},   {R"(\\host\share\)", R"(\)"},
      {R"(\\host\share\a)", R"(a)"}, {R"(\\host\share\a\b)", R"(b)"}, {R"(c:/x/y.txt/)", R"(y.txt)"},
  };
  for (const auto& c : baseWin) EXPECT_EQ(BasePath(c.in, kW), c.want) << c.in;

  const Pair ext[] = {
      {"path.go", ".go"}, {"path.pb.go", ".go"}, {"a.dir/b", ""}, {"a.dir/b.go", ".go"},
      {"a.dir/", ""},     {".hidden", ".hidden"}, {"noext", ""},
  };
  for (const auto& c : ext) {
    EXPECT_EQ(ExtPath(c.in, kP), c.want) << c.in;
    EXPECT_EQ(ExtPath(c.in, kW), c.want) << c.in;
  }
  EXPECT_EQ(ExtPath(R"(a.dir\b)", kW), "");
  EXPECT_EQ(ExtPath(R"(a.dir\b)", kP), R"(.dir\b)");
}

TEST(Path, IsAbsAndVolume) {
  struct Case {
    std::string in;
    bool abs;
  };
  const Case posix[] = {{"", false}, {"/", true}, {"/usr/bin/gcc", true}, {"..", false},
                        {"/a/../bb", true}, {".", false}, {"lala", false}, {"C:\\x", false}};
  for (const auto& c : posix) EXPECT_EQ(IsAbsPath(c.in, kP), c.abs) << c.in;
  const Case win[] = {
      {R"(C:\)", true},       {R"(c\)", false},          {R"(c::)", false},
      {R"(c:)", false},       {R"(/)", false},           {R"(\)", false},
      {R"(\Windows)", false}, {R"(c:a\b)", false},       {R"(c:\a\b)", true},
      {R"(c:/a/b)", true},    {R"(\\host\share)", true}, {R"(\\host\share\foo)", true},
      {R"(//host/share/foo/bar)", true}, {R"(\\?\a\b\c)", true}, {R"(\??\a\b\c)", true},
  };
  for (const auto& c : win) EXPECT_EQ(IsAbsPath(c.in, kW), c.abs) << c.in;

  const Pair vol[] = {
      {R"(c:/foo/bar)", R"(c:)"},
      {R"(c:)", R"(c:)"},
      {R"(2:)", R"(2:)"},
      {R"()", R"()"},
      {R"(\\\host)", R"(\\\host)"},
      {R"(\\\host\)", R"(\\\host)"},
      {R"(\\\host\share)", R"(\\\host)"},
      {R"(\\host)", R"(\\host)"},
      {R"(//host)", R"(\\host)"},
      {R"(\\host\)", R"(\\host\)"},
      {R"(//host/)", R"(\\host\)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(//host/share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share)"},
      {R"(\\host\share\foo)", R"(\\host\share)"},
      {R"(\\.\C:)", R"(\\.\C:)"},
      {R"(\\.\C:\)", R"(\\.\C:)"},
      {R"(\\.\UNC\host\share\x)", R"(\\.\UNC\host\share)"},
      {R"(\\?\C:\x)", R"(\\?\C:)"},
      {R"(a\b)", R"()"},
  };
  for (const auto& c : vol) {
    EXPECT_EQ(VolumeName(c.in, kW), c.want) << c.in;
    EXPECT_EQ(VolumeName(c.in, kP), "") << c.in;
  }
}

TEST(Path, AbsAgainstWorkingDirectory) {
  struct Case {
    std::string p, cwd, want;
  };
  const Case posix[] = {
      {"a/b", "/home/u", "/home/u/a/b"}, {"/x/../y", "/home", "/y"}, {"..", "/home/u", "/home"},
      {"", "/w", "/w"},
  };
  for (const auto& c : posix) EXPECT_EQ(AbsPath(c.p, c.cwd, kP), c.want) << c.p;
  const Case win[] = {
      {R"(a)", R"(C:\w)", R"(C:\w\a)"},
      {R"(\x)", R"(D:\w)", R"(D:\x)"},
      {R"(C:x)", R"(c:\w)", R"(c:\w\x)"},
      {R"(E:x)", R"(C:\w)", R"(E:\x)"},
      {R"(\\h\s\x\..)", R"(C:\w)", R"(\\h\s\)"},
      {R"(D:/a/./b)", R"(C:\w)", R"(D:\a\b)"},
  };
  for (const auto& c : win) EXPECT_EQ(AbsPath(c.p, c.cwd, kW), c.want) << c.p;
}

TEST(Path, SlashConversions) {
  EXPECT_EQ(ToSlash(R"(a\b/c)", kW), "a/b/c");
  EXPECT_EQ(FromSlash("a/b\\c", kW), R"(a\b\c)");
  EXPECT_EQ(ToSlash(R"(a\b)", kP), R"(a\b)");
  EXPECT_EQ(FromSlash("a/b", kP), "a/b");
  EXPECT_EQ(Separator(kW), '\\');
  EXPECT_EQ(Separator(kP), '/');
  EXPECT_TRUE(IsSeparator('/', kW));
  EXPECT_TRUE(IsSeparator('\\', kW));
  EXPECT_FALSE(IsSeparator('\\', kP));
}

}  // namespace
}  // namespace brindlecove::base
