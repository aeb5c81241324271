// A thin RAII layer over the sqlite3 C API: a database handle, prepared statements and
// transactions, with errors as values. Not thread-safe by itself: the store serialises every use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brindlecove::state::db {

// Payload on every error that comes from SQLite (base::As<SQLiteCode>).
struct SQLiteCode {
  int code = 0;      // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended = 0;  // extended result code
};

class Statement;

class Database {
 public:
  // Opens (creating when missing) the file at path, given as is: no URI form.
  static base::Result<Database> Open(const std::string& path);

  Database() = default;
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool IsOpen() const { return db_ != nullptr; }
  // The raw handle, for tests that need the C API directly.
  sqlite3* Handle() const { return db_; }
  base::Status Close();

  // Runs a batch of statements separated by ";" (no parameters, no rows wanted).
  base::Status Exec(const base::Context& ctx, const char* sql);
  base::Result<Statement> Prepare(const base::Context& ctx, std::string_view sql);

  // Rows changed by the last insert, update or delete; the id of the last inserted row.
  std::int64_t Changes() const;
  std::int64_t LastInsertRowID() const;
  // Aborts the running statement; safe from any thread while the handle is open.
  void Interrupt() const;

  // The handle's last error as an error value (code rc), or the context's error when the
  // statement was interrupted because ctx ended.
  base::Error ErrorFrom(int rc, const base::Context* ctx = nullptr) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQLite. Text is not copied: it must stay alive until the
  // statement has run and is reset or destroyed (every caller binds values it holds).
  base::Status Bind(int index, std::string_view text);
  base::Status Bind(int index, std::int64_t value);
  base::Status BindNull(int index);

  // true: a row is ready; false: the statement is done.
  base::Result<bool> Step(const base::Context& ctx);
  // Runs a statement that returns no rows to its end.
  base::Status Run(const base::Context& ctx);
  // Makes the statement ready for new bindings (they are cleared).
  void Reset();

  // Column readers, 0-based. NULL reads as the empty text or 0.
  bool IsNull(int col) const;
  std::string Text(int col) const;
  std::int64_t Int(int col) const;

 private:
  friend class Database;
  Statement(const Database* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  base::Status Checked(int rc);
  const Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A write transaction ("begin immediate", so that a second process waits for the busy time-out
// at the start instead of failing half way). Rolled back on destruction unless committed.
class Transaction {
 public:
  static base::Result<Transaction> Begin(const base::Context& ctx, Database& db);

  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  base::Status Commit(const base::Context& ctx);

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace brindlecove::state::db
