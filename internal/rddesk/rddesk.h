// Which desktop receives input now, and whether this process may use it. On this platform the
// person's desktop is "Default" while their session is unlocked; while the session is locked
// the lock screen has the input, and that counts as a secure desktop that may be used only when
// the program allows it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"

namespace vantrel::rddesk {

VANTREL_SENTINEL(ErrRefused,
                 "rddesk: the input desktop is a secure one and offer_remote_desktop is off");

// The name of the ordinary desktop, and of the lock screen's while the session is locked.
inline constexpr char kDefaultDesktop[] = "Default";
inline constexpr char kLockDesktop[] = "Winlogon";

// Tells whether the person's session is locked now; an error when that cannot be learnt. The
// desk calls it with its state's lock held, so it must not call Attach.
using LockSource = std::function<base::Result<bool>()>;

struct LogindOptions {
  // The logind session to watch. Empty: the user's graphical session, else the session of this
  // process, else the active session of seat0; with none of them there is no lock to honour.
  std::string session;
  // The bus to ask logind on. Empty: the system bus.
  std::string bus_address;
};

// Reads the session's LockedHint from logind. The source keeps one bus connection and opens a
// new one when it breaks; it may be called from any thread.
LockSource LogindLockSource(LogindOptions options = {});

// The attachment state. One process-wide instance (Shared) serves every caller; tests make
// their own with a lock source of their choosing.
class Desk {
 public:
  explicit Desk(LockSource lock);
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  // Whether a desktop other than "Default" may be used; absent, such desktops are refused. It
  // is called with the state's lock held and must not call Attach.
  void SetAllowSecure(std::function<bool()> allow);
  // Called on a task of its own with the new name whenever the input desktop's name changes,
  // the first call of the process included.
  void SetOnChange(std::function<void(const std::string&)> on_change);

  // Learns which desktop has the input and decides whether it may be used: (name, nil),
  // (name, ErrRefused), or ("", error) when the lock state cannot be read. The decision for a
  // name holds until the name changes.
  std::pair<std::string, base::Error> Attach();

 private:
  const LockSource lock_;
  std::mutex mu_;  // guards everything below and the decision itself
  std::string last_;
  bool last_ok_ = false;
  std::function<bool()> allow_secure_;
  std::function<void(const std::string&)> on_change_;
};

// The process-wide state, on logind's view of this user's session.
Desk& Shared();

// Shared().Attach().
std::pair<std::string, base::Error> Attach();

}  // namespace vantrel::rddesk
