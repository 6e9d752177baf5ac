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
// A registration that would hand a door to a socket its caller does not hold.
VANTREL_SENTINEL(ErrNotYours, "that socket does not belong to the registering user");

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

// The body of POST /session-server.
struct Registration {
  std::string door;
  std::string address;  // the door server's socket
  std::string user;     // the account it runs as: kept and logged
  // Not part of the body: the uid of the process that registered, from the socket's
  // credentials; the socket must belong to it and must still do when a door is dialled.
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

class Table {
 public:
  explicit Table(AliveFunc alive = DialAlive) : alive_(std::move(alive)) {}

  // Stores the newest registration of a known door. The address must name a socket (not a
  // link to one) owned by the caller; a live registration made by another user is replaced only
  // by root.
  base::Error Register(Registration reg, const Caller& caller);
  // The registration of a door whose server still answers as the user who registered.
  base::Result<Registration> Resolve(std::string_view door);

 private:
  struct Entry {
    Registration reg;
    uint64_t generation = 0;
  };
  std::mutex mu_;  // guards seen_ and next_ only; the liveness check runs outside it
  std::map<std::string, Entry, std::less<>> seen_;
  uint64_t next_ = 0;
  const AliveFunc alive_;
};

std::shared_ptr<Table> New();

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
