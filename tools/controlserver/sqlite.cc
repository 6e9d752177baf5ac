#include "tools/controlserver/sqlite.h"

#include "base/format.h"

namespace vantrel::controlserver {

Error SqliteError(sqlite3* db, std::string_view what) {
  return base::Errorf("%s: %s", what, db ? sqlite3_errmsg(db) : "out of memory");
}

Db::~Db() { sqlite3_close_v2(db_); }

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                               SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db, base::Sprintf("open %s", path));
    sqlite3_close_v2(db);
    return base::Fail(err);
  }
  std::unique_ptr<Db> out(new Db(db));
  sqlite3_busy_timeout(db, 5000);
  if (Error err = out->Exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"
                            " PRAGMA synchronous = NORMAL;")) {
    return base::Fail(err);
  }
  return out;
}

Error Db::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err = base::Errorf("sqlite: %s", msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return err;
  }
  return {};
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
      SQLITE_OK) {
    return base::Fail(SqliteError(db_, "prepare"));
  }
  return Stmt(db_, st);
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

void Stmt::Fault(const char* what) {
  if (!bind_err_) bind_err_ = SqliteError(db_, what);
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  if (sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    Fault("bind");
  return *this;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) Fault("bind");
  return *this;
}

Stmt& Stmt::Bind(int i, const std::optional<std::string>& v) {
  return v ? Bind(i, std::string_view(*v)) : BindNull(i);
}

Stmt& Stmt::BindNull(int i) {
  if (sqlite3_bind_null(st_, i) != SQLITE_OK) Fault("bind");
  return *this;
}

Result<bool> Stmt::Step() {
  if (bind_err_) return base::Fail(bind_err_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(SqliteError(db_, "step"));
}

Error Stmt::Run() {
  while (true) {
    Result<bool> row = Step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

}  // namespace vantrel::controlserver
