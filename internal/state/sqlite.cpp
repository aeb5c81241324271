/*
 * Keeps the client's lasting state in one SQLite file: tokens sealed by the protector, a single
 * settings row, manifest, file and scan records, and a queue of local operations. NewSQLiteStore
 * opens the file, sets WAL journaling and secure deletion, then builds the schema. After that,
 * most methods take the connection through begin, which checks the schema once and then holds the
 * connection mutex for the whole call, with the caller's cancellation wired to interrupt the
 * running statement. Schema setup creates missing tables, adds columns that older files lack, and
 * runs each named migration at most once. Queue rows move from queued to running, then to complete
 * or retrying; the Mark methods report how many rows changed.
 */
#include "internal/state/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "internal/base/text.hpp"
#include "internal/state/dir.hpp"

namespace brindlecove::state {

namespace {

// WAL lets readers go on while a writer commits. The busy timeout makes a locked database wait up
// to 5000 ms before a call fails with SQLITE_BUSY.
constexpr const char* kPragmas =
    "pragma journal_mode = wal;"
    "pragma synchronous = normal;"
    "pragma busy_timeout = 5000;";

// Freed pages and cells are zeroed, so that a token value that was replaced or deleted does not
// stay readable in the file.
constexpr const char* kSecureDelete = "pragma secure_delete = on;";

// Runs at every opening. "if not exists" makes it create only missing tables and never alter an
// existing one, which is why kColumnAdditions exists. The tokens and settings tables hold a single
// row with id 1. The queue index covers the filter on root and status and the ordering by update
// time.
constexpr const char* kSchema =
    "create table if not exists tokens ("
    " id integer primary key,"
    " access_token text not null,"
    " refresh_token text not null,"
    " device_id text,"
    " expires_at_unix integer);"
    "create table if not exists settings ("
    " id integer primary key,"
    " base_url text,"
    " local_root text,"
    " remote_root text,"
    " storage_policy text,"
    " auto_sync_on_start integer not null default 0,"
    " download_image_previews integer not null default 0,"
    " delete_local_duplicate_conflicts integer not null default 0,"
    " silent_startup integer not null default 0,"
    " start_at_login integer not null default 0,"
    " onboarding_completed integer not null default 0);"
    "create table if not exists file_states ("
    " local_path text primary key,"
    " remote_path text,"
    " remote_id text,"
    " remote_hash text,"
    " remote_etag text,"
    " size integer,"
    " mtime_unix integer,"
    " fingerprint text,"
    " last_sync_unix integer,"
    " status text);"
    "create table if not exists scan_entries ("
    " local_path text primary key,"
    " size integer,"
    " mtime_unix integer,"
    " fingerprint text,"
    " scanned_at_unix integer);"
    "create table if not exists local_operations ("
    " id integer primary key autoincrement,"
    " local_root text not null,"
    " path text not null,"
    " operation text not null,"
    " status text not null,"
    " attempts integer not null default 0,"
    " last_error text,"
    " created_unix integer not null,"
    " updated_unix integer not null);"
    "create index if not exists idx_local_operations_root_status"
    " on local_operations(local_root, status, updated_unix);"
    "create table if not exists schema_migrations ("
    " name text primary key,"
    " applied_unix integer not null);"
    "create table if not exists manifest_states ("
    " local_root text not null,"
    " remote_root text not null,"
    " sync_token text,"
    " manifest_etag text,"
    " manifest_version text,"
    " updated_unix integer,"
    " primary key(local_root, remote_root));";

// A column that a file created before the column existed may lack. definition is pasted as SQL
// after the column name.
struct ColumnAddition {
  const char* table;
  const char* column;
  const char* definition;
};

// SQLite refuses to add a NOT NULL column without a default, so each such entry carries "default
// 0", and existing rows read 0.
constexpr ColumnAddition kColumnAdditions[] = {
    {"settings", "storage_policy", "text"},
    {"settings", "auto_sync_on_start", "integer not null default 0"},
    {"settings", "download_image_previews", "integer not null default 0"},
    {"settings", "delete_local_duplicate_conflicts", "integer not null default 0"},
    {"settings", "silent_startup", "integer not null default 0"},
    {"settings", "start_at_login", "integer not null default 0"},
    {"settings", "onboarding_completed", "integer not null default 0"},
    {"file_states", "remote_hash", "text"},
    {"file_states", "remote_etag", "text"},
};

// name is the key recorded in schema_migrations; body is SQL that is executed as given.
struct Migration {
  const char* name;
  const char* body;
};

// Applied in array order at every schema preparation, skipping names already recorded. A body
// therefore runs once per database file, and renaming an entry would make it run again.
constexpr Migration kMigrations[] = {
    {"20260623_clear_beta_local_operations", "delete from local_operations"},
    {"20260715_require_explicit_desktop_consents",
     "update settings set auto_sync_on_start = 0, download_image_previews = 0,"
     " silent_startup = 0, start_at_login = 0, onboarding_completed = 0"},
};

// Pasted literally into queries as an IN list. Complete rows are history and never match it.
constexpr const char* kPending = "('queued', 'retrying', 'running')";

// Each batch binds 900 ids plus the update time, 901 parameters, below the 999 host parameters
// that older SQLite builds allow by default.
constexpr size_t kCompleteByIDBatch = 900;

// Order must match the indexes 0 to 9 that ReadFileState reads.
const char* kFileStateColumns =
    "local_path, remote_path, remote_id, remote_hash, remote_etag, size, mtime_unix,"
    " fingerprint, last_sync_unix, status";

// One row per local_path; a repeat replaces every column with the new values. Parameter order
// matches BindFileState.
const char* kUpsertFileState =
    "insert into file_states (local_path, remote_path, remote_id, remote_hash, remote_etag,"
    " size, mtime_unix, fingerprint, last_sync_unix, status)"
    " values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " on conflict(local_path) do update set remote_path = excluded.remote_path,"
    " remote_id = excluded.remote_id, remote_hash = excluded.remote_hash,"
    " remote_etag = excluded.remote_etag, size = excluded.size,"
    " mtime_unix = excluded.mtime_unix, fingerprint = excluded.fingerprint,"
    " last_sync_unix = excluded.last_sync_unix, status = excluded.status";

// An unchanged file keeps its earlier scan time.
const char* kUpsertScanEntry =
    "insert into scan_entries (local_path, size, mtime_unix, fingerprint, scanned_at_unix)"
    " values (?, ?, ?, ?, ?)"
    " on conflict(local_path) do update set size = excluded.size,"
    " mtime_unix = excluded.mtime_unix, fingerprint = excluded.fingerprint,"
    " scanned_at_unix = excluded.scanned_at_unix"
    " where scan_entries.size is not excluded.size"
    " or scan_entries.mtime_unix is not excluded.mtime_unix"
    " or coalesce(scan_entries.fingerprint, '') is not coalesce(excluded.fingerprint, '')";

// Order must match the indexes 0 to 8 that ReadLocalOperation reads.
const char* kLocalOperationColumns =
    "id, local_root, path, operation, status, attempts, last_error, created_unix, updated_unix";

// Binds each value in order from parameter 1; the first failure is returned.
struct Binder {
  // Held by reference, so the Binder must not outlive the statement it binds.
  db::Statement& s;
  // SQLite numbers parameters from 1.
  int next = 1;
  // Keeps the first failed bind; once it fails, later calls bind nothing.
  base::Status st = base::Ok();
  // Integral values, bool included, are bound as int64; anything else must convert to string_view.
  // For example, int(true) binds 1.
  template <typename T>
  Binder& operator()(const T& v) {
    if (st) {
      if constexpr (std::is_integral_v<T>)
        st = s.Bind(next, static_cast<std::int64_t>(v));
      else
        st = s.Bind(next, std::string_view(v));
    }
    // Advances even when binding is skipped, so the position always matches the number of calls.
    ++next;
    return *this;
  }
};

// Binds the ten fields in the placeholder order of kUpsertFileState.
base::Status BindFileState(db::Statement& s, const FileState& f) {
  Binder b{s};
  b(f.LocalPath)(f.RemotePath)(f.RemoteID)(f.RemoteHash)(f.RemoteETag)(f.Size)(f.MTimeUnix)(
      f.Fingerprint)(f.LastSyncUnix)(f.Status);
  return b.st;
}

// Binds the five fields in the placeholder order of kUpsertScanEntry.
base::Status BindScanEntry(db::Statement& s, const ScanEntry& e) {
  Binder b{s};
  b(e.LocalPath)(e.Size)(e.MTimeUnix)(e.Fingerprint)(e.ScannedAtUnix);
  return b.st;
}

FileState ReadFileState(const db::Statement& s) {
  FileState f;
  f.LocalPath = s.Text(0);
  f.RemotePath = s.Text(1);
  f.RemoteID = s.Text(2);
  f.RemoteHash = s.Text(3);
  f.RemoteETag = s.Text(4);
  f.Size = s.Int(5);
  f.MTimeUnix = s.Int(6);
  f.Fingerprint = s.Text(7);
  f.LastSyncUnix = s.Int(8);
  f.Status = s.Text(9);
  return f;
}

LocalOperation ReadLocalOperation(const db::Statement& s) {
  LocalOperation op;
  op.ID = s.Int(0);
  op.LocalRoot = s.Text(1);
  op.Path = s.Text(2);
  op.Operation = s.Text(3);
  op.Status = s.Text(4);
  op.Attempts = s.Int(5);
  op.LastError = s.Text(6);
  op.CreatedUnix = s.Int(7);
  op.UpdatedUnix = s.Int(8);
  return op;
}

// Steps to the end and collects every row; no rows give an empty vector. A step error drops the
// rows already read and returns only the error.
base::Result<std::vector<LocalOperation>> ReadLocalOperations(const base::Context& ctx,
                                                              db::Statement& s) {
  std::vector<LocalOperation> out;
  for (;;) {
    auto row = s.Step(ctx);
    if (!row) return base::Fail(row.error());
    if (!*row) return out;
    out.push_back(ReadLocalOperation(s));
  }
}

// For example, n = 3 gives "?, ?, ?". n = 0 gives an empty string, which would leave "in ()", so
// both callers pass at least 1.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The wall clock, for stores built without one.
class WallClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  Steady::time_point SteadyNow() const override { return Steady::now(); }
  // Returns whatever the context's SleepFor returns.
  bool Sleep(const base::Context& ctx, Steady::duration d) const override {
    return ctx.SleepFor(d);
  }
};

// True only for SQLITE_BUSY or SQLITE_LOCKED; an error that carries no SQLite code counts as not
// busy.
bool IsBusy(const base::Error& e) {
  const auto* code = base::As<db::SQLiteCode>(e);
  return code && (code->code == SQLITE_BUSY || code->code == SQLITE_LOCKED);
}

}  // namespace

// One store operation: holds the connection for its whole length and interrupts the running
// statement when the caller's context ends.
class SQLiteStore::Op {
 public:
  // Takes a lock that is already held on conn_ and the cancel registration that begin made after
  // locking.
  Op(std::unique_lock<std::mutex> lk, base::CancelRegistration reg)
      : lk_(std::move(lk)), reg_(std::move(reg)) {}
  // Movable so that begin can return it inside a Result.
  Op(Op&&) = default;
  ~Op() { reg_.Reset(); }  // before the lock is released: no interrupt may reach the next op

 private:
  // Released when the Op is destroyed, so each method keeps its op alive until its last statement
  // has run.
  std::unique_lock<std::mutex> lk_;
  base::CancelRegistration reg_;
};

// A missing Protector falls back to the system protector and a missing Clock to WallClock, so both
// pointers are always set.
SQLiteStore::SQLiteStore(std::string path, db::Database database, StoreOptions options)
    : path_(std::move(path)),
      protector_(options.Protector ? std::move(options.Protector)
                                   : securestore::SystemProtector()),
      clock_(options.Clock ? std::move(options.Clock) : std::make_shared<WallClock>()),
      db_(std::move(database)) {}

// Any error from closing is discarded here; callers who need it call Close first.
SQLiteStore::~SQLiteStore() { (void)Close(); }

// Takes conn_, so it waits for any operation in flight to finish.
base::Status SQLiteStore::Close() {
  std::lock_guard lk(conn_);
  return db_.Close();
}

base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                          StoreOptions options) {
  if (auto st = ensureDir(path); !st) return base::Fail(st.error());
  auto opened = db::Database::Open(path);
  if (!opened) return base::Fail(opened.error());
  const auto bg = base::Context::Background();
  if (auto st = opened->Exec(bg, kPragmas); !st) return base::Fail(st.error());
  if (auto st = opened->Exec(bg, kSecureDelete); !st) return base::Fail(st.error());
  std::unique_ptr<SQLiteStore> store(new SQLiteStore(path, std::move(*opened), std::move(options)));
  // On failure the store (and with it the handle) is destroyed before the error is returned.
  if (auto st = store->ensureSchema(bg); !st) return base::Fail(st.error());
  return store;
}

// ensureSchema runs before conn_ is taken because it locks conn_ itself, and std::mutex is not
// recursive. The context is checked again after locking because the wait may have outlasted it;
// the interrupt is registered only once this caller owns the connection.
base::Result<SQLiteStore::Op> SQLiteStore::begin(const base::Context& ctx) {
  if (auto st = ensureSchema(ctx); !st) return base::Fail(st.error());
  std::unique_lock lk(conn_);
  if (auto e = ctx.Err()) return base::Fail(*e);
  return Op(std::move(lk), ctx.OnCancel([this] { db_.Interrupt(); }));
}

// Double-checked flag: the acquire load lets later calls skip the mutexes. schemaMu_ makes
// concurrent first callers wait, so only one prepares the schema. A failure leaves the flag false,
// so the next call tries again.
base::Status SQLiteStore::ensureSchema(const base::Context& ctx) {
  if (schemaReady_.load(std::memory_order_acquire)) return base::Ok();
  std::lock_guard s(schemaMu_);
  if (schemaReady_.load(std::memory_order_relaxed)) return base::Ok();
  std::unique_lock lk(conn_);
  base::CancelRegistration reg = ctx.OnCancel([this] { db_.Interrupt(); });
  auto st = prepareSchemaLocked(ctx);
  // Unregistered while conn_ is still held, so a late cancellation cannot interrupt the next
  // holder's statement.
  reg.Reset();
  if (st) schemaReady_.store(true, std::memory_order_release);
  return st;
}

// Tables come first, then missing columns, then migrations, because a migration may update columns
// that only the additions create. It stops at the first failure; each step can be repeated, so a
// later retry starts over.
base::Status SQLiteStore::prepareSchemaLocked(const base::Context& ctx) {
  if (auto st = db_.Exec(ctx, kSchema); !st) return st;
  for (const auto& c : kColumnAdditions)
    if (auto st = ensureColumn(ctx, c.table, c.column, c.definition); !st) return st;
  for (const auto& m : kMigrations)
    if (auto st = applyMigration(ctx, m.name, m.body); !st) return st;
  return base::Ok();
}

base::Status SQLiteStore::ensureColumn(const base::Context& ctx, const char* table,
                                       const char* column, const char* definition) {
  // table, column and definition are the constants above, never outside input.
  auto q = db_.Prepare(ctx, std::string("pragma table_info(") + table + ")");
  if (!q) return base::Fail(q.error());
  for (;;) {
    auto row = q->Step(ctx);
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    // SQLite compares column names without regard to ASCII case: a column spelled differently
    // is the same column, and adding it again would fail at every opening.
    if (base::EqualFoldASCII(q->Text(1), column)) return base::Ok();
  }
  q = db::Statement();
  return db_.Exec(ctx, (std::string("alter table ") + table + " add column " + column + " " +
                        definition)
                           .c_str());
}

// The check, the body and the record of its name share one transaction, so the name is stored in
// the same commit that applies the body.
base::Status SQLiteStore::applyMigration(const base::Context& ctx, const char* name,
                                         const char* body) {
  auto tx = db::Transaction::Begin(ctx, db_);
  if (!tx) return base::Fail(tx.error());
  bool applied = false;
  {
    auto q = db_.Prepare(ctx, "select name from schema_migrations where name = ?");
    if (!q) return base::Fail(q.error());
    if (auto st = q->Bind(1, std::string_view(name)); !st) return st;
    auto row = q->Step(ctx);
    if (!row) return base::Fail(row.error());
    // A returned row means the name is already recorded.
    applied = *row;
  }
  if (applied) return tx->Commit(ctx);  // the body never runs twice
  if (auto st = db_.Exec(ctx, body); !st) return st;
  auto ins = db_.Prepare(ctx, "insert into schema_migrations (name, applied_unix) values (?, ?)");
  if (!ins) return base::Fail(ins.error());
  if (auto st = ins->Bind(1, std::string_view(name)); !st) return st;
  if (auto st = ins->Bind(2, now()); !st) return st;
  if (auto st = ins->Run(ctx); !st) return st;
  // The insert statement is released before the commit.
  ins = db::Statement();
  return tx->Commit(ctx);
}

// ---- tokens and settings ------------------------------------------------------------------

base::Status SQLiteStore::SaveTokens(const base::Context& ctx, const TokenState& t) {
  // Makes a schema failure return before any sealing work is done.
  if (auto st = ensureSchema(ctx); !st) return st;
  // Protection runs before the connection is taken: it needs no lock.
  auto access = securestore::Protect(*protector_, t.AccessToken);
  if (!access) return base::Fail(access.error());
  auto refresh = securestore::Protect(*protector_, t.RefreshToken);
  if (!refresh) return base::Fail(refresh.error());
  auto device = securestore::Protect(*protector_, t.DeviceID);
  if (!device) return base::Fail(device.error());

  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  // Upsert of the single row with id 1; the second and later saves overwrite it.
  auto s = db_.Prepare(ctx,
                       "insert into tokens (id, access_token, refresh_token, device_id,"
                       " expires_at_unix) values (1, ?, ?, ?, ?)"
                       " on conflict(id) do update set access_token = excluded.access_token,"
                       " refresh_token = excluded.refresh_token, device_id = excluded.device_id,"
                       " expires_at_unix = excluded.expires_at_unix");
  if (!s) return base::Fail(s.error());
  Binder b{*s};
  // The three sealed strings and then the expiry, in placeholder order.
  b(*access)(*refresh)(*device)(t.ExpiresAtUnix);
  if (!b.st) return b.st;
  if (auto st = s->Run(ctx); !st) return st;
  // The statement is released before the checkpoint runs on the same connection.
  s = db::Statement();
  return scrubFreedTokenBytes(ctx);
}

// Moves the latest pages into the main file and empties the write-ahead log, so that earlier
// token values (plain legacy ones included) do not linger in old log frames. Another process
// reading at the same time can keep the log from being emptied; the write itself has succeeded
// then, and the next token write tries again.
base::Status SQLiteStore::scrubFreedTokenBytes(const base::Context& ctx) {
  // A busy or locked result is swallowed as described above. Any other checkpoint error is
  // returned, although the token row has already been written.
  auto st = db_.Exec(ctx, "pragma wal_checkpoint(truncate)");
  if (!st && !IsBusy(st.error())) return st;
  return base::Ok();
}

// The row is read in an inner scope so the connection is released before unsealing. The legacy
// rewrite below calls SaveTokens, which takes conn_ again through begin and would deadlock if op
// were still held.
base::Result<TokenState> SQLiteStore::LoadTokens(const base::Context& ctx) {
  std::string access, refresh, device;
  TokenState out;
  {
    auto op = begin(ctx);
    if (!op) return base::Fail(op.error());
    auto s = db_.Prepare(ctx,
                         "select access_token, refresh_token, device_id, expires_at_unix"
                         " from tokens where id = 1");
    if (!s) return base::Fail(s.error());
    auto row = s->Step(ctx);
    if (!row) return base::Fail(row.error());
    // No row gives ErrNoTokensStored rather than empty tokens.
    if (!*row) return base::Fail(ErrNoTokensStored());
    // A null left by an older writer reads as empty or 0 instead of failing every load.
    access = s->Text(0);
    refresh = s->Text(1);
    device = s->Text(2);
    out.ExpiresAtUnix = s->Int(3);
  }
  auto a = securestore::Unprotect(*protector_, access);
  if (!a) return base::Fail(a.error());
  auto r = securestore::Unprotect(*protector_, refresh);
  if (!r) return base::Fail(r.error());
  auto d = securestore::Unprotect(*protector_, device);
  if (!d) return base::Fail(d.error());
  out.AccessToken = std::move(a->Plain);
  out.RefreshToken = std::move(r->Plain);
  out.DeviceID = std::move(d->Plain);
  // If any one value came back marked Legacy, all three are saved again: SaveTokens seals them
  // with the protector and checkpoints the log. If that save fails, the load fails too.
  if (a->Legacy || r->Legacy || d->Legacy) {
    if (auto st = SaveTokens(ctx, out); !st) return base::Fail(st.error());
  }
  return out;
}

// Deleting when no row exists is not an error, and the checkpoint still runs.
base::Status SQLiteStore::ClearTokens(const base::Context& ctx) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  if (auto st = db_.Exec(ctx, "delete from tokens where id = 1"); !st) return st;
  return scrubFreedTokenBytes(ctx);
}

// Upsert of the single row with id 1; the bools are bound as 0 or 1 through int().
base::Status SQLiteStore::SaveSettings(const base::Context& ctx, const SettingsState& v) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(
      ctx,
      "insert into settings (id, base_url, local_root, remote_root, storage_policy,"
      " auto_sync_on_start, download_image_previews, delete_local_duplicate_conflicts,"
      " silent_startup, start_at_login, onboarding_completed)"
      " values (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " on conflict(id) do update set base_url = excluded.base_url,"
      " local_root = excluded.local_root, remote_root = excluded.remote_root,"
      " storage_policy = excluded.storage_policy,"
      " auto_sync_on_start = excluded.auto_sync_on_start,"
      " download_image_previews = excluded.download_image_previews,"
      " delete_local_duplicate_conflicts = excluded.delete_local_duplicate_conflicts,"
      " silent_startup = excluded.silent_startup, start_at_login = excluded.start_at_login,"
      " onboarding_completed = excluded.onboarding_completed");
  if (!s) return base::Fail(s.error());
  Binder b{*s};
  b(v.BaseURL)(v.LocalRoot)(v.RemoteRoot)(v.StoragePolicy)(int(v.AutoSyncOnStartup))(
      int(v.DownloadImagePreviews))(int(v.DeleteLocalDuplicateConflicts))(int(v.SilentStartup))(
      int(v.StartAtLogin))(int(v.OnboardingCompleted));
  if (!b.st) return b.st;
  return s->Run(ctx);
}

// Unlike tokens, a missing row is not an error: it returns a default SettingsState. Any nonzero
// stored value reads as true.
base::Result<SettingsState> SQLiteStore::LoadSettings(const base::Context& ctx) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(ctx,
                       "select base_url, local_root, remote_root, storage_policy,"
                       " auto_sync_on_start, download_image_previews,"
                       " delete_local_duplicate_conflicts, silent_startup, start_at_login,"
                       " onboarding_completed from settings where id = 1");
  if (!s) return base::Fail(s.error());
  auto row = s->Step(ctx);
  if (!row) return base::Fail(row.error());
  SettingsState v;
  if (!*row) return v;
  v.BaseURL = s->Text(0);
  v.LocalRoot = s->Text(1);
  v.RemoteRoot = s->Text(2);
  v.StoragePolicy = s->Text(3);
  v.AutoSyncOnStartup = s->Int(4) != 0;
  v.DownloadImagePreviews = s->Int(5) != 0;
  v.DeleteLocalDuplicateConflicts = s->Int(6) != 0;
  v.SilentStartup = s->Int(7) != 0;
  v.StartAtLogin = s->Int(8) != 0;
  v.OnboardingCompleted = s->Int(9) != 0;
  return v;
}

// ---- manifest states, file states and scan entries -----------------------------------------

base::Status SQLiteStore::SaveManifestState(const base::Context& ctx, const ManifestState& m) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(ctx,
                       "insert into manifest_states (local_root, remote_root, sync_token,"
                       " manifest_etag, manifest_version, updated_unix) values (?, ?, ?, ?, ?, ?)"
                       " on conflict(local_root, remote_root) do update set"
                       " sync_token = excluded.sync_token, manifest_etag = excluded.manifest_etag,"
                       " manifest_version = excluded.manifest_version,"
                       " updated_unix = excluded.updated_unix");
  if (!s) return base::Fail(s.error());
  Binder b{*s};
  // An UpdatedUnix of 0 is replaced by the store clock's current time; the conditional has an
  // integral type, so it binds as int64.
  b(m.LocalRoot)(m.RemoteRoot)(m.SyncToken)(m.ManifestETag)(m.ManifestVersion)(
      m.UpdatedUnix == 0 ? now() : m.UpdatedUnix);
  if (!b.st) return b.st;
  return s->Run(ctx);
}

// The row is keyed by the local and remote root together; no match gives ErrNoManifestStateStored.
base::Result<ManifestState> SQLiteStore::LoadManifestState(const base::Context& ctx,
                                                           const std::string& localRoot,
                                                           const std::string& remoteRoot) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(ctx,
                       "select local_root, remote_root, sync_token, manifest_etag,"
                       " manifest_version, updated_unix from manifest_states"
                       " where local_root = ? and remote_root = ?");
  if (!s) return base::Fail(s.error());
  Binder b{*s};
  b(localRoot)(remoteRoot);
  if (!b.st) return base::Fail(b.st.error());
  auto row = s->Step(ctx);
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNoManifestStateStored());
  // Field order follows the select list.
  return ManifestState{s->Text(0), s->Text(1), s->Text(2), s->Text(3), s->Text(4), s->Int(5)};
}

base::Status SQLiteStore::UpsertFileState(const base::Context& ctx, const FileState& f) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(ctx, kUpsertFileState);
  if (!s) return base::Fail(s.error());
  if (auto st = BindFileState(*s, f); !st) return st;
  return s->Run(ctx);
}

namespace {

// Writes every record with one statement inside one transaction; the first failure rolls the
// whole batch back.
template <typename T, typename BindFn>
base::Status UpsertBatch(const base::Context& ctx, db::Database& database, const char* sql,
                         const std::vector<T>& rows, BindFn bind) {
  auto tx = db::Transaction::Begin(ctx, database);
  if (!tx) return base::Fail(tx.error());
  {
    auto s = database.Prepare(ctx, sql);
    if (!s) return base::Fail(s.error());
    for (const T& row : rows) {
      if (auto st = bind(*s, row); !st) return st;
      if (auto st = s->Run(ctx); !st) return st;
      // Resets the statement so it can run again; the next record binds every parameter anew.
      s->Reset();
    }
  }
  return tx->Commit(ctx);
}

}  // namespace

base::Status SQLiteStore::UpsertFileStates(const base::Context& ctx,
                                           const std::vector<FileState>& states) {
  // An empty list returns at once, without taking the connection or checking the schema.
  if (states.empty()) return base::Ok();
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  return UpsertBatch(ctx, db_, kUpsertFileState, states, BindFileState);
}

// Removes the path from file_states and scan_entries in one transaction; a path with no row in
// either table is not an error.
base::Status SQLiteStore::DeleteFileState(const base::Context& ctx, const std::string& localPath) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto tx = db::Transaction::Begin(ctx, db_);
  if (!tx) return base::Fail(tx.error());
  for (const char* sql : {"delete from file_states where local_path = ?",
                          "delete from scan_entries where local_path = ?"}) {
    auto s = db_.Prepare(ctx, sql);
    if (!s) return base::Fail(s.error());
    if (auto st = s->Bind(1, std::string_view(localPath)); !st) return st;
    if (auto st = s->Run(ctx); !st) return st;
  }
  return tx->Commit(ctx);
}

base::Result<FileState> SQLiteStore::GetFileState(const base::Context& ctx,
                                                  const std::string& localPath) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(
      ctx, std::string("select ") + kFileStateColumns + " from file_states where local_path = ?");
  if (!s) return base::Fail(s.error());
  if (auto st = s->Bind(1, std::string_view(localPath)); !st) return base::Fail(st.error());
  auto row = s->Step(ctx);
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNoFileStateStored());
  return ReadFileState(*s);
}

// Reads every file_states row and keeps those whose local path isUnderRoot accepts for localRoot,
// so the cost grows with the whole table. SQLite sorts null remote_path values first.
base::Result<std::vector<FileState>> SQLiteStore::ListFileStates(const base::Context& ctx,
                                                                 const std::string& localRoot) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(ctx, std::string("select ") + kFileStateColumns +
                                " from file_states order by remote_path asc, local_path asc");
  if (!s) return base::Fail(s.error());
  std::vector<FileState> out;
  for (;;) {
    auto row = s->Step(ctx);
    if (!row) return base::Fail(row.error());
    if (!*row) return out;
    FileState f = ReadFileState(*s);
    if (isUnderRoot(f.LocalPath, localRoot)) out.push_back(std::move(f));
  }
}

// The scan upsert's where clause skips the update when size, mtime and fingerprint all match. "is
// not" compares nulls as values, and coalesce treats a null fingerprint and '' as equal.
base::Status SQLiteStore::UpsertScanEntry(const base::Context& ctx, const ScanEntry& e) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(ctx, kUpsertScanEntry);
  if (!s) return base::Fail(s.error());
  if (auto st = BindScanEntry(*s, e); !st) return st;
  return s->Run(ctx);
}

base::Status SQLiteStore::UpsertScanEntries(const base::Context& ctx,
                                            const std::vector<ScanEntry>& entries) {
  if (entries.empty()) return base::Ok();
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  return UpsertBatch(ctx, db_, kUpsertScanEntry, entries, BindScanEntry);
}

base::Result<ScanEntry> SQLiteStore::GetScanEntry(const base::Context& ctx,
                                                  const std::string& localPath) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(ctx,
                       "select local_path, size, mtime_unix, fingerprint, scanned_at_unix"
                       " from scan_entries where local_path = ?");
  if (!s) return base::Fail(s.error());
  if (auto st = s->Bind(1, std::string_view(localPath)); !st) return base::Fail(st.error());
  auto row = s->Step(ctx);
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrNoScanEntryStored());
  return ScanEntry{s->Text(0), s->Int(1), s->Int(2), s->Text(3), s->Int(4)};
}

// ---- local-operation queue ------------------------------------------------------------------

base::Result<LocalOperation> SQLiteStore::EnqueueLocalOperation(const base::Context& ctx,
                                                                const LocalOperation& in) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  LocalOperation rec = in;
  // A blank or whitespace-only status becomes queued.
  if (base::TrimSpace(rec.Status).empty()) rec.Status = std::string(LocalOperationQueued);
  // One reading of the clock serves both the merge update and the insert.
  const std::int64_t t = now();

  // Merge step: any pending row with the same root, path and operation takes the new status and
  // time and loses its error, while attempts are kept. A running row with 1 attempt thus becomes
  // queued with 1. Complete rows never match, so they stay as history.
  auto upd = db_.Prepare(ctx, std::string("update local_operations set status = ?,"
                                          " updated_unix = ?, last_error = ''"
                                          " where local_root = ? and path = ? and operation = ?"
                                          " and status in ") +
                                  kPending);
  if (!upd) return base::Fail(upd.error());
  Binder b{*upd};
  b(rec.Status)(t)(rec.LocalRoot)(rec.Path)(rec.Operation);
  if (!b.st) return base::Fail(b.st.error());
  if (auto st = upd->Run(ctx); !st) return base::Fail(st.error());

  // Changes counts the rows of the update just run. When several pending duplicates matched, the
  // newest by time and then id is the one returned.
  if (db_.Changes() > 0) {
    auto s = db_.Prepare(ctx, std::string("select ") + kLocalOperationColumns +
                                  " from local_operations where local_root = ? and path = ?"
                                  " and operation = ? and status in " + kPending +
                                  " order by updated_unix desc, id desc limit 1");
    if (!s) return base::Fail(s.error());
    Binder rb{*s};
    rb(rec.LocalRoot)(rec.Path)(rec.Operation);
    if (!rb.st) return base::Fail(rb.st.error());
    auto row = s->Step(ctx);
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail("no pending local operation after merge");
    return ReadLocalOperation(*s);
  }

  // A nonzero CreatedUnix from the caller is kept; UpdatedUnix is always the current time.
  if (rec.CreatedUnix == 0) rec.CreatedUnix = t;
  rec.UpdatedUnix = t;
  auto ins = db_.Prepare(ctx,
                         "insert into local_operations (local_root, path, operation, status,"
                         " attempts, last_error, created_unix, updated_unix)"
                         " values (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!ins) return base::Fail(ins.error());
  Binder ib{*ins};
  ib(rec.LocalRoot)(rec.Path)(rec.Operation)(rec.Status)(rec.Attempts)(rec.LastError)(
      rec.CreatedUnix)(rec.UpdatedUnix);
  if (!ib.st) return base::Fail(ib.st.error());
  if (auto st = ins->Run(ctx); !st) return base::Fail(st.error());
  // The ID comes from the insert just run on this connection while the lock is still held.
  rec.ID = db_.LastInsertRowID();
  return rec;
}

// Statuses are trimmed, blanks are dropped and repeats are dropped in first-seen order before the
// connection is taken. For example, {" queued ", "queued", ""} becomes {"queued"}, and an empty
// result means no status filter. A limit of 0 or less means no limit. Every value is bound as a
// parameter.
base::Result<std::vector<LocalOperation>> SQLiteStore::ListLocalOperations(
    const base::Context& ctx, const std::string& localRoot,
    const std::vector<std::string>& statuses, int limit) {
  std::vector<std::string> wanted;
  for (const auto& raw : statuses) {
    std::string s(base::TrimSpace(raw));
    if (!s.empty() && std::find(wanted.begin(), wanted.end(), s) == wanted.end())
      wanted.push_back(std::move(s));
  }
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  std::string sql = std::string("select ") + kLocalOperationColumns +
                    " from local_operations where local_root = ?";
  if (!wanted.empty()) sql += " and status in (" + Placeholders(wanted.size()) + ")";
  sql += " order by updated_unix asc, id asc";
  if (limit > 0) sql += " limit ?";
  auto s = db_.Prepare(ctx, sql);
  if (!s) return base::Fail(s.error());
  Binder b{*s};
  b(localRoot);
  for (const auto& w : wanted) b(w);
  if (limit > 0) b(limit);
  if (!b.st) return base::Fail(b.st.error());
  return ReadLocalOperations(ctx, *s);
}

// Duplicates among the root's pending rows are reduced to the one with the highest id per path and
// operation. Then every pending row, including rows already running, becomes running with attempts
// raised by 1. For example, queued row 1 and retrying row 2 with 3 attempts leave row 2 running
// with 4.
base::Result<std::int64_t> SQLiteStore::MarkLocalOperationsRunning(const base::Context& ctx,
                                                                   const std::string& localRoot) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  // Of several pending rows for one path and operation only the newest survives.
  auto del = db_.Prepare(ctx, std::string("delete from local_operations where local_root = ?"
                                          " and status in ") +
                                  kPending +
                                  " and id not in (select max(id) from local_operations"
                                  " where local_root = ? and status in " + kPending +
                                  " group by path, operation)");
  if (!del) return base::Fail(del.error());
  Binder db{*del};
  db(localRoot)(localRoot);
  if (!db.st) return base::Fail(db.st.error());
  if (auto st = del->Run(ctx); !st) return base::Fail(st.error());

  auto upd = db_.Prepare(ctx, std::string("update local_operations set status = 'running',"
                                          " attempts = attempts + 1, updated_unix = ?"
                                          " where local_root = ? and status in ") +
                                  kPending);
  if (!upd) return base::Fail(upd.error());
  Binder ub{*upd};
  ub(now())(localRoot);
  if (!ub.st) return base::Fail(ub.st.error());
  if (auto st = upd->Run(ctx); !st) return base::Fail(st.error());
  // Counts only the update's rows, not the deleted duplicates.
  return db_.Changes();
}

// Only running rows complete. A row requeued during the run stays queued for the next
// MarkLocalOperationsRunning.
base::Result<std::int64_t> SQLiteStore::MarkLocalOperationsComplete(const base::Context& ctx,
                                                                    const std::string& localRoot) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(ctx,
                       "update local_operations set status = 'complete', last_error = '',"
                       " updated_unix = ? where local_root = ? and status = 'running'");
  if (!s) return base::Fail(s.error());
  Binder b{*s};
  b(now())(localRoot);
  if (!b.st) return base::Fail(b.st.error());
  if (auto st = s->Run(ctx); !st) return base::Fail(st.error());
  return db_.Changes();
}

// Only running rows take the error text; as retrying rows they stay pending and are picked up by
// the next MarkLocalOperationsRunning.
base::Result<std::int64_t> SQLiteStore::MarkLocalOperationsRetry(const base::Context& ctx,
                                                                 const std::string& localRoot,
                                                                 const std::string& lastError) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  auto s = db_.Prepare(ctx,
                       "update local_operations set status = 'retrying', last_error = ?,"
                       " updated_unix = ? where local_root = ? and status = 'running'");
  if (!s) return base::Fail(s.error());
  Binder b{*s};
  b(lastError)(now())(localRoot);
  if (!b.st) return base::Fail(b.st.error());
  if (auto st = s->Run(ctx); !st) return base::Fail(st.error());
  return db_.Changes();
}

// Ids of 0 or less and repeats are dropped in first-seen order; for example, {0, -3, 7, 7} leaves
// {7}.
base::Result<std::int64_t> SQLiteStore::MarkLocalOperationsCompleteByID(
    const base::Context& ctx, const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> wanted;
  std::unordered_set<std::int64_t> seen;
  for (std::int64_t id : ids)
    if (id > 0 && seen.insert(id).second) wanted.push_back(id);
  // Still prepares the schema, so a store that cannot open its schema reports an error even with
  // nothing to mark; the connection is never taken.
  if (wanted.empty()) {
    if (auto st = ensureSchema(ctx); !st) return base::Fail(st.error());
    return 0;
  }
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  std::int64_t total = 0;
  // One Op covers all batches. For example, 2000 ids run as ranges [0, 900), [900, 1800) and
  // [1800, 2000).
  for (size_t from = 0; from < wanted.size(); from += kCompleteByIDBatch) {
    size_t to = std::min(wanted.size(), from + kCompleteByIDBatch);
    auto n = markCompleteByIDBatch(ctx, wanted, from, to);
    if (!n) {
      // Earlier batches stay applied; their count travels with the error.
      if (total == 0) return base::Fail(n.error());
      return base::Fail(n.error().WithPayload(PartialRows{total}));
    }
    // Ids that match no row add nothing, and rows that were already complete are counted again.
    total += *n;
  }
  return total;
}

// Runs under the caller's Op. Parameter 1 is the time and the ids of [from, to) follow from
// parameter 2; rows of any status or root are set to complete.
base::Result<std::int64_t> SQLiteStore::markCompleteByIDBatch(const base::Context& ctx,
                                                              const std::vector<std::int64_t>& ids,
                                                              size_t from, size_t to) {
  auto s = db_.Prepare(ctx,
                       "update local_operations set status = 'complete', last_error = '',"
                       " updated_unix = ? where id in (" +
                           Placeholders(to - from) + ")");
  if (!s) return base::Fail(s.error());
  Binder b{*s};
  b(now());
  for (size_t i = from; i < to; ++i) b(ids[i]);
  if (!b.st) return base::Fail(b.st.error());
  if (auto st = s->Run(ctx); !st) return base::Fail(st.error());
  return db_.Changes();
}

// Three spellings of a delete operation are accepted. sinceUnix is inclusive, ordering is by
// update time and then id, and a limit of 0 or less means no limit.
base::Result<std::vector<LocalOperation>> SQLiteStore::ListCompletedLocalDeleteOperations(
    const base::Context& ctx, const std::string& localRoot, std::int64_t sinceUnix, int limit) {
  auto op = begin(ctx);
  if (!op) return base::Fail(op.error());
  std::string sql = std::string("select ") + kLocalOperationColumns +
                    " from local_operations where local_root = ? and status = 'complete'"
                    " and operation in ('removed', 'deleted', 'delete') and updated_unix >= ?"
                    " order by updated_unix asc, id asc";
  if (limit > 0) sql += " limit ?";
  auto s = db_.Prepare(ctx, sql);
  if (!s) return base::Fail(s.error());
  Binder b{*s};
  b(localRoot)(sinceUnix);
  if (limit > 0) b(limit);
  if (!b.st) return base::Fail(b.st.error());
  return ReadLocalOperations(ctx, *s);
}

}  // namespace brindlecove::state
