// A thin layer over SQLite: one database connection and prepared statements whose values are
// always bound, never spliced into the SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::controlserver {

using base::Error;
using base::Result;

class Stmt;

class Db {
 public:
  ~Db();
  // Opens (creating when missing) the database file with foreign keys on and a write-ahead log.
  static Result<std::unique_ptr<Db>> Open(const std::string& path);
  // Runs fixed SQL text (schema, pragmas); never called with outside input.
  Error Exec(const char* sql);
  Result<Stmt> Prepare(std::string_view sql);
  sqlite3* handle() const { return db_; }
  int64_t Changes() const { return sqlite3_changes64(db_); }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// One prepared statement. Bind values by position (1-based), then Step through the rows.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  // NULL when absent.
  Stmt& Bind(int i, const std::optional<std::string>& v);
  Stmt& BindNull(int i);

  // true while a row is there; false at the end. An error is a failed step.
  Result<bool> Step();
  // Steps to the end (for statements that return no rows).
  Error Run();
  // Steps through every remaining row and gives what `row` makes of each.
  template <class F>
  Result<std::vector<std::invoke_result_t<F, Stmt&>>> Collect(F row) {
    std::vector<std::invoke_result_t<F, Stmt&>> out;
    while (true) {
      Result<bool> more = Step();
      if (!more) return base::Fail(more.error());
      if (!*more) return out;
      out.push_back(row(*this));
    }
  }

  std::string Text(int col) const;
  int64_t Int(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  // Keeps the first binding failure; Step reports it.
  void Fault(const char* what);

  sqlite3* db_;
  sqlite3_stmt* st_;
  Error bind_err_;
};

// SQLite's text for a failing call.
Error SqliteError(sqlite3* db, std::string_view what);

}  // namespace vantrel::controlserver
