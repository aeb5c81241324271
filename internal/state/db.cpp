#include "internal/state/db.hpp"

#include <sqlite3.h>

#include <utility>

namespace brindlecove::state::db {

namespace {

base::Error CodeError(std::string text, int rc, int extended) {
  return base::Error::New(std::move(text)).WithPayload(SQLiteCode{rc & 0xff, extended});
}

}  // namespace

base::Result<Database> Database::Open(const std::string& path) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string text = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    int ext = h ? sqlite3_extended_errcode(h) : rc;
    sqlite3_close_v2(h);
    return base::Fail(CodeError(std::move(text), rc, ext));
  }
  sqlite3_extended_result_codes(h, 1);
  return Database(h);
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() { (void)Close(); }

base::Status Database::Close() {
  if (!db_) return base::Ok();
  // close_v2 defers the close until the last statement is finalised, so a stray statement can
  // never leave the handle half closed.
  int rc = sqlite3_close_v2(db_);
  if (rc != SQLITE_OK) {
    base::Error err = ErrorFrom(rc);
    return base::Fail(err);
  }
  db_ = nullptr;
  return base::Ok();
}

base::Error Database::ErrorFrom(int rc, const base::Context* ctx) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx) {
    if (auto e = ctx->Err()) return *e;
  }
  if (!db_) return CodeError(sqlite3_errstr(rc), rc, rc);
  int ext = sqlite3_extended_errcode(db_);
  // The handle's message belongs to the last failing call; fall back to the code's text when
  // the handle reports success (e.g. a bind error on a finalised handle).
  std::string text = sqlite3_errcode(db_) == SQLITE_OK ? sqlite3_errstr(rc) : sqlite3_errmsg(db_);
  return CodeError(std::move(text), rc, ext);
}

base::Status Database::Exec(const base::Context& ctx, const char* sql) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  if (!db_) return base::Fail(CodeError("database is closed", SQLITE_MISUSE, SQLITE_MISUSE));
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(ErrorFrom(rc, &ctx));
  return base::Ok();
}

base::Result<Statement> Database::Prepare(const base::Context& ctx, std::string_view sql) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  if (!db_) return base::Fail(CodeError("database is closed", SQLITE_MISUSE, SQLITE_MISUSE));
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return base::Fail(ErrorFrom(rc, &ctx));
  }
  return Statement(this, s);
}

std::int64_t Database::Changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

std::int64_t Database::LastInsertRowID() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

void Database::Interrupt() const {
  if (db_) sqlite3_interrupt(db_);
}

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

base::Status Statement::Checked(int rc) {
  if (rc == SQLITE_OK) return base::Ok();
  return base::Fail(db_->ErrorFrom(rc));
}

base::Status Statement::Bind(int index, std::string_view text) {
  // SQLITE_STATIC: no copy per value, which batch writes feel; see the header's rule.
  // A null pointer would bind NULL; an empty text must stay an empty text.
  const char* p = text.data() ? text.data() : "";
  return Checked(sqlite3_bind_text64(stmt_, index, p, text.size(), SQLITE_STATIC,
                                     SQLITE_UTF8));
}

base::Status Statement::Bind(int index, std::int64_t value) {
  return Checked(sqlite3_bind_int64(stmt_, index, value));
}

base::Status Statement::BindNull(int index) { return Checked(sqlite3_bind_null(stmt_, index)); }

base::Result<bool> Statement::Step(const base::Context& ctx) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error err = db_->ErrorFrom(rc, &ctx);
  // Leave the statement reusable and release its locks at once.
  sqlite3_reset(stmt_);
  return base::Fail(err);
}

base::Status Statement::Run(const base::Context& ctx) {
  for (;;) {
    auto row = Step(ctx);
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Ok();
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Statement::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

base::Result<Transaction> Transaction::Begin(const base::Context& ctx, Database& db) {
  if (auto st = db.Exec(ctx, "begin immediate"); !st) return base::Fail(st.error());
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Transaction::~Transaction() {
  if (!db_) return;
  // SQLite may have rolled back by itself already (busy, full, I/O): then there is nothing left
  // to undo and the "no transaction is active" error means nothing.
  (void)db_->Exec(base::Context::Background(), "rollback");
}

base::Status Transaction::Commit(const base::Context& ctx) {
  if (!db_) return base::Fail("transaction already finished");
  auto st = db_->Exec(ctx, "commit");
  if (st) db_ = nullptr;
  return st;
}

}  // namespace brindlecove::state::db
