// Opening, schema, column additions and one-time migrations, checked against the file itself.
#include <sqlite3.h>

#include <thread>
#include <utility>

#include "internal/state/db.hpp"
#include "internal/state/path.hpp"
#include "internal/state/test_support.hpp"

#ifdef _WIN32
#include <windows.h>

#include "internal/base/utf16.hpp"
#else
#include <sys/stat.h>

#include <cstdlib>
#endif

namespace brindlecove::state {
namespace {

using testing::Join;
using testing::RawDB;
using Rows = std::vector<std::vector<std::string>>;

// Adds nothing to the shared store fixture. The tests below use its path_, dir_, ctx_, clock_,
// Open, Options and CloseStore.
class Schema : public testing::StoreTest {};

// pragma table_info rows: name, type, not null, default, primary-key position.
struct TableColumns {
  const char* table;
  // Each inner row holds the five strings TableInfo returns, in table_info order, so a whole table
  // is checked with one equality.
  Rows columns;
};

// The exact shape a freshly created file must have. Column order counts too, since TableInfo sorts
// by cid. manifest_states has primary-key positions 1 and 2, so its key spans both roots together.
const TableColumns kExpected[] = {
    {"tokens",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"access_token", "TEXT", "1", "NULL", "0"},
      {"refresh_token", "TEXT", "1", "NULL", "0"},
      {"device_id", "TEXT", "0", "NULL", "0"},
      {"expires_at_unix", "INTEGER", "0", "NULL", "0"}}},
    {"settings",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"base_url", "TEXT", "0", "NULL", "0"},
      {"local_root", "TEXT", "0", "NULL", "0"},
      {"remote_root", "TEXT", "0", "NULL", "0"},
      {"storage_policy", "TEXT", "0", "NULL", "0"},
      {"auto_sync_on_start", "INTEGER", "1", "0", "0"},
      {"download_image_previews", "INTEGER", "1", "0", "0"},
      {"delete_local_duplicate_conflicts", "INTEGER", "1", "0", "0"},
      {"silent_startup", "INTEGER", "1", "0", "0"},
      {"start_at_login", "INTEGER", "1", "0", "0"},
      {"onboarding_completed", "INTEGER", "1", "0", "0"}}},
    {"file_states",
     {{"local_path", "TEXT", "0", "NULL", "1"},
      {"remote_path", "TEXT", "0", "NULL", "0"},
      {"remote_id", "TEXT", "0", "NULL", "0"},
      {"remote_hash", "TEXT", "0", "NULL", "0"},
      {"remote_etag", "TEXT", "0", "NULL", "0"},
      {"size", "INTEGER", "0", "NULL", "0"},
      {"mtime_unix", "INTEGER", "0", "NULL", "0"},
      {"fingerprint", "TEXT", "0", "NULL", "0"},
      {"last_sync_unix", "INTEGER", "0", "NULL", "0"},
      {"status", "TEXT", "0", "NULL", "0"}}},
    {"scan_entries",
     {{"local_path", "TEXT", "0", "NULL", "1"},
      {"size", "INTEGER", "0", "NULL", "0"},
      {"mtime_unix", "INTEGER", "0", "NULL", "0"},
      {"fingerprint", "TEXT", "0", "NULL", "0"},
      {"scanned_at_unix", "INTEGER", "0", "NULL", "0"}}},
    {"local_operations",
     {{"id", "INTEGER", "0", "NULL", "1"},
      {"local_root", "TEXT", "1", "NULL", "0"},
      {"path", "TEXT", "1", "NULL", "0"},
      {"operation", "TEXT", "1", "NULL", "0"},
      {"status", "TEXT", "1", "NULL", "0"},
      {"attempts", "INTEGER", "1", "0", "0"},
      {"last_error", "TEXT", "0", "NULL", "0"},
      {"created_unix", "INTEGER", "1", "NULL", "0"},
      {"updated_unix", "INTEGER", "1", "NULL", "0"}}},
    {"schema_migrations",
     {{"name", "TEXT", "0", "NULL", "1"}, {"applied_unix", "INTEGER", "1", "NULL", "0"}}},
    {"manifest_states",
     {{"local_root", "TEXT", "1", "NULL", "1"},
      {"remote_root", "TEXT", "1", "NULL", "2"},
      {"sync_token", "TEXT", "0", "NULL", "0"},
      {"manifest_etag", "TEXT", "0", "NULL", "0"},
      {"manifest_version", "TEXT", "0", "NULL", "0"},
      {"updated_unix", "INTEGER", "0", "NULL", "0"}}},
};

// upper(type) lets a type declared in lower case still match, and coalesce turns an absent default
// into the text NULL so every cell compares as a string. The table name is spliced into the query
// as a string literal.
Rows TableInfo(RawDB& raw, const std::string& table) {
  return raw.Query("select name, upper(type), \"notnull\", coalesce(dflt_value, 'NULL'), pk"
                   " from pragma_table_info('" + table + "') order by cid");
}

TEST_F(Schema, NewFileHasExactlyTheTablesColumnsIndexAndMigrationRows) {
  Open();
  RawDB raw(path_);
  for (const auto& t : kExpected) EXPECT_EQ(TableInfo(raw, t.table), t.columns) << t.table;

  // Ordering by rowid gives creation order, so this also fixes the order in which the schema
  // creates its objects. sqlite_sequence follows local_operations because SQLite makes it when the
  // first AUTOINCREMENT table is created. The autoindexes SQLite builds for non-integer primary
  // keys are filtered out.
  EXPECT_EQ(raw.Query("select type, name from sqlite_master where name not like 'sqlite_autoindex%'"
                      " order by rowid"),
            (Rows{{"table", "tokens"},
                  {"table", "settings"},
                  {"table", "file_states"},
                  {"table", "scan_entries"},
                  {"table", "local_operations"},
                  {"table", "sqlite_sequence"},
                  {"index", "idx_local_operations_root_status"},
                  {"table", "schema_migrations"},
                  {"table", "manifest_states"}}));
  // The index leads with local_root and status, then updated_unix, matching lookups by root and
  // status ordered by update time.
  EXPECT_EQ(raw.Query("select name from pragma_index_info('idx_local_operations_root_status')"
                      " order by seqno"),
            (Rows{{"local_root"}, {"status"}, {"updated_unix"}}));
  // Even a new file records both migrations, stamped with the fixture clock's value, which is the
  // value the older-database test resets the clock to after each case.
  EXPECT_EQ(raw.Query("select name, applied_unix from schema_migrations order by name"),
            (Rows{{"20260623_clear_beta_local_operations", "1760000000"},
                  {"20260715_require_explicit_desktop_consents", "1760000000"}}));
  // The migrations find nothing to change in empty tables, so every table stays empty.
  for (const char* t : {"tokens", "settings", "file_states", "scan_entries", "local_operations",
                        "manifest_states"})
    EXPECT_EQ(raw.One(std::string("select count(*) from ") + t), "0") << t;
  // A second connection sees wal because write-ahead logging, once set, is stored in the file
  // itself.
  EXPECT_EQ(raw.One("pragma journal_mode"), "wal");
}

// Three levels below dir_, none of which exist yet.
TEST_F(Schema, ParentFoldersAreCreated) {
  path_ = Join(Join(Join(dir_, "Roaming"), "Brindlecove"), "client.db");
  Open();
  EXPECT_TRUE(std::filesystem::exists(path_));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(Join(dir_, "Roaming").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permissions of the topmost folder
  // the store created.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

// A folder where the file should be makes the open fail, and the result carries no store.
TEST_F(Schema, OpeningAFolderFailsAndHandsOutNoStore) {
  std::filesystem::create_directories(path_);
  auto s = NewSQLiteStore(path_, Options());
  EXPECT_FALSE(s.has_value());
}

// A database written before the flag, policy and remote identity columns existed, holding
// settings and queued operations of the beta.
void WriteOldDatabase(const std::string& path, bool upperCasePolicy) {
  // This file has no tokens, scan_entries or manifest tables, and file_states lacks remote_hash
  // and remote_etag.
  RawDB raw(path);
  // In the upper-case case, STORAGE_POLICY already exists. SQLite column names ignore case, so the
  // column check must treat it as present rather than add it again.
  raw.Exec(std::string("create table settings (id integer primary key, base_url text,"
                       " local_root text, remote_root text") +
           (upperCasePolicy ? ", STORAGE_POLICY text" : "") +
           ");"
           "create table file_states (local_path text primary key, remote_path text,"
           " remote_id text, size integer, mtime_unix integer, fingerprint text,"
           " last_sync_unix integer, status text);"
           "create table local_operations (id integer primary key autoincrement,"
           " local_root text not null, path text not null, operation text not null,"
           " status text not null, attempts integer not null default 0, last_error text,"
           " created_unix integer not null, updated_unix integer not null);");
  raw.Exec("insert into settings (id, base_url, local_root, remote_root)"
           " values (1, 'https://svc', 'C:\\Sync', '/Team')");
  if (upperCasePolicy) raw.Exec("update settings set STORAGE_POLICY = 'cloud_only'");
  // The values follow the old column order: size 3, mtime 4, fingerprint '3:4', last sync 5.
  raw.Exec("insert into file_states values ('C:\\Sync\\a.txt', '/Team/a.txt', 'id1', 3, 4,"
           " '3:4', 5, 'clean')");
  // A queued operation left by the beta, which the clearing migration must remove.
  raw.Exec("insert into local_operations (local_root, path, operation, status, created_unix,"
           " updated_unix) values ('C:\\Sync', 'a.txt', 'removed', 'queued', 1, 1)");
}

TEST_F(Schema, OlderDatabaseGainsColumnsAndIsMigratedOnce) {
  struct Case {
    const char* name;
    bool upperCasePolicy;
    const char* policy;
  };
  // The case without the old column expects an empty policy, because the added column starts as
  // NULL.
  for (const Case& c : {Case{"lower", false, ""}, Case{"upper-case column", true, "cloud_only"}}) {
    SCOPED_TRACE(c.name);
    // The -wal and -shm files go too. Otherwise sidecar files from the previous case would sit
    // beside a newly written database.
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-wal");
    std::filesystem::remove(path_ + "-shm");
    WriteOldDatabase(path_, c.upperCasePolicy);

    auto& store = Open();
    auto settings = store.LoadSettings(ctx_);
    ASSERT_TRUE(settings) << settings.error().Text();
    EXPECT_EQ(*settings, (SettingsState{"https://svc", "C:\\Sync", "/Team", c.policy}));
    auto f = store.GetFileState(ctx_, "C:\\Sync\\a.txt");
    ASSERT_TRUE(f) << f.error().Text();
    // The two added columns read back as empty strings, between remote_id and size.
    EXPECT_EQ(*f, (FileState{"C:\\Sync\\a.txt", "/Team/a.txt", "id1", "", "", 3, 4, "3:4", 5,
                             "clean"}));
    auto ops = store.ListLocalOperations(ctx_, "C:\\Sync", {}, 0);
    ASSERT_TRUE(ops);
    EXPECT_TRUE(ops->empty()) << "the beta queue is cleared";
    {
      RawDB raw(path_);
      // Eleven and ten columns mean every missing column was added exactly once, including when
      // the policy column already existed in upper case.
      EXPECT_EQ(raw.Query("select count(*) from pragma_table_info('settings')"), (Rows{{"11"}}));
      EXPECT_EQ(raw.Query("select count(*) from pragma_table_info('file_states')"),
                (Rows{{"10"}}));
    }

    // Things written after the migrations survive the next opening untouched.
    SettingsState all{"u", "l", "r", "p", true, true, true, true, true, true};
    // Setting all six flags shows the consent migration does not run again on the next opening.
    ASSERT_TRUE(store.SaveSettings(ctx_, all));
    ASSERT_TRUE(store.EnqueueLocalOperation(ctx_, {0, "C:\\Sync", "b.txt", "removed", "queued"}));
    // The clock moves on, so a migration that ran again would be recorded with a different
    // applied_unix.
    clock_->Advance(100);
    auto& again = Open();
    EXPECT_EQ(*again.LoadSettings(ctx_), all);
    EXPECT_EQ(again.ListLocalOperations(ctx_, "C:\\Sync", {}, 0)->size(), 1u);
    RawDB raw(path_);
    // Both records still carry the first opening's time, so neither migration was repeated.
    EXPECT_EQ(raw.Query("select applied_unix from schema_migrations"),
              (Rows{{"1760000000"}, {"1760000000"}}));
    CloseStore();
    // Restores the starting time so the next case records the same migration stamp.
    clock_->Set(1760000000);
  }
}

// The file already has every settings column, with all six flags set. The migration clears five
// flags and leaves one set.
TEST_F(Schema, ConsentMigrationClearsFiveFlagsAndKeepsTheRest) {
  {
    RawDB raw(path_);
    raw.Exec("create table settings (id integer primary key, base_url text, local_root text,"
             " remote_root text, storage_policy text,"
             " auto_sync_on_start integer not null default 0,"
             " download_image_previews integer not null default 0,"
             " delete_local_duplicate_conflicts integer not null default 0,"
             " silent_startup integer not null default 0,"
             " start_at_login integer not null default 0,"
             " onboarding_completed integer not null default 0);"
             "insert into settings values (1, 'u', 'l', 'r', 'p', 1, 1, 1, 1, 1, 1);");
  }
  auto& store = Open();
  EXPECT_EQ(*store.LoadSettings(ctx_),
            (SettingsState{"u", "l", "r", "p", false, false, false, true, false, false}));
}

// A migration whose body fails leaves neither its changes nor its record; the next opening
// runs it again.
TEST_F(Schema, FailedMigrationRollsBackBodyAndRecordAndRunsAgain) {
  {
    RawDB raw(path_);
    // The trigger aborts any update on settings, so the consent migration's body fails while the
    // queue-clearing migration, which does not touch settings, succeeds.
    raw.Exec("create table settings (id integer primary key, base_url text, local_root text,"
             " remote_root text, storage_policy text,"
             " auto_sync_on_start integer not null default 0,"
             " download_image_previews integer not null default 0,"
             " delete_local_duplicate_conflicts integer not null default 0,"
             " silent_startup integer not null default 0,"
             " start_at_login integer not null default 0,"
             " onboarding_completed integer not null default 0);"
             "insert into settings values (1, 'u', 'l', 'r', 'p', 1, 1, 1, 1, 1, 1);"
             "create trigger block before update on settings"
             " begin select raise(abort, 'blocked'); end;");
  }
  auto failed = NewSQLiteStore(path_, Options());
  ASSERT_FALSE(failed);
  // The store's error keeps the trigger's message, so the failure can be traced to the statement
  // that raised it.
  EXPECT_NE(failed.error().Text().find("blocked"), std::string::npos) << failed.error().Text();
  {
    RawDB raw(path_);
    // Only the first migration's record survives, so each migration commits or rolls back on its
    // own.
    EXPECT_EQ(raw.Query("select name from schema_migrations"),
              (Rows{{"20260623_clear_beta_local_operations"}}));
    // The flag is still set, so the failed body's changes were rolled back along with its record.
    EXPECT_EQ(raw.One("select start_at_login from settings"), "1");
    // With the trigger gone, the next opening runs the consent migration again and it succeeds.
    raw.Exec("drop trigger block");
  }
  auto& store = Open();
  EXPECT_FALSE(store.LoadSettings(ctx_)->StartAtLogin);
  RawDB raw(path_);
  EXPECT_EQ(raw.One("select count(*) from schema_migrations"), "2");
}

// A second Close finds no handle and succeeds. Other calls then fail, except empty batches, which
// return before touching the connection.
TEST_F(Schema, ClosedStoreFailsEveryCallAndClosesOnce) {
  auto& store = Open();
  ASSERT_TRUE(store.Close());
  EXPECT_TRUE(store.Close()) << "no handle: nothing to do";
  EXPECT_FALSE(store.LoadSettings(ctx_));
  EXPECT_FALSE(store.UpsertFileState(ctx_, FileState{"a"}));
  EXPECT_TRUE(store.UpsertFileStates(ctx_, {})) << "an empty batch touches nothing";
  EXPECT_TRUE(store.UpsertScanEntries(ctx_, {}));
}

TEST_F(Schema, CancelledContextFailsEveryOperationWithItsError) {
  auto& store = Open();
  // The context is cancelled before any call, so each operation must notice it before doing any
  // work.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  std::vector<std::pair<const char*, base::Status>> calls;
  // Turns each Result into a Status so every call fits in one vector.
  auto st = [](auto r) { return r ? base::Ok() : base::Status(base::Fail(r.error())); };
  calls.emplace_back("ClearTokens", store.ClearTokens(ctx));
  calls.emplace_back("SaveTokens", store.SaveTokens(ctx, {"d", "a", "r", 1}));
  calls.emplace_back("LoadTokens", st(store.LoadTokens(ctx)));
  calls.emplace_back("SaveSettings", store.SaveSettings(ctx, {}));
  calls.emplace_back("LoadSettings", st(store.LoadSettings(ctx)));
  calls.emplace_back("UpsertFileState", store.UpsertFileState(ctx, {"a"}));
  calls.emplace_back("UpsertFileStates", store.UpsertFileStates(ctx, {{"a"}}));
  calls.emplace_back("UpsertScanEntries", store.UpsertScanEntries(ctx, {{"a"}}));
  calls.emplace_back("ListFileStates", st(store.ListFileStates(ctx, "")));
  calls.emplace_back("Enqueue", st(store.EnqueueLocalOperation(ctx, {0, "r", "p", "removed"})));
  calls.emplace_back("CompleteByID", st(store.MarkLocalOperationsCompleteByID(ctx, {1})));
  for (auto& [name, result] : calls) {
    ASSERT_FALSE(result) << name;
    // base::Is also accepts the canceled error when it is wrapped inside another error.
    EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled())) << name << ": "
                                                                << result.error().Text();
  }
  RawDB raw(path_);
  // Checked through a separate connection: the cancelled batch upserts wrote nothing.
  EXPECT_EQ(raw.One("select count(*) from file_states"), "0");
}

// A statement already running when its context ends is interrupted and reports the context's
// error, not SQLite's own.
TEST_F(Schema, RunningStatementIsInterruptedWhenItsContextEnds) {
  // A bare db::Database, not a store, so only the connection's interrupt path is tested.
  auto db = db::Database::Open(path_);
  ASSERT_TRUE(db);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // When ctx is cancelled, the connection is interrupted. reg must stay alive until Step returns.
  auto reg = ctx.OnCancel([&d = *db] { d.Interrupt(); });
  // The query ends its own context on its first row, then would count for a very long time.
  auto fire = [](sqlite3_context* c, int, sqlite3_value**) {
    auto* f = static_cast<base::CancelFunc*>(sqlite3_user_data(c));
    // exchange empties the function on its first call, so later rows do not cancel again.
    if (*f) std::exchange(*f, nullptr)();
    sqlite3_result_int(c, 0);
  };
  base::CancelFunc once = cancel;
  // User data points at once, which must outlive the statement that calls the function.
  ASSERT_EQ(sqlite3_create_function(db->Handle(), "cancel_now", 0, SQLITE_UTF8, &once, fire,
                                    nullptr, nullptr),
            SQLITE_OK);
  // The recursive count would run to four billion rows. cancel_now runs on the first row,
  // cancelling ctx partway through the statement.
  auto s = db->Prepare(ctx,
                       "with recursive n(i) as (select 1 union all select i + 1 from n"
                       " where i < 4000000000) select count(*) from n where cancel_now() = 0");
  ASSERT_TRUE(s);
  auto row = s->Step(ctx);
  ASSERT_FALSE(row);
  // The interrupt surfaces as the context's canceled error, not as SQLite's interrupt code.
  EXPECT_TRUE(base::Is(row.error(), base::ErrCanceled())) << row.error().Text();
}

// Another program holding the write lock makes a write wait for it instead of failing at once;
// a reader in the other program never blocks the writer.
TEST_F(Schema, WriteWaitsForAnotherProgramsLock) {
  auto& store = Open();
  RawDB reader(path_);
  // An open read transaction. In write-ahead-log mode it does not block writers.
  reader.Exec("begin; select count(*) from file_states;");
  RawDB other(path_);
  // BEGIN IMMEDIATE takes the write lock at once, before the store's write starts.
  other.Exec("begin immediate; insert into settings (id, base_url) values (1, 'other')");
  // The lock is released after 300 ms, well inside the store's busy time-out, so the store's write
  // can wait for it rather than fail.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Exec("commit");
  });
  auto st = store.UpsertFileState(ctx_, FileState{"a"});
  ASSERT_TRUE(st) << st.error().Text();
  release.join();
  reader.Exec("commit");
  // The store reads the row the other connection committed while the store was waiting.
  EXPECT_EQ(store.LoadSettings(ctx_)->BaseURL, "other");
}

// DefaultDBPath builds its path from the APPDATA variable, on every platform.
TEST_F(Schema, DefaultDBPathUsesAppData) {
#ifdef _WIN32
  auto set = [](const std::string& v) {
    // Windows keeps the environment in UTF-16, so the value is converted before it is set.
    SetEnvironmentVariableW(L"APPDATA", base::Utf8ToWide(v).c_str());
  };
#else
  auto set = [](const std::string& v) { setenv("APPDATA", v.c_str(), 1); };
#endif
  const char* old = std::getenv("APPDATA");
  // An unset variable is saved as empty, so restoring it leaves it set to an empty value.
  const std::string saved = old ? old : "";
  const std::string appData = Join(dir_, "Roaming");
  set(appData);
  auto p = DefaultDBPath();
  set("");
  // An empty APPDATA counts as unset, and DefaultDBPath fails instead of building a relative path.
  auto empty = DefaultDBPath();
  set(saved);

  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, Join(Join(appData, "Brindlecove"), "client.db"));
  // Opening at the default path must create the Brindlecove folder under the new APPDATA.
  auto s = NewSQLiteStore(*p, Options());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(std::filesystem::exists(*p)) << "the missing folders are created";
  ASSERT_FALSE(empty);
  // The error text is checked exactly, so the message itself is part of the contract.
  EXPECT_EQ(empty.error().Text(), "APPDATA not set");
}

}  // namespace
}  // namespace brindlecove::state
