// The control server's storage: people, accounts (organisations), seats, devices, tokens, join
// links and join requests in one SQLite file. Every query is a prepared statement with bound
// values. Secrets are kept only as digests: passwords as salted slow hashes, tokens and join
// codes as SHA-256 digests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/controlserver/sqlite.h"

namespace vantrel::controlserver {

VANTREL_SENTINEL(kErrNotFound, "not found");
VANTREL_SENTINEL(kErrExists, "already exists");
VANTREL_SENTINEL(kErrChanged, "changed since it was read");

struct User {
  std::string id;
  std::string email;
  std::string password;  // the stored hash; empty for a person who signs in through Google only
  std::string tag;       // empty when none
};

struct Account {
  std::string id;
  std::string kind;  // "personal" until it is named, then "org"
  std::string name;
  std::string tag;
};

// One person's membership of one account.
struct Seat {
  Account account;
  std::string member_id;
  std::string role;  // "admin" or "member"
};

struct Device {
  std::string id;
  std::string account_id;
  std::string owner_id;   // the person who registered it
  std::string owner_tag;  // that person's tag, filled by listings
  std::string name;
  std::string device_type;
  std::string fingerprint;
  std::string version;
  std::vector<std::string> capabilities;
  // The admission words; none: nothing restricted (an empty list restricts everything).
  std::optional<std::vector<std::string>> admits;
  int64_t last_seen_ms = 0;  // 0 when never seen
};

struct Token {
  std::string hash;  // hex SHA-256 of the token text
  std::string user_id;
  std::string account_id;  // the seat the token works in
  std::string kind;        // "session" or "web"
};

struct JoinLink {
  std::string id;
  std::string account_id;
  std::string role;
  int64_t created_ms = 0;
  int64_t expires_ms = 0;
};

struct JoinRequest {
  std::string id;
  std::string account_id;
  std::string user_id;
  std::string email;
  std::string role;
  int64_t requested_ms = 0;
};

// Hex SHA-256 of a secret, the form in which tokens and join codes are stored and looked up.
std::string Digest(std::string_view secret);

class Store {
 public:
  // Opens or creates `path` and its schema.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  // People. CreateUser also makes the person's own account with them as its admin.
  Result<User> CreateUser(const std::string& email, const std::string& password_hash,
                          int64_t now_ms);
  Result<User> UserByEmail(const std::string& email);
  Result<User> UserByID(const std::string& id);
  // Sets the person's password hash in place of `checked` (the stored hash the caller's current
  // password was checked against), for the holder of the live token whose digest is caller_hash;
  // with end_others, every other session and web token of the person is revoked as well. All in
  // one transaction, so that a session ended by another one's change can change nothing after
  // it: kErrNotFound, with nothing changed, once that token is revoked or expired; kErrChanged
  // once the password is no longer `checked`. The digests revoked.
  Result<std::vector<std::string>> SetPassword(const std::string& user_id,
                                               const std::string& caller_hash,
                                               const std::string& checked,
                                               const std::string& password_hash, int64_t now_ms,
                                               bool end_others);
  // Empty clears the tag. kErrExists when another person has it.
  Error SetUserTag(const std::string& user_id, const std::string& tag);
  // The accounts whose tag is `tag`, and the person whose own tag it is.
  Result<std::vector<std::string>> AccountsTagged(const std::string& tag);
  Result<std::optional<User>> UserTagged(const std::string& tag);

  // Tokens: returns the token text; only its digest is kept.
  Result<std::string> IssueToken(const std::string& user_id, const std::string& account_id,
                                 const std::string& kind, const std::string& label,
                                 int64_t now_ms, int64_t expires_ms);
  // Issues a token to a person who has just proved their password against `checked` (their
  // stored hash when it was read), in one transaction that checks it is still theirs:
  // kErrChanged, with nothing issued, once the password has changed since (a sign-in must not
  // outrun a password change that ends the other sessions).
  Result<std::string> IssueTokenForPassword(const std::string& user_id, const std::string& checked,
                                            const std::string& account_id,
                                            const std::string& kind, const std::string& label,
                                            int64_t now_ms);
  // Issues a token to the holder of the live token whose digest is parent_hash, checked in the
  // same transaction: kErrNotFound once that token is revoked or expired.
  Result<std::string> IssueTokenUnder(const std::string& parent_hash, const std::string& user_id,
                                      const std::string& account_id, const std::string& kind,
                                      const std::string& label, int64_t now_ms, int64_t expires_ms);
  // Issues a token in place of the live one whose digest is old_hash, which is revoked in the
  // same transaction; the new token's text. kErrNotFound, with nothing issued, when old_hash is
  // no longer live (revoked or expired since the caller looked it up). With move_device, that
  // device moves to account_id in the same transaction.
  Result<std::string> ReplaceToken(const std::string& old_hash, const std::string& user_id,
                                   const std::string& account_id, const std::string& kind,
                                   const std::string& label, int64_t now_ms,
                                   const std::string& move_device = "");
  // kErrNotFound for an unknown, revoked or expired token.
  Result<Token> LookupToken(std::string_view token, int64_t now_ms);
  // The same by the token's digest.
  Result<Token> LiveToken(const std::string& hash, int64_t now_ms);
  // Revokes every session and web token of the person but `keep_hash`, for the holder of that
  // token, checked to be live in the same transaction (kErrNotFound, with nothing revoked, once
  // it is not); the digests revoked.
  Result<std::vector<std::string>> RevokeOtherTokens(const std::string& user_id,
                                                     const std::string& keep_hash, int64_t now_ms);

  // Accounts and seats.
  Result<Account> AccountByID(const std::string& id);
  Error UpdateAccount(const Account& account);
  Result<std::vector<Seat>> SeatsOf(const std::string& user_id);
  Result<std::optional<Seat>> SeatIn(const std::string& user_id, const std::string& account_id);
  Result<std::vector<std::string>> MemberUserIDs(const std::string& account_id, bool admins_only);
  Result<std::string> AddMember(const std::string& account_id, const std::string& user_id,
                                const std::string& role, int64_t now_ms);

  // Devices.
  Error CreateDevice(const Device& device, int64_t now_ms);
  Result<Device> DeviceByID(const std::string& id);
  Result<std::vector<Device>> DevicesIn(const std::string& account_id);
  Result<size_t> DeviceCount(const std::string& account_id);
  // Whether another device of the account shows the same name beside this owner's: one of the
  // same owner, or one whose owner or this owner has no tag to tell them apart.
  Result<bool> NameTaken(const std::string& account_id, const std::string& owner_id,
                         const std::string& name, const std::string& except_id);
  Error UpdateDevice(const Device& device);
  Error DeleteDevice(const std::string& id);
  Error SetLastSeen(const std::string& id, int64_t ms);

  // Join links and requests. Codes are kept as digests only.
  Error CreateLink(const JoinLink& link, const std::string& code_digest,
                   const std::string& created_by);
  // A link that can still be used (not used, revoked or expired).
  Result<JoinLink> LiveLinkByCode(std::string_view code, int64_t now_ms);
  Result<std::vector<JoinLink>> LiveLinks(const std::string& account_id, int64_t now_ms);
  Error UseLink(const std::string& id, int64_t now_ms);
  // kErrNotFound when the account has no such link.
  Error RevokeLink(const std::string& account_id, const std::string& id);
  // kErrExists when the person already waits for that account.
  Result<JoinRequest> CreateRequest(const std::string& account_id, const std::string& user_id,
                                    const std::string& role, int64_t now_ms);
  Result<std::vector<JoinRequest>> RequestsFor(const std::string& account_id);
  Result<std::vector<JoinRequest>> RequestsBy(const std::string& user_id);
  Result<JoinRequest> RequestByID(const std::string& account_id, const std::string& id);
  Error DeleteRequest(const std::string& id);

 private:
  explicit Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
  // Under mu_: stores the digest of a new token (expires_ms 0: never).
  Error InsertTokenLocked(const std::string& token, const std::string& user_id,
                          const std::string& account_id, const std::string& kind,
                          const std::string& label, int64_t now_ms, int64_t expires_ms);
  // Under mu_: whether the token whose digest is hash is live (neither revoked nor expired).
  Result<bool> LiveLocked(const std::string& hash, int64_t now_ms);
  // Under mu_: revokes the person's session and web tokens but keep_hash; the digests revoked.
  Result<std::vector<std::string>> RevokeOthersLocked(const std::string& user_id,
                                                      const std::string& keep_hash,
                                                      int64_t now_ms);
  // Runs fn inside one transaction under mu_.
  template <typename F>
  auto Tx(F&& fn) -> decltype(fn());

  std::mutex mu_;  // one statement or transaction at a time
  std::unique_ptr<Db> db_;
};

// A fresh identifier: a letter naming its kind and 16 hexadecimal digits.
std::string NewID(char kind);

}  // namespace vantrel::controlserver
