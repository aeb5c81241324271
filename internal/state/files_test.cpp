// File states, scan entries, manifest states and the root filter.
#include <thread>

#include "internal/state/test_support.hpp"

namespace brindlecove::state {
namespace {

using testing::RawDB;
using Rows = std::vector<std::vector<std::string>>;

// Fixture whose Open, ctx_ and path_ give each test a fresh store and the database file path for
// raw access.
class Files : public testing::StoreTest {};

// Only the paths and status vary; every other field is fixed, so tests can compare whole structs
// with ==.
FileState State(std::string local, std::string remote, std::string status = "clean") {
  return FileState{std::move(local), std::move(remote), "id", "hash", "etag", 10, 20, "10:20", 30,
                   std::move(status)};
}

TEST_F(Files, UpsertGetAndDelete) {
  auto& s = Open();
  // A missing path fails with the sentinel error, which both SameAs and base::Is recognise.
  auto missing = s.GetFileState(ctx_, "C:\\Sync\\a.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrNoFileStateStored()));
  EXPECT_EQ(missing.error().Text(), "no file state stored");

  FileState f = State("C:\\Sync\\a.txt", "/a.txt");
  ASSERT_TRUE(s.UpsertFileState(ctx_, f));
  EXPECT_EQ(*s.GetFileState(ctx_, f.LocalPath), f);
  // Every column is replaced; empty texts stay empty texts, not null.
  FileState g{f.LocalPath, "/b.txt", "", "", "", 1, 2, "", 3, "remote_only"};
  ASSERT_TRUE(s.UpsertFileState(ctx_, g));
  EXPECT_EQ(*s.GetFileState(ctx_, f.LocalPath), g);
  // Lookup compares the exact text, so a different letter case is a different key even for a
  // Windows-style path.
  EXPECT_FALSE(s.GetFileState(ctx_, "c:\\sync\\a.txt")) << "paths are exact text";
  {
    RawDB raw(path_);
    EXPECT_EQ(raw.One("select count(*) from file_states where remote_id is null"), "0");
  }

  // Two scan entries exist, so the deletion below shows that only the entry at the same path is
  // removed with the state.
  ASSERT_TRUE(s.UpsertScanEntry(ctx_, {f.LocalPath, 1, 2, "1:2", 5}));
  ASSERT_TRUE(s.UpsertScanEntry(ctx_, {"C:\\Sync\\other.txt", 1, 2, "1:2", 5}));
  ASSERT_TRUE(s.DeleteFileState(ctx_, f.LocalPath));
  EXPECT_TRUE(base::Is(s.GetFileState(ctx_, f.LocalPath).error(), ErrNoFileStateStored()));
  auto e = s.GetScanEntry(ctx_, f.LocalPath);
  ASSERT_FALSE(e) << "the scan entry goes with the state";
  EXPECT_TRUE(e.error().SameAs(ErrNoScanEntryStored()));
  EXPECT_EQ(e.error().Text(), "no scan entry stored");
  EXPECT_TRUE(s.GetScanEntry(ctx_, "C:\\Sync\\other.txt"));
  EXPECT_TRUE(s.DeleteFileState(ctx_, "C:\\never\\stored")) << "unknown path is no error";
}

// A row written directly, with its text columns left NULL, must read back with empty strings
// rather than failing.
TEST_F(Files, NullsFromOtherWritersReadAsEmpty) {
  auto& s = Open();
  {
    RawDB raw(path_);
    raw.Exec("insert into file_states (local_path, size, mtime_unix, last_sync_unix)"
             " values ('p', 1, 2, 3)");
  }
  EXPECT_EQ(*s.GetFileState(ctx_, "p"), (FileState{"p", "", "", "", "", 1, 2, "", 3, ""}));
}

// Order is by remote path, then local path. Under C:\Sync on Windows the "" remote comes first,
// then the two "/b" rows by local path, then "/c" and "/d". SyncOther and D: are filtered out.
TEST_F(Files, ListIsOrderedByRemoteThenLocalPathAndFilteredByRoot) {
  auto& s = Open();
  for (const auto& f : {State("C:\\Sync\\b\\c.txt", "/b"), State("C:\\Sync\\a.txt", "/b"),
                        State("c:\\SYNC\\z.txt", ""), State("C:\\SyncOther\\x.txt", "/a"),
                        State("D:\\Sync\\a.txt", "/a"), State("C:\\Sync", "/c"),
                        State("C:\\Sync\\..dots", "/d")})
    ASSERT_TRUE(s.UpsertFileState(ctx_, f));

  auto paths = [&](const std::string& root) {
    std::vector<std::string> out;
    auto list = s.ListFileStates(ctx_, root);
    EXPECT_TRUE(list) << list.error().Text();
    if (list)
      for (const auto& f : *list) out.push_back(f.LocalPath);
    return out;
  };
  // Roots compare by this platform's rules.
#ifdef _WIN32
  EXPECT_EQ(paths("C:\\Sync"),
            (std::vector<std::string>{"c:\\SYNC\\z.txt", "C:\\Sync\\a.txt", "C:\\Sync\\b\\c.txt",
                                      "C:\\Sync", "C:\\Sync\\..dots"}));
#else
  // Under POSIX rules the backslash paths are plain names, so only the exact text "C:\Sync"
  // matches; "c:\SYNC\z.txt" also differs in case.
  EXPECT_EQ(paths("C:\\Sync"), (std::vector<std::string>{"C:\\Sync"}))
      << "a backslash is no separator here";
#endif
  // A root of only whitespace means no filter: all seven rows come back, with the "" remote first,
  // then "/a", "/b", "/c" and "/d".
  EXPECT_EQ(paths("  "),
            (std::vector<std::string>{"c:\\SYNC\\z.txt", "C:\\SyncOther\\x.txt", "D:\\Sync\\a.txt",
                                      "C:\\Sync\\a.txt", "C:\\Sync\\b\\c.txt", "C:\\Sync",
                                      "C:\\Sync\\..dots"}));
}

TEST(IsUnderRoot, WindowsAndPosixRules) {
  struct Case {
    const char* path;
    const char* root;
    base::PathStyle style;
    bool under;
  };
  using base::PathStyle;
  // The cases cover these rules: a trailing separator on the root is ignored; Windows compares
  // case-insensitively and accepts "/"; a name such as "..hidden" stays inside while a "..\" step
  // leaves; a sibling sharing a prefix, another drive or share, or a relative path is outside; a
  // blank root matches everything.
  const Case cases[] = {
      {"C:\\Sync", "C:\\Sync", PathStyle::kWindows, true},
      {"C:\\Sync\\a.txt", "C:\\Sync", PathStyle::kWindows, true},
      {"c:\\SYNC\\b\\c.txt", "C:\\Sync", PathStyle::kWindows, true},
      {"C:/Sync/b", "C:\\Sync\\", PathStyle::kWindows, true},
      {"C:\\Sync\\..hidden", "C:\\Sync", PathStyle::kWindows, true},
      {"C:\\SyncOther\\x.txt", "C:\\Sync", PathStyle::kWindows, false},
      {"D:\\Sync\\a.txt", "C:\\Sync", PathStyle::kWindows, false},
      {"C:\\a.txt", "C:\\Sync", PathStyle::kWindows, false},
      {"Sync\\a.txt", "C:\\Sync", PathStyle::kWindows, false},
      {"C:\\Sync\\..\\x", "C:\\Sync", PathStyle::kWindows, false},
      {"\\\\srv\\share\\x", "\\\\SRV\\Share", PathStyle::kWindows, true},
      {"\\\\srv\\other\\x", "\\\\srv\\share", PathStyle::kWindows, false},
      {"anything", "", PathStyle::kWindows, true},
      {"anything", " \t", PathStyle::kWindows, true},
      {"/home/u/Sync/a", "/home/u/Sync", PathStyle::kPosix, true},
      {"/home/u/Sync", "/home/u/Sync/", PathStyle::kPosix, true},
      {"/home/u/sync/a", "/home/u/Sync", PathStyle::kPosix, false},
      {"/home/u/SyncOther/a", "/home/u/Sync", PathStyle::kPosix, false},
      {"/home/u/Sync/..x", "/home/u/Sync", PathStyle::kPosix, true},
      {"rel/a", "/home/u/Sync", PathStyle::kPosix, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isUnderRoot(c.path, c.root, c.style), c.under) << c.path << " in " << c.root;
}

TEST_F(Files, ScanEntryIsRewrittenOnlyWhenTheFileChanged) {
  struct Case {
    const char* name;
    ScanEntry next;
    ScanEntry want;
  };
  // The next entries in the cases all carry scan time 200. The stored time moves from 100 to 200
  // only when size, mtime or fingerprint differs.
  const ScanEntry first{"p", 10, 20, "10:20", 100};
  const Case cases[] = {
      {"unchanged keeps the first scan time", {"p", 10, 20, "10:20", 200}, first},
      {"size", {"p", 11, 20, "10:20", 200}, {"p", 11, 20, "10:20", 200}},
      {"time", {"p", 10, 21, "10:20", 200}, {"p", 10, 21, "10:20", 200}},
      {"fingerprint", {"p", 10, 20, "x", 200}, {"p", 10, 20, "x", 200}},
  };
  auto& s = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the file state also removes its scan entry, which resets each case to a clean
    // start.
    ASSERT_TRUE(s.DeleteFileState(ctx_, "p"));
    ASSERT_TRUE(s.UpsertScanEntry(ctx_, first));
    ASSERT_TRUE(s.UpsertScanEntry(ctx_, c.next));
    EXPECT_EQ(*s.GetScanEntry(ctx_, "p"), c.want);
    // The same through the batch form.
    ASSERT_TRUE(s.DeleteFileState(ctx_, "p"));
    // Runs the same check through the batch call, which must apply the same unchanged-entry rule.
    ASSERT_TRUE(s.UpsertScanEntries(ctx_, {first}));
    ASSERT_TRUE(s.UpsertScanEntries(ctx_, {c.next}));
    EXPECT_EQ(*s.GetScanEntry(ctx_, "p"), c.want);
  }

  // A stored null fingerprint equals a new empty one.
  {
    RawDB raw(path_);
    // Stored with a NULL fingerprint and time 50. The upsert below passes "" and time 60; the time
    // stays 50 because NULL and empty compare equal.
    raw.Exec("insert into scan_entries values ('n', 1, 2, null, 50)");
  }
  ASSERT_TRUE(s.UpsertScanEntry(ctx_, {"n", 1, 2, "", 60}));
  EXPECT_EQ(s.GetScanEntry(ctx_, "n")->ScannedAtUnix, 50);
}

// A trigger stands in for a row the database refuses half way through a batch.
TEST_F(Files, BatchWritesAreAllOrNothing) {
  auto& s = Open();
  ASSERT_TRUE(s.UpsertFileState(ctx_, State("keep", "/old")));
  ASSERT_TRUE(s.UpsertScanEntry(ctx_, {"keep", 1, 1, "1:1", 1}));
  {
    RawDB raw(path_);
    raw.Exec("create trigger refuse_fs before insert on file_states when new.local_path = 'bad'"
             " begin select raise(abort, 'refused'); end;"
             "create trigger refuse_se before insert on scan_entries when new.local_path = 'bad'"
             " begin select raise(abort, 'refused'); end;");
  }
  std::vector<FileState> states;
  std::vector<ScanEntry> entries;
  // 500 items: the first updates the existing "keep" row, and the last, "bad", is refused by the
  // trigger. The refusal must undo the 498 inserts and the update of "keep" alike.
  for (int i = 0; i < 500; ++i) {
    std::string p = i == 499 ? "bad" : i == 0 ? "keep" : "f" + std::to_string(i);
    states.push_back(State(p, "/new"));
    entries.push_back({p, 9, 9, "9:9", 9});
  }
  auto st = s.UpsertFileStates(ctx_, states);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("refused"), std::string::npos) << st.error().Text();
  auto se = s.UpsertScanEntries(ctx_, entries);
  ASSERT_FALSE(se);

  RawDB raw(path_);
  // "keep" still holds "/old", so the update made earlier in the same batch was rolled back too.
  EXPECT_EQ(raw.Query("select local_path, remote_path from file_states"), (Rows{{"keep", "/old"}}));
  EXPECT_EQ(raw.Query("select local_path, size from scan_entries"), (Rows{{"keep", "1"}}));

  // Without "bad", all 499 items succeed, including "keep", which changes to "/new", so 499 rows
  // match.
  states.pop_back();
  ASSERT_TRUE(s.UpsertFileStates(ctx_, states)) << "the store is usable after the rollback";
  EXPECT_EQ(raw.One("select count(*) from file_states where remote_path = '/new'"), "499");
}

// Another thread's single write must not land inside a batch and be rolled back with it.
TEST_F(Files, BatchTransactionDoesNotSwallowOtherThreadsWrites) {
  auto& s = Open();
  {
    RawDB raw(path_);
    raw.Exec("create trigger refuse before insert on file_states when new.local_path = 'bad'"
             " begin select raise(abort, 'refused'); end;");
  }
  std::vector<FileState> batch;
  // 2000 good rows plus a final refused one, so every batch fails and must leave no "/b" rows.
  for (int i = 0; i < 2000; ++i) batch.push_back(State("b" + std::to_string(i), "/b"));
  batch.push_back(State("bad", "/b"));
  for (int round = 0; round < 5; ++round) {
    // Writes 50 single rows per round while the batch runs. Over 5 rounds that gives 250 rows, all
    // of which must survive the batch rollbacks.
    std::jthread writer([&] {
      for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(s.UpsertFileState(ctx_, State("single" + std::to_string(round * 50 + i), "/s")));
    });
    EXPECT_FALSE(s.UpsertFileStates(ctx_, batch));
  }
  RawDB raw(path_);
  EXPECT_EQ(raw.One("select count(*) from file_states where remote_path = '/s'"), "250");
  EXPECT_EQ(raw.One("select count(*) from file_states where remote_path = '/b'"), "0");
}

// Manifest states are keyed by the exact (local root, remote root) text pair.
TEST_F(Files, ManifestStatesByExactPair) {
  auto& s = Open();
  auto missing = s.LoadManifestState(ctx_, "C:\\Sync", "/Team");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrNoManifestStateStored()));
  EXPECT_EQ(missing.error().Text(), "no manifest state stored");

  // A time of 0 is replaced when saving, so the read below does not return 0.
  ASSERT_TRUE(s.SaveManifestState(ctx_, {"C:\\Sync", "/Team", "tok1", "tag1", "v1", 0}));
  EXPECT_EQ(*s.LoadManifestState(ctx_, "C:\\Sync", "/Team"),
            (ManifestState{"C:\\Sync", "/Team", "tok1", "tag1", "v1", 1760000000}))
      << "0 stores the current time";
  // An explicit time such as 42 is stored as given, and an empty tag stays empty.
  ASSERT_TRUE(s.SaveManifestState(ctx_, {"C:\\Sync", "/Team", "tok2", "", "v2", 42}));
  EXPECT_EQ(*s.LoadManifestState(ctx_, "C:\\Sync", "/Team"),
            (ManifestState{"C:\\Sync", "/Team", "tok2", "", "v2", 42}));
  EXPECT_TRUE(base::Is(s.LoadManifestState(ctx_, "c:\\sync", "/Team").error(),
                       ErrNoManifestStateStored()));
  // The remote root is compared case-sensitively too, so "/team" misses "/Team".
  EXPECT_TRUE(base::Is(s.LoadManifestState(ctx_, "C:\\Sync", "/team").error(),
                       ErrNoManifestStateStored()));
  {
    RawDB raw(path_);
    // A row with only its keys set reads back with empty texts and time 0.
    raw.Exec("insert into manifest_states (local_root, remote_root) values ('L', 'R')");
  }
  EXPECT_EQ(*s.LoadManifestState(ctx_, "L", "R"), (ManifestState{"L", "R", "", "", "", 0}));
}

}  // namespace
}  // namespace brindlecove::state
