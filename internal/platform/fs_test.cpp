/*
 * Google Test cases for the fs.hpp API, run against a fresh ScratchDir in each test. They check
 * that errors are classed as ErrNotExist or ErrExist and carry a SystemErrorCode, that TempFile
 * replaces a target only on Commit and otherwise leaves nothing behind, and that File positions,
 * Stat and ListDir fields, long and non-ASCII paths, and the user-folder lookups behave as
 * described. Windows-only and Linux-only checks are chosen with _WIN32.
 */
#include "internal/platform/fs.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "internal/platform/testutil_test.hpp"

namespace brindlecove::platform {
namespace {

using testutil::Join;
using testutil::ScratchDir;

// Records a failure but still returns "" so the calling test keeps going and can report its other
// checks.
std::string MustRead(const std::string& path) {
  auto r = ReadFile(path);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : std::string();
}

TEST(FsTest, MissingPathsAreClassifiedAsNotExist) {
  ScratchDir dir;
  std::string missing = dir.Sub("nope");
  std::string missingParent = Join(missing, "child.txt");
  struct Case {
    const char* name;
    base::Status status;
  };
  // Turns any Result into a Status so that calls with different result types can sit in one table.
  auto st = [](auto r) -> base::Status {
    if (r) return base::Ok();
    return base::Fail(r.error());
  };
  // Each call runs once, here, while the table is built, and the loop below only inspects the
  // stored statuses.
  Case cases[] = {
      {"Stat", st(Stat(missing))},
      {"Lstat", st(Lstat(missing))},
      {"Stat below a missing folder", st(Stat(missingParent))},
      {"ReadFile", st(ReadFile(missing))},
      {"Open", st(File::Open(missing))},
      {"ListDir", st(ListDir(missing))},
      {"Remove", Remove(missing)},
      {"Rename", Rename(missing, dir.Sub("other"))},
      {"SetFileTimes", SetFileTimes(missing, 1000)},
      {"WriteFile below a missing folder", WriteFile(missingParent, "x")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_TRUE(base::Is(c.status.error(), ErrNotExist())) << c.name << ": " << c.status.error().Text();
    // Checks that the message contains the path, since every entry's path includes "nope".
    EXPECT_NE(c.status.error().Text().find("nope"), std::string::npos) << c.name << ": " << c.status.error().Text();
    EXPECT_NE(base::As<SystemErrorCode>(c.status.error()), nullptr) << c.name;
  }
  // Missing things are not errors for these.
  EXPECT_TRUE(RemoveAll(missing));
}

TEST(FsTest, ExistingTargetsAreClassifiedAsExist) {
  ScratchDir dir;
  std::string a = dir.Sub("a.txt"), b = dir.Sub("b.txt");
  ASSERT_TRUE(WriteFile(a, "A"));
  ASSERT_TRUE(WriteFile(b, "B"));
  // a and b both exist, so the rename has to fail, and the reads below check that neither file was
  // touched.
  auto s = RenameNoReplace(a, b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrExist())) << s.error().Text();
  EXPECT_EQ(MustRead(a), "A");
  EXPECT_EQ(MustRead(b), "B");

  // kOpenExclusive together with kOpenCreate turns an existing file into an ErrExist failure
  // instead of opening it.
  auto f = File::Open(a, kOpenWrite | kOpenCreate | kOpenExclusive);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrExist())) << f.error().Text();

  // With the target missing, the same call succeeds and moves the content.
  ASSERT_TRUE(RenameNoReplace(a, dir.Sub("c.txt")));
  EXPECT_EQ(MustRead(dir.Sub("c.txt")), "A");
}

TEST(FsTest, TempFileReplacesTargetOnlyOnCommit) {
  ScratchDir dir;
  std::string target = dir.Sub("state.json");
  ASSERT_TRUE(WriteFile(target, "old"));

  auto t = TempFile::Create(dir.path(), "state-*.tmp");
  ASSERT_TRUE(t) << t.error().Text();
  std::string tmpPath = t->path();
  // A rename only replaces the target atomically within one file system, so the temporary file has
  // to be created next to it.
  EXPECT_TRUE(tmpPath.starts_with(dir.path())) << "made in the target's folder: " << tmpPath;
  ASSERT_TRUE(t->Write("new content"));
  // Not committed yet: readers still see the old content.
  EXPECT_EQ(MustRead(target), "old");
  ASSERT_TRUE(t->Commit(target));
  EXPECT_EQ(MustRead(target), "new content");
  // After Commit the temporary name is gone, since it was renamed onto the target.
  EXPECT_TRUE(base::Is(Stat(tmpPath).error(), ErrNotExist()));
}

TEST(FsTest, TempFileIsRemovedWithoutCommit) {
  ScratchDir dir;
  std::string target = dir.Sub("target");
  ASSERT_TRUE(WriteFile(target, "keep me"));
  std::string tmpPath;
  {
    // Leaving this block destroys t without Commit, which must remove its file.
    auto t = TempFile::Create(dir.path(), "x*");
    ASSERT_TRUE(t);
    tmpPath = t->path();
    ASSERT_TRUE(t->Write("half written"));
    EXPECT_TRUE(Stat(tmpPath));
  }
  EXPECT_TRUE(base::Is(Stat(tmpPath).error(), ErrNotExist()));
  EXPECT_EQ(MustRead(target), "keep me");
  auto entries = ListDir(dir.path());
  ASSERT_TRUE(entries);
  // Only the target is left, so the discarded temporary file is not still listed.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "target");

  // A moved-from temp file does not remove the file twice; a kept one stays.
  auto t1 = TempFile::Create(dir.path(), "y*");
  ASSERT_TRUE(t1);
  // After the move only t2 owns the file; the destruction of the moved-from *t1 must not remove
  // it.
  TempFile t2 = std::move(*t1);
  std::string kept = t2.path();
  ASSERT_TRUE(t2.Keep());
  EXPECT_TRUE(Stat(kept));
}

TEST(FsTest, TempFilePatternRules) {
  ScratchDir dir;
  auto a = TempFile::Create(dir.path(), "pre-*-post");
  ASSERT_TRUE(a);
  // Drops the folder and the one separator after it, which leaves only the file name.
  std::string name = a->path().substr(dir.path().size() + 1);
  EXPECT_TRUE(name.starts_with("pre-")) << name;
  EXPECT_TRUE(name.ends_with("-post")) << name;
  // "pre--post" is the pattern without its "*"; a longer name shows that the "*" was replaced by a
  // non-empty string.
  EXPECT_GT(name.size(), std::string("pre--post").size());

  auto b = TempFile::Create(dir.path(), "plain");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->path().substr(dir.path().size() + 1).starts_with("plain"));
  EXPECT_NE(a->path(), b->path());

  // A separator in the pattern is rejected, so the file cannot end up outside dir.
  EXPECT_FALSE(TempFile::Create(dir.path(), "a/b*"));
}

TEST(FsTest, RenameReplacesAnOpenTarget) {
  ScratchDir dir;
  std::string a = dir.Sub("a"), b = dir.Sub("b");
  ASSERT_TRUE(WriteFile(a, "new"));
  ASSERT_TRUE(WriteFile(b, "old"));
  {
#ifndef _WIN32
    // Another reader has the target open. (On Windows whether an open target can be replaced
    // depends on the file system, so it is only checked here.)
    auto reader = File::Open(b);
    ASSERT_TRUE(reader);
#endif
    // On Linux rename replaces the name, and the reader keeps its open descriptor to the old file.
    auto s = Rename(a, b);
    ASSERT_TRUE(s) << s.error().Text();
  }
  EXPECT_EQ(MustRead(b), "new");
  EXPECT_TRUE(base::Is(Stat(a).error(), ErrNotExist()));
}

TEST(FsTest, StatListAndTimes) {
  ScratchDir dir;
  std::string f = dir.Sub("file.bin");
  ASSERT_TRUE(WriteFile(f, std::string(1234, 'x')));
  ASSERT_TRUE(MkdirAll(dir.Sub("sub")));
  ASSERT_TRUE(SetFileTimes(f, 1700000000, 500000000));

  auto st = Stat(f);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 1234);
  EXPECT_FALSE(st->isDir);
  EXPECT_FALSE(st->isSymlink);
  EXPECT_EQ(st->mtimeUnix, 1700000000);
  EXPECT_EQ(st->mtimeNsec, 500000000);
  // 1700000000 s plus 500000000 ns is 1700000000500 ms, so ModTime keeps the sub-second part.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(st->ModTime().time_since_epoch()).count(),
            1700000000500LL);
#ifdef _WIN32
  EXPECT_TRUE(st->hasAttributes);
  EXPECT_EQ(st->attributes & 0x10u, 0u);  // not FILE_ATTRIBUTE_DIRECTORY
#endif

  auto d = Stat(dir.Sub("sub"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isDir);

  auto entries = ListDir(dir.path());
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "file.bin");
  EXPECT_EQ((*entries)[0].info.size, 1234);
  EXPECT_EQ((*entries)[0].info.mtimeUnix, 1700000000);
  EXPECT_FALSE((*entries)[0].info.isDir);
  EXPECT_EQ((*entries)[1].name, "sub");
  EXPECT_TRUE((*entries)[1].info.isDir);

  // Times before 1970 survive too.
  ASSERT_TRUE(SetFileTimes(f, -86400));
  // -86400 is one day's worth of seconds before the epoch; the sign has to survive both the set
  // and the read.
  EXPECT_EQ(Stat(f)->mtimeUnix, -86400);
}

TEST(FsTest, MkdirAllAndRemoveAll) {
  ScratchDir dir;
  std::string deep = Join(Join(Join(dir.path(), "a"), "b"), "c");
  ASSERT_TRUE(MkdirAll(deep));
  // The second call finds every element already there and must still succeed.
  ASSERT_TRUE(MkdirAll(deep));  // already there
  ASSERT_TRUE(WriteFile(Join(deep, "f.txt"), "x"));
  ASSERT_TRUE(WriteFile(Join(dir.Sub("a"), "g.txt"), "y"));

  // A file in the way.
  auto s = MkdirAll(Join(Join(deep, "f.txt"), "under"));
  EXPECT_FALSE(s);

  // Remove refuses a folder with content; RemoveAll takes everything.
  auto r = Remove(dir.Sub("a"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrExist())) << r.error().Text();
  ASSERT_TRUE(RemoveAll(dir.Sub("a")));
  EXPECT_TRUE(base::Is(Stat(dir.Sub("a")).error(), ErrNotExist()));
}

// Marks a file read-only the platform's way.
void MakeReadOnly(const std::string& path) {
#ifdef _WIN32
  ASSERT_TRUE(SetFileAttributesW(WinPath(path).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
#else
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
#endif
}

TEST(FsTest, ReadOnlyFilesAreRemovedAndAttributesShow) {
  ScratchDir dir;
  std::string f = dir.Sub("ro.txt");
  ASSERT_TRUE(WriteFile(f, "x"));
  MakeReadOnly(f);
  auto st = Stat(f);
  ASSERT_TRUE(st);
#ifdef _WIN32
  EXPECT_EQ(st->attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            static_cast<std::uint32_t>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  auto listed = ListDir(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].info.attributes, st->attributes);
#else
  EXPECT_EQ(st->mode & 0777, 0444u);
#endif
  // The message is built from a second Remove call, which only runs when the first one failed.
  ASSERT_TRUE(Remove(f)) << Remove(f).error().Text();
  EXPECT_TRUE(base::Is(Stat(f).error(), ErrNotExist()));

  std::string sub = dir.Sub("sub");
  ASSERT_TRUE(MkdirAll(sub));
  ASSERT_TRUE(WriteFile(Join(sub, "ro2.txt"), "y"));
  MakeReadOnly(Join(sub, "ro2.txt"));
  // RemoveAll has to remove the read-only file inside the folder as well as the folder itself.
  ASSERT_TRUE(RemoveAll(sub));
  EXPECT_TRUE(base::Is(Stat(sub).error(), ErrNotExist()));
}

TEST(FsTest, FileReadWriteSeek) {
  ScratchDir dir;
  std::string p = dir.Sub("rw.bin");
  auto f = File::Create(p);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("0123456789"));
  // The file holds "0123456789"; writing "AB" at offset 3 gives "012AB56789".
  ASSERT_TRUE(f->WriteAt("AB", 3));
  EXPECT_EQ(*f->Seek(0, Whence::kCurrent), 10);  // WriteAt leaves the position alone
  char buf[16] = {};
  // Four bytes from offset 2 of "012AB56789" are "2AB5".
  auto n = f->ReadAt(buf, 4, 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "2AB5");
  EXPECT_EQ(*f->ReadAt(buf, 4, 100), 0u);  // past the end
  // The 10-byte file ends at 10, and 10 - 3 = 7.
  ASSERT_EQ(*f->Seek(-3, Whence::kEnd), 7);
  // Asks for 16 bytes, but only the 3 bytes from 7 to the end exist, so n is 3.
  n = f->ReadFull(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "789");
  EXPECT_EQ(*f->Read(buf, sizeof buf), 0u);
  // Cutting "012AB56789" to 4 bytes leaves "012A".
  ASSERT_TRUE(f->Truncate(4));
  EXPECT_EQ(*f->Size(), 4);
  ASSERT_TRUE(f->Sync());
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(MustRead(p), "012A");
  // Close has already run, so Write has to report an error instead of writing.
  EXPECT_FALSE(f->Write("x"));  // closed

  // Without kOpenTruncate the 4 existing bytes stay, and kOpenAppend puts "++" after them.
  auto app = File::Open(p, kOpenWrite | kOpenAppend);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Write("++"));
  ASSERT_TRUE(app->Close());
  EXPECT_EQ(MustRead(p), "012A++");
}

TEST(FsTest, WriteFileAtomicReplacesContent) {
  ScratchDir dir;
  std::string p = dir.Sub("settings.json");
  // The second call replaces a file that already exists, which exercises the rename-over path.
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  EXPECT_EQ(MustRead(p), "two");
  auto entries = ListDir(dir.path());
  ASSERT_TRUE(entries);
  // Exactly one entry means the temporary file from each call was renamed away rather than left
  // behind.
  EXPECT_EQ(entries->size(), 1u) << "no temporary file is left behind";
}

TEST(FsTest, NonAsciiNames) {
  ScratchDir dir;
  std::string name = "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x81.txt";  // été 日本 📁
  std::string p = dir.Sub(name);
  ASSERT_TRUE(WriteFile(p, "unicode"));
  EXPECT_EQ(MustRead(p), "unicode");
  auto entries = ListDir(dir.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  // The listed name has to come back as the same UTF-8 bytes that were written.
  EXPECT_EQ((*entries)[0].name, name);
}

TEST(FsTest, LongPaths) {
  ScratchDir dir;
  // Well past MAX_PATH (260) in total, each element within the 255 limit.
  std::string p = dir.path();
  // Adds six elements of 60 characters, each with a separator, or 366 characters on top of
  // dir.path().
  for (int i = 0; i < 6; ++i) p = Join(p, std::string(60, static_cast<char>('a' + i)));
  ASSERT_GT(p.size(), 300u);
  ASSERT_TRUE(MkdirAll(p)) << MkdirAll(p).error().Text();
  std::string f = Join(p, "file.txt");
  ASSERT_TRUE(WriteFile(f, "deep")) << WriteFile(f, "deep").error().Text();
  EXPECT_EQ(MustRead(f), "deep");
  auto st = Stat(f);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->size, 4);
  ASSERT_TRUE(SetFileTimes(f, 1600000000));
  EXPECT_EQ(Stat(f)->mtimeUnix, 1600000000);
  auto entries = ListDir(p);
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 1u);
  std::string g = Join(p, "renamed.txt");
  ASSERT_TRUE(Rename(f, g));
  // The temporary file is created and committed in the deep folder, so these paths take the
  // long-path handling too.
  auto t = TempFile::Create(p, "t*");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(t->Write("temp"));
  ASSERT_TRUE(t->Commit(g));
  EXPECT_EQ(MustRead(g), "temp");
  // Removing the first 60-character element removes the whole deep tree under it.
  ASSERT_TRUE(RemoveAll(Join(dir.path(), std::string(60, 'a'))));
  EXPECT_TRUE(base::Is(Stat(g).error(), ErrNotExist()));
}

TEST(FsTest, UserFoldersFollowTheEnvironment) {
#ifdef _WIN32
  ScopedEnv a("AppData", "C:\\Users\\u\\AppData\\Roaming");
  ScopedEnv l("LocalAppData", "C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(*UserConfigDir(), "C:\\Users\\u\\AppData\\Roaming");
  // On Windows the cache folder and LocalAppDataDir both come from %LocalAppData%.
  EXPECT_EQ(*UserCacheDir(), "C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(*LocalAppDataDir(), "C:\\Users\\u\\AppData\\Local");
  {
    ScopedEnv gone("AppData", std::nullopt);
    EXPECT_FALSE(UserConfigDir());
  }
  EXPECT_FALSE(TempDir().empty());
  // The trailing separator that GetTempPathW returns must be stripped.
  EXPECT_NE(TempDir().back(), '\\');
#else
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv xc("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv xh("XDG_CACHE_HOME", "/var/cache/u");
  // XDG_CONFIG_HOME is unset, so the path is built from HOME plus "/.config".
  EXPECT_EQ(*UserConfigDir(), "/home/u/.config");
  // A non-empty XDG_CACHE_HOME is used as it is, without HOME.
  EXPECT_EQ(*UserCacheDir(), "/var/cache/u");
  EXPECT_EQ(*HomeDir(), "/home/u");
  {
    ScopedEnv rel("XDG_CONFIG_HOME", "relative");
    // A relative XDG value is an error rather than a fallback to HOME.
    EXPECT_FALSE(UserConfigDir());
  }
  {
    ScopedEnv nohome("HOME", std::nullopt);
    // Without HOME and without an XDG value neither lookup has anything to build from.
    EXPECT_FALSE(UserConfigDir());
    EXPECT_FALSE(HomeDir());
  }
  ScopedEnv tmp("TMPDIR", std::nullopt);
  // TMPDIR is unset, so TempDir falls back to "/tmp".
  EXPECT_EQ(TempDir(), "/tmp");
#endif
}

}  // namespace
}  // namespace brindlecove::platform
