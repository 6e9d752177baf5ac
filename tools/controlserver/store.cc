#include "tools/controlserver/store.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/random.h"
#include "base/text.h"

namespace vantrel::controlserver {
namespace {

using base::Errorf;
using base::Fail;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password TEXT NOT NULL DEFAULT '',
  tag TEXT UNIQUE,
  created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  tag TEXT,
  created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS members(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  UNIQUE(account_id, user_id));
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  device_type TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  capabilities TEXT NOT NULL DEFAULT '[]',
  admits TEXT,
  last_seen_ms INTEGER,
  created_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS devices_by_account ON devices(account_id);
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER,
  revoked_ms INTEGER);
CREATE INDEX IF NOT EXISTS tokens_by_user ON tokens(user_id);
CREATE TABLE IF NOT EXISTS join_links(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL,
  used_ms INTEGER,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS join_requests(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  requested_ms INTEGER NOT NULL,
  UNIQUE(account_id, user_id));
)sql";

bool IsConstraint(sqlite3* db) {
  return (sqlite3_extended_errcode(db) & 0xff) == SQLITE_CONSTRAINT;
}

std::string CapsJSON(const std::vector<std::string>& caps) { return nlohmann::json(caps).dump(); }

std::vector<std::string> CapsFrom(const std::string& text) {
  std::vector<std::string> out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_array()) {
    for (const auto& v : j)
      if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

constexpr const char* kDeviceCols =
    "d.id, d.account_id, d.owner_id, COALESCE(u.tag, ''), d.name, d.device_type, d.fingerprint, "
    "d.version, d.capabilities, COALESCE(d.last_seen_ms, 0), d.admits";

Device DeviceRow(const Stmt& st) {
  Device d;
  d.id = st.Text(0);
  d.account_id = st.Text(1);
  d.owner_id = st.Text(2);
  d.owner_tag = st.Text(3);
  d.name = st.Text(4);
  d.device_type = st.Text(5);
  d.fingerprint = st.Text(6);
  d.version = st.Text(7);
  d.capabilities = CapsFrom(st.Text(8));
  d.last_seen_ms = st.Int(9);
  if (!st.IsNull(10)) d.admits = CapsFrom(st.Text(10));
  return d;
}

User UserRow(const Stmt& st) { return User{st.Text(0), st.Text(1), st.Text(2), st.Text(3)}; }

JoinRequest RequestRow(const Stmt& st) {
  return JoinRequest{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Int(5)};
}

}  // namespace

std::string Digest(std::string_view secret) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), md);
  return base::text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string NewID(char kind) { return std::string(1, kind) + base::RandomHex(8); }

template <typename F>
auto Store::Tx(F&& fn) -> decltype(fn()) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = db_->Exec("BEGIN IMMEDIATE")) return Fail(err);
  auto result = fn();
  if (result) {
    if (Error err = db_->Exec("COMMIT")) {
      (void)db_->Exec("ROLLBACK");  // the commit's failure is the one to report
      return Fail(err);
    }
  } else {
    (void)db_->Exec("ROLLBACK");  // the step's own failure is the one to report
  }
  return result;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  Result<std::unique_ptr<Db>> db = Db::Open(path);
  if (!db) return Fail(db.error());
  if (Error err = (*db)->Exec(kSchema)) return Fail(Errorf("create the schema: %w", err));
  // A database made before devices had an admission list gains the column, empty (NULL).
  if (Error err = (*db)->Exec("ALTER TABLE devices ADD COLUMN admits TEXT");
      err && err.Message().find("duplicate column") == std::string::npos) {
    return Fail(Errorf("add the admits column: %w", err));
  }
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

// --- People ---------------------------------------------------------------------------------

Result<User> Store::CreateUser(const std::string& email, const std::string& password_hash,
                               int64_t now_ms) {
  return Tx([&]() -> Result<User> {
    User u{NewID('u'), email, password_hash, ""};
    Result<Stmt> st =
        db_->Prepare("INSERT INTO users(id, email, password, created_ms) VALUES(?1, ?2, ?3, ?4)");
    if (!st) return Fail(st.error());
    st->Bind(1, u.id).Bind(2, email).Bind(3, password_hash).Bind(4, now_ms);
    if (Error err = st->Run()) {
      if (IsConstraint(db_->handle())) return Fail(kErrExists);
      return Fail(err);
    }
    std::string account = NewID('a');
    Result<Stmt> acc = db_->Prepare(
        "INSERT INTO accounts(id, kind, name, created_ms) VALUES(?1, 'personal', '', ?2)");
    if (!acc) return Fail(acc.error());
    acc->Bind(1, account).Bind(2, now_ms);
    if (Error err = acc->Run()) return Fail(err);
    Result<Stmt> mem = db_->Prepare(
        "INSERT INTO members(id, account_id, user_id, role, created_ms) "
        "VALUES(?1, ?2, ?3, 'admin', ?4)");
    if (!mem) return Fail(mem.error());
    mem->Bind(1, NewID('m')).Bind(2, account).Bind(3, u.id).Bind(4, now_ms);
    if (Error err = mem->Run()) return Fail(err);
    return u;
  });
}

Result<User> Store::UserByEmail(const std::string& email) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st =
      db_->Prepare("SELECT id, email, password, COALESCE(tag, '') FROM users WHERE email = ?1");
  if (!st) return Fail(st.error());
  st->Bind(1, email);
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(kErrNotFound);
  return UserRow(*st);
}

Result<User> Store::UserByID(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st =
      db_->Prepare("SELECT id, email, password, COALESCE(tag, '') FROM users WHERE id = ?1");
  if (!st) return Fail(st.error());
  st->Bind(1, id);
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(kErrNotFound);
  return UserRow(*st);
}

Result<std::vector<std::string>> Store::SetPassword(const std::string& user_id,
                                                    const std::string& caller_hash,
                                                    const std::string& checked,
                                                    const std::string& password_hash,
                                                    int64_t now_ms, bool end_others) {
  return Tx([&]() -> Result<std::vector<std::string>> {
    Result<bool> live = LiveLocked(caller_hash, now_ms);
    if (!live) return Fail(live.error());
    if (!*live) return Fail(kErrNotFound);
    Result<Stmt> st = db_->Prepare("UPDATE users SET password = ?3 WHERE id = ?1 AND password = ?2");
    if (!st) return Fail(st.error());
    if (Error err = st->Bind(1, user_id).Bind(2, checked).Bind(3, password_hash).Run()) {
      return Fail(err);
    }
    if (db_->Changes() != 1) return Fail(kErrChanged);
    if (!end_others) return std::vector<std::string>();
    return RevokeOthersLocked(user_id, caller_hash, now_ms);
  });
}

Error Store::SetUserTag(const std::string& user_id, const std::string& tag) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare("UPDATE users SET tag = ?2 WHERE id = ?1");
  if (!st) return st.error();
  st->Bind(1, user_id);
  if (tag.empty()) {
    st->BindNull(2);
  } else {
    st->Bind(2, tag);
  }
  if (Error err = st->Run()) return IsConstraint(db_->handle()) ? Error(kErrExists) : err;
  return {};
}

Result<std::vector<std::string>> Store::AccountsTagged(const std::string& tag) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare("SELECT id FROM accounts WHERE tag = ?1");
  if (!st) return Fail(st.error());
  st->Bind(1, tag);
  return st->Collect([](Stmt& s) { return s.Text(0); });
}

Result<std::optional<User>> Store::UserTagged(const std::string& tag) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st =
      db_->Prepare("SELECT id, email, password, COALESCE(tag, '') FROM users WHERE tag = ?1");
  if (!st) return Fail(st.error());
  st->Bind(1, tag);
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<User>();
  return std::optional<User>(UserRow(*st));
}

// --- Tokens ---------------------------------------------------------------------------------

Error Store::InsertTokenLocked(const std::string& token, const std::string& user_id,
                               const std::string& account_id, const std::string& kind,
                               const std::string& label, int64_t now_ms, int64_t expires_ms) {
  Result<Stmt> st = db_->Prepare(
      "INSERT INTO tokens(hash, user_id, account_id, kind, label, created_ms, expires_ms) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return st.error();
  st->Bind(1, Digest(token)).Bind(2, user_id).Bind(3, account_id).Bind(4, kind).Bind(5, label);
  st->Bind(6, now_ms);
  if (expires_ms > 0) {
    st->Bind(7, expires_ms);
  } else {
    st->BindNull(7);
  }
  return st->Run();
}

Result<std::string> Store::IssueToken(const std::string& user_id, const std::string& account_id,
                                      const std::string& kind, const std::string& label,
                                      int64_t now_ms, int64_t expires_ms) {
  std::string token = base::text::Base64RawURLEncode(base::CryptoRandomBytes(32));
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = InsertTokenLocked(token, user_id, account_id, kind, label, now_ms, expires_ms)) {
    return Fail(err);
  }
  return token;
}

Result<std::string> Store::IssueTokenForPassword(const std::string& user_id,
                                                 const std::string& checked,
                                                 const std::string& account_id,
                                                 const std::string& kind, const std::string& label,
                                                 int64_t now_ms) {
  std::string token = base::text::Base64RawURLEncode(base::CryptoRandomBytes(32));
  return Tx([&]() -> Result<std::string> {
    Result<Stmt> same = db_->Prepare("SELECT 1 FROM users WHERE id = ?1 AND password = ?2");
    if (!same) return Fail(same.error());
    Result<bool> row = same->Bind(1, user_id).Bind(2, checked).Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(kErrChanged);
    if (Error err = InsertTokenLocked(token, user_id, account_id, kind, label, now_ms, 0)) {
      return Fail(err);
    }
    return token;
  });
}

Result<std::string> Store::IssueTokenUnder(const std::string& parent_hash,
                                           const std::string& user_id,
                                           const std::string& account_id, const std::string& kind,
                                           const std::string& label, int64_t now_ms,
                                           int64_t expires_ms) {
  std::string token = base::text::Base64RawURLEncode(base::CryptoRandomBytes(32));
  return Tx([&]() -> Result<std::string> {
    Result<bool> live = LiveLocked(parent_hash, now_ms);
    if (!live) return Fail(live.error());
    if (!*live) return Fail(kErrNotFound);
    if (Error err =
            InsertTokenLocked(token, user_id, account_id, kind, label, now_ms, expires_ms)) {
      return Fail(err);
    }
    return token;
  });
}

Result<std::string> Store::ReplaceToken(const std::string& old_hash, const std::string& user_id,
                                        const std::string& account_id, const std::string& kind,
                                        const std::string& label, int64_t now_ms,
                                        const std::string& move_device) {
  std::string token = base::text::Base64RawURLEncode(base::CryptoRandomBytes(32));
  return Tx([&]() -> Result<std::string> {
    Result<Stmt> up = db_->Prepare(
        "UPDATE tokens SET revoked_ms = ?2 WHERE hash = ?1 AND revoked_ms IS NULL AND "
        "(expires_ms IS NULL OR expires_ms > ?2)");
    if (!up) return Fail(up.error());
    if (Error err = up->Bind(1, old_hash).Bind(2, now_ms).Run()) return Fail(err);
    // A token revoked or expired since the caller looked it up gets no successor.
    if (db_->Changes() != 1) return Fail(kErrNotFound);
    if (!move_device.empty()) {
      Result<Stmt> move = db_->Prepare("UPDATE devices SET account_id = ?2 WHERE id = ?1");
      if (!move) return Fail(move.error());
      if (Error err = move->Bind(1, move_device).Bind(2, account_id).Run()) return Fail(err);
    }
    if (Error err = InsertTokenLocked(token, user_id, account_id, kind, label, now_ms, 0)) {
      return Fail(err);
    }
    return token;
  });
}

Result<Token> Store::LookupToken(std::string_view token, int64_t now_ms) {
  return LiveToken(Digest(token), now_ms);
}

Result<Token> Store::LiveToken(const std::string& hash, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "SELECT hash, user_id, account_id, kind FROM tokens WHERE hash = ?1 AND revoked_ms IS NULL"
      " AND (expires_ms IS NULL OR expires_ms > ?2)");
  if (!st) return Fail(st.error());
  st->Bind(1, hash).Bind(2, now_ms);
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(kErrNotFound);
  return Token{st->Text(0), st->Text(1), st->Text(2), st->Text(3)};
}

Result<bool> Store::LiveLocked(const std::string& hash, int64_t now_ms) {
  Result<Stmt> st = db_->Prepare(
      "SELECT 1 FROM tokens WHERE hash = ?1 AND revoked_ms IS NULL AND (expires_ms IS NULL OR "
      "expires_ms > ?2)");
  if (!st) return Fail(st.error());
  return st->Bind(1, hash).Bind(2, now_ms).Step();
}

Result<std::vector<std::string>> Store::RevokeOthersLocked(const std::string& user_id,
                                                           const std::string& keep_hash,
                                                           int64_t now_ms) {
  Result<Stmt> sel = db_->Prepare(
      "SELECT hash FROM tokens WHERE user_id = ?1 AND hash <> ?2 AND revoked_ms IS NULL");
  if (!sel) return Fail(sel.error());
  sel->Bind(1, user_id).Bind(2, keep_hash);
  std::vector<std::string> out;
  while (true) {
    Result<bool> row = sel->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(sel->Text(0));
  }
  Result<Stmt> up = db_->Prepare(
      "UPDATE tokens SET revoked_ms = ?3 WHERE user_id = ?1 AND hash <> ?2 AND revoked_ms IS "
      "NULL");
  if (!up) return Fail(up.error());
  if (Error err = up->Bind(1, user_id).Bind(2, keep_hash).Bind(3, now_ms).Run()) return Fail(err);
  return out;
}

Result<std::vector<std::string>> Store::RevokeOtherTokens(const std::string& user_id,
                                                          const std::string& keep_hash,
                                                          int64_t now_ms) {
  return Tx([&]() -> Result<std::vector<std::string>> {
    Result<bool> live = LiveLocked(keep_hash, now_ms);
    if (!live) return Fail(live.error());
    if (!*live) return Fail(kErrNotFound);
    return RevokeOthersLocked(user_id, keep_hash, now_ms);
  });
}

// --- Accounts and seats ---------------------------------------------------------------------

Result<Account> Store::AccountByID(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st =
      db_->Prepare("SELECT id, kind, name, COALESCE(tag, '') FROM accounts WHERE id = ?1");
  if (!st) return Fail(st.error());
  st->Bind(1, id);
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(kErrNotFound);
  return Account{st->Text(0), st->Text(1), st->Text(2), st->Text(3)};
}

Error Store::UpdateAccount(const Account& a) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st =
      db_->Prepare("UPDATE accounts SET kind = ?2, name = ?3, tag = ?4 WHERE id = ?1");
  if (!st) return st.error();
  st->Bind(1, a.id).Bind(2, a.kind).Bind(3, a.name);
  if (a.tag.empty()) {
    st->BindNull(4);
  } else {
    st->Bind(4, a.tag);
  }
  return st->Run();
}

Result<std::vector<Seat>> Store::SeatsOf(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "SELECT a.id, a.kind, a.name, COALESCE(a.tag, ''), m.id, m.role FROM members m "
      "JOIN accounts a ON a.id = m.account_id WHERE m.user_id = ?1 ORDER BY m.rowid");
  if (!st) return Fail(st.error());
  st->Bind(1, user_id);
  return st->Collect([](Stmt& s) {
    return Seat{Account{s.Text(0), s.Text(1), s.Text(2), s.Text(3)}, s.Text(4), s.Text(5)};
  });
}

Result<std::optional<Seat>> Store::SeatIn(const std::string& user_id,
                                          const std::string& account_id) {
  Result<std::vector<Seat>> seats = SeatsOf(user_id);
  if (!seats) return Fail(seats.error());
  for (Seat& s : *seats)
    if (s.account.id == account_id) return std::optional<Seat>(std::move(s));
  return std::optional<Seat>();
}

Result<std::vector<std::string>> Store::MemberUserIDs(const std::string& account_id,
                                                      bool admins_only) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "SELECT user_id FROM members WHERE account_id = ?1 AND (?2 = 0 OR role = 'admin')");
  if (!st) return Fail(st.error());
  st->Bind(1, account_id).Bind(2, admins_only);
  return st->Collect([](Stmt& s) { return s.Text(0); });
}

Result<std::string> Store::AddMember(const std::string& account_id, const std::string& user_id,
                                     const std::string& role, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "INSERT INTO members(id, account_id, user_id, role, created_ms) VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!st) return Fail(st.error());
  std::string id = NewID('m');
  st->Bind(1, id).Bind(2, account_id).Bind(3, user_id).Bind(4, role).Bind(5, now_ms);
  if (Error err = st->Run()) {
    if (IsConstraint(db_->handle())) return Fail(kErrExists);
    return Fail(err);
  }
  return id;
}

// --- Devices --------------------------------------------------------------------------------

Error Store::CreateDevice(const Device& d, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "INSERT INTO devices(id, account_id, owner_id, name, device_type, fingerprint, version, "
      "capabilities, created_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st) return st.error();
  st->Bind(1, d.id).Bind(2, d.account_id).Bind(3, d.owner_id).Bind(4, d.name);
  st->Bind(5, d.device_type).Bind(6, d.fingerprint).Bind(7, d.version);
  st->Bind(8, CapsJSON(d.capabilities)).Bind(9, now_ms);
  return st->Run();
}

Result<Device> Store::DeviceByID(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(base::Sprintf(
      "SELECT %s FROM devices d JOIN users u ON u.id = d.owner_id WHERE d.id = ?1", kDeviceCols));
  if (!st) return Fail(st.error());
  st->Bind(1, id);
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(kErrNotFound);
  return DeviceRow(*st);
}

Result<size_t> Store::DeviceCount(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare("SELECT COUNT(*) FROM devices WHERE account_id = ?1");
  if (!st) return Fail(st.error());
  st->Bind(1, account_id);
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return size_t{0};
  return static_cast<size_t>(st->Int(0));
}

Result<std::vector<Device>> Store::DevicesIn(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st =
      db_->Prepare(base::Sprintf("SELECT %s FROM devices d JOIN users u ON u.id = d.owner_id WHERE "
                                 "d.account_id = ?1 ORDER BY d.rowid",
                                 kDeviceCols));
  if (!st) return Fail(st.error());
  st->Bind(1, account_id);
  return st->Collect([](Stmt& s) { return DeviceRow(s); });
}

Result<bool> Store::NameTaken(const std::string& account_id, const std::string& owner_id,
                              const std::string& name, const std::string& except_id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "SELECT 1 FROM devices d JOIN users u ON u.id = d.owner_id "
      "WHERE d.account_id = ?1 AND d.name = ?3 COLLATE NOCASE AND d.id <> ?4 AND "
      "(d.owner_id = ?2 OR u.tag IS NULL OR (SELECT tag FROM users WHERE id = ?2) IS NULL) "
      "LIMIT 1");
  if (!st) return Fail(st.error());
  st->Bind(1, account_id).Bind(2, owner_id).Bind(3, name).Bind(4, except_id);
  return st->Step();
}

Error Store::UpdateDevice(const Device& d) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "UPDATE devices SET account_id = ?2, name = ?3, version = ?4, capabilities = ?5, "
      "admits = ?6 WHERE id = ?1");
  if (!st) return st.error();
  st->Bind(1, d.id).Bind(2, d.account_id).Bind(3, d.name).Bind(4, d.version);
  st->Bind(5, CapsJSON(d.capabilities));
  if (d.admits) {
    st->Bind(6, CapsJSON(*d.admits));
  } else {
    st->BindNull(6);
  }
  return st->Run();
}

Error Store::DeleteDevice(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare("DELETE FROM devices WHERE id = ?1");
  if (!st) return st.error();
  return st->Bind(1, id).Run();
}

Error Store::SetLastSeen(const std::string& id, int64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare("UPDATE devices SET last_seen_ms = ?2 WHERE id = ?1");
  if (!st) return st.error();
  return st->Bind(1, id).Bind(2, ms).Run();
}

// --- Join links and requests ----------------------------------------------------------------

Error Store::CreateLink(const JoinLink& l, const std::string& code_digest,
                        const std::string& created_by) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "INSERT INTO join_links(id, account_id, code_hash, role, created_by, created_ms, "
      "expires_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return st.error();
  st->Bind(1, l.id).Bind(2, l.account_id).Bind(3, code_digest).Bind(4, l.role);
  st->Bind(5, created_by).Bind(6, l.created_ms).Bind(7, l.expires_ms);
  return st->Run();
}

Result<JoinLink> Store::LiveLinkByCode(std::string_view code, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "SELECT id, account_id, role, created_ms, expires_ms FROM join_links WHERE code_hash = ?1 "
      "AND used_ms IS NULL AND revoked = 0 AND expires_ms > ?2");
  if (!st) return Fail(st.error());
  st->Bind(1, Digest(code)).Bind(2, now_ms);
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(kErrNotFound);
  return JoinLink{st->Text(0), st->Text(1), st->Text(2), st->Int(3), st->Int(4)};
}

Result<std::vector<JoinLink>> Store::LiveLinks(const std::string& account_id, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "SELECT id, account_id, role, created_ms, expires_ms FROM join_links WHERE account_id = ?1 "
      "AND used_ms IS NULL AND revoked = 0 AND expires_ms > ?2 ORDER BY rowid");
  if (!st) return Fail(st.error());
  st->Bind(1, account_id).Bind(2, now_ms);
  return st->Collect([](Stmt& s) {
    return JoinLink{s.Text(0), s.Text(1), s.Text(2), s.Int(3), s.Int(4)};
  });
}

Error Store::UseLink(const std::string& id, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st =
      db_->Prepare("UPDATE join_links SET used_ms = ?2 WHERE id = ?1 AND used_ms IS NULL");
  if (!st) return st.error();
  if (Error err = st->Bind(1, id).Bind(2, now_ms).Run()) return err;
  return db_->Changes() == 1 ? Error() : Error(kErrNotFound);
}

Error Store::RevokeLink(const std::string& account_id, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "UPDATE join_links SET revoked = 1 WHERE id = ?1 AND account_id = ?2 AND revoked = 0");
  if (!st) return st.error();
  if (Error err = st->Bind(1, id).Bind(2, account_id).Run()) return err;
  return db_->Changes() == 1 ? Error() : Error(kErrNotFound);
}

Result<JoinRequest> Store::CreateRequest(const std::string& account_id, const std::string& user_id,
                                         const std::string& role, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "INSERT INTO join_requests(id, account_id, user_id, role, requested_ms) "
      "VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!st) return Fail(st.error());
  JoinRequest r{NewID('r'), account_id, user_id, "", role, now_ms};
  st->Bind(1, r.id).Bind(2, account_id).Bind(3, user_id).Bind(4, role).Bind(5, now_ms);
  if (Error err = st->Run()) {
    if (IsConstraint(db_->handle())) return Fail(kErrExists);
    return Fail(err);
  }
  return r;
}

Result<std::vector<JoinRequest>> Store::RequestsFor(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "SELECT r.id, r.account_id, r.user_id, u.email, r.role, r.requested_ms FROM join_requests r "
      "JOIN users u ON u.id = r.user_id WHERE r.account_id = ?1 ORDER BY r.rowid");
  if (!st) return Fail(st.error());
  st->Bind(1, account_id);
  return st->Collect([](Stmt& s) { return RequestRow(s); });
}

Result<std::vector<JoinRequest>> Store::RequestsBy(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare(
      "SELECT r.id, r.account_id, r.user_id, u.email, r.role, r.requested_ms FROM join_requests r "
      "JOIN users u ON u.id = r.user_id WHERE r.user_id = ?1 ORDER BY r.rowid");
  if (!st) return Fail(st.error());
  st->Bind(1, user_id);
  return st->Collect([](Stmt& s) { return RequestRow(s); });
}

Result<JoinRequest> Store::RequestByID(const std::string& account_id, const std::string& id) {
  Result<std::vector<JoinRequest>> all = RequestsFor(account_id);
  if (!all) return Fail(all.error());
  for (JoinRequest& r : *all)
    if (r.id == id) return std::move(r);
  return Fail(kErrNotFound);
}

Error Store::DeleteRequest(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Stmt> st = db_->Prepare("DELETE FROM join_requests WHERE id = ?1");
  if (!st) return st.error();
  return st->Bind(1, id).Run();
}

}  // namespace vantrel::controlserver
