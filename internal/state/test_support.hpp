// Test support for the store: a fresh folder per test, a store in it, a fixed clock and raw
// access to the database file through the sqlite3 C API.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/securestore/securestore.hpp"
#include "internal/state/sqlite.hpp"
#include "testing/support/test_dir.hpp"

namespace brindlecove::state::testing {

// A clock that moves only when told to.
class StepClock final : public base::Clock {
 public:
  explicit StepClock(std::int64_t unix) : now_(unix) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
  }
  Steady::time_point SteadyNow() const override { return Steady::now(); }
  bool Sleep(const base::Context& ctx, Steady::duration) const override { return !ctx.Done(); }
  void Set(std::int64_t unix) { now_ = unix; }
  void Advance(std::int64_t s) { now_ += s; }

 private:
  std::atomic<std::int64_t> now_;
};

// The test's own empty folder under BC_TEST_TMPDIR, in the form the platform's calls take.
inline std::string TestDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("state_") + info->test_suite_name() + "_" + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  std::string out = testsupport::FreshDir(name);
#ifdef _WIN32
  for (char& c : out)
    if (c == '/') c = '\\';
#endif
  return out;
}

using testsupport::Join;

// Direct access to the file, as another program would have it.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK)
      ADD_FAILURE() << "exec " << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
  }

  // Every row of a query, each value as text ("NULL" for a null).
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare " << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return rows;
  }

  std::string One(const std::string& sql) {
    auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }

  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A store in the test's folder with a fixed clock and the platform's real protector (its key,
// where there is one, kept in the same folder).
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestDir();
#ifndef _WIN32
    securestore::SetKeyPath(Join(dir_, "protect.key"));
#endif
    clock_ = std::make_shared<StepClock>(1760000000);
    path_ = Join(dir_, "client.db");
  }
  void TearDown() override {
    store_.reset();
#ifndef _WIN32
    securestore::SetKeyPath("");
#endif
  }

  StoreOptions Options() { return StoreOptions{nullptr, clock_}; }

  SQLiteStore& Open() {
    store_.reset();
    auto s = NewSQLiteStore(path_, Options());
    if (!s) {
      ADD_FAILURE() << "open store: " << s.error().Text();
      std::abort();
    }
    store_ = std::move(*s);
    return *store_;
  }

  void CloseStore() { store_.reset(); }

  const base::Context ctx_ = base::Context::Background();
  std::string dir_;
  std::string path_;
  std::shared_ptr<StepClock> clock_;
  std::unique_ptr<SQLiteStore> store_;
};

}  // namespace brindlecove::state::testing
