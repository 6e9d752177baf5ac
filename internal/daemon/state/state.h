// The sign-in of this device (session.json in the state directory) and the other accounts it has
// signed in to (one file each under "accounts"), so a person can switch without signing in again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::state {

VANTREL_SENTINEL(ErrNoEmail, "an account without an email cannot be saved");
VANTREL_SENTINEL(ErrNoAccount, "no saved account with that email");

// The exit choice put aside with a saved account.
struct Exit {
  std::string device;
  bool on = false;

  bool IsZero() const { return device.empty() && !on; }
  friend bool operator==(const Exit&, const Exit&) = default;
};

// The content of session.json and of each saved account file. The token is a bearer secret:
// nothing here prints, logs or puts it into an error text.
struct State {
  std::string token;
  std::string device_id;
  std::string email;
  std::string name;         // the device name chosen before registration; never in a saved account
  state::Exit exit;         // only in a saved account
  std::string device_name;  // only in a saved account

  friend bool operator==(const State&, const State&) = default;
};

// What the account being put aside by Swap keeps.
struct Aside {
  state::Exit exit;
  std::string device_name;
};

struct Loaded {
  State state;
  bool has_token = false;
};

// Reads session.json without the lock. A missing file is an empty State without a token.
// Errors: "read state: %w", "parse state: %w".
base::Result<Loaded> Load(const std::string& dir);

// Writes session.json (0600) under the session lock.
base::Error Save(const std::string& dir, const State& s);

// Signs out: a registered device keeps a session.json with only its device id (and an empty
// token); otherwise the file is removed. No file at all is no failure.
base::Error Clear(const std::string& dir);

// The saved accounts other than the one in use, by lower-cased e-mail. Reads without the lock;
// one unreadable or malformed ".json" file fails the listing.
base::Result<std::vector<State>> Accounts(const std::string& dir);

// Saves s as a saved account (its name dropped), replacing an earlier copy of the same e-mail.
// ErrNoEmail when the e-mail is blank.
base::Error Stash(const std::string& dir, const State& s);

// Makes the saved account of email the one in use; a signed-in account in use is put aside with
// `aside`. Returns the saved account as it was read (with its exit and device name) so the caller
// can restore them. ErrNoAccount when there is no such saved account.
base::Result<State> Swap(const std::string& dir, std::string_view email, const Aside& aside);

// Deletes the saved account of email. ErrNoAccount when there is none, and for the account in
// use, which is never forgotten this way.
base::Error Forget(const std::string& dir, std::string_view email);

// The path of session.json in dir.
std::string Path(const std::string& dir);
// The file name stem of an e-mail's saved account: the first 16 hex digits of the SHA-256 of the
// e-mail trimmed and lower-cased, so case and surrounding spaces never make a second file.
std::string AccountKey(std::string_view email);
// dir/accounts/<key>.json.
std::string AccountPath(const std::string& dir, std::string_view email);
// Trimmed and equal without regard to case.
bool SameEmail(std::string_view a, std::string_view b);

}  // namespace vantrel::state
