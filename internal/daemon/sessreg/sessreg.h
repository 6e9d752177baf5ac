// The door servers of this machine: the separate programs (file server, session server, remote
// desktop host, mailboxes) that serve some of the doors this device offers, each on a local
// socket of its own. A door server registers its socket here; a stream for its door from another
// device is then connected to that socket, provided it still answers and is still held by the
// user who registered it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace vantrel::sessreg {

VANTREL_SENTINEL(ErrUnknownDoor, "this daemon does not know that door");
VANTREL_SENTINEL(ErrNotYet, "no session server has registered on this machine yet");
VANTREL_SENTINEL(ErrLost, "the session server that registered here is gone");
// A registration that would hand a door to a socket its caller does not hold, or a door of the
// user-level servers to another user than the one they are kept for.
VANTREL_SENTINEL(ErrNotYours, "that socket does not belong to the registering user");
// A registration whose address names no socket the daemon could use.
VANTREL_SENTINEL(ErrBadAddress, "the registration names no usable socket");

inline constexpr base::Duration kAliveLimit = std::chrono::milliseconds(500);
inline constexpr size_t kMaxBox = 32;

using Door = std::string;

// 1 to 32 characters of a-z, 0-9 and '-'.
bool ValidBox(std::string_view box);
// "chan-" and a valid box name.
bool IsChan(std::string_view door);
std::string ChanDoor(std::string_view box);
// "sess", "rd", "files" and the mailbox doors, compared exactly.
bool Known(std::string_view door);
// The doors of the servers the desktop user's session runs: "files" and "sess". They are kept
// for one user of this machine.
bool UserLevel(std::string_view door);

// The body of POST /session-server.
struct Registration {
  std::string door;
  std::string address;  // the door server's socket
  std::string user;     // the account it runs as: kept and logged
  // Not part of the body: the uid that owns the socket, which is the registering process's
  // (from the control socket's credentials) unless root registered it for another user. The
  // server listening there must still run as that user when a door is dialled.
  uid_t uid = 0;
  friend bool operator==(const Registration&, const Registration&) = default;
};
base::Result<std::string> EncodeRegistration(const Registration& r);

// Who sent a registration, as the control socket reports it.
struct Caller {
  uid_t uid = 0;
  pid_t pid = 0;
};

// What the liveness check finds at a socket: the uid of the process listening there, or nullopt
// when nothing accepts a connection within kAliveLimit.
using AliveFunc = std::function<std::optional<uid_t>(const std::string& address)>;
// The check of New: a connect with kAliveLimit, closed at once.
std::optional<uid_t> DialAlive(const std::string& address);

// What a door stream's connection must satisfy before its first byte: the process at the other
// end still runs as the user who registered.
base::Error CheckServer(const base::net::Conn& conn, const Registration& reg);

// The user the doors of the user-level servers are kept for: the desktop user of this device,
// else the user the daemon was set up for (the setting local_user); nullopt when there is
// neither, and then those doors are opened to nobody.
using OwnerFunc = std::function<std::optional<uid_t>()>;
// That user as this machine tells it: the user of logind's active session on seat0, else the
// named local user.
OwnerFunc DesktopOrLocalUser(std::string local_user);

class Table {
 public:
  // An unset owner function keeps the user-level doors for nobody.
  explicit Table(AliveFunc alive = DialAlive, OwnerFunc owner = nullptr)
      : alive_(std::move(alive)), owner_(std::move(owner)) {}

  // Stores the newest registration of a known door. The address must name a socket (not a
  // link to one) owned by the caller, or by anyone when root registers it; the registration
  // belongs to the socket's owner. A user-level door is registered only for the user it is kept
  // for, whose registration replaces any other; for the other doors a live registration made by
  // another user is replaced only by root. Refusals match ErrUnknownDoor, ErrBadAddress or
  // ErrNotYours.
  base::Error Register(Registration reg, const Caller& caller);
  // The registration of a door whose server still answers as the user it belongs to (for a
  // user-level door, the user the door is kept for now).
  base::Result<Registration> Resolve(std::string_view door);

 private:
  struct Entry {
    Registration reg;
    uint64_t generation = 0;
  };
  std::optional<uid_t> Owner() const { return owner_ ? owner_() : std::nullopt; }

  std::mutex mu_;  // guards seen_ and next_ only; the liveness check runs outside it
  std::map<std::string, Entry, std::less<>> seen_;
  uint64_t next_ = 0;
  const AliveFunc alive_;
  const OwnerFunc owner_;
};

std::shared_ptr<Table> New(OwnerFunc owner);

// The first line of a mailbox stream: the calling device.
struct ChanPreamble {
  std::string from;
};
// The first line of a files stream for a caller admitted to some folders only.
struct FilesRoot {
  std::string path;
  bool ro = false;
};
struct FilesPreamble {
  std::vector<FilesRoot> roots;
};
// One JSON line each, ending in "\n". The roots are written sorted by path, a folder admitted
// both ways counting as read-write.
base::Result<std::string> EncodeChanPreamble(const ChanPreamble& p);
base::Result<std::string> EncodeFilesPreamble(const FilesPreamble& p);

}  // namespace vantrel::sessreg
