// Permissions of a TURN allocation (RFC 8656 §9): the server relays a peer's datagrams only
// once the client has installed a permission for the peer's IP. One permission covers every
// port of that IP, so permissions are filed under the IP alone.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/sync.h"

namespace vantrel::turn {

enum class permState : int {
  permStateIdle = 0,       // filed, never requested
  permStatePermitted = 1,  // granted by the server
  permStateRequested = 2,  // a request is running
};

// One peer IP's permission. Its state is an atomic cell; `mutex` is held across a whole
// synchronous request so that concurrent dialers to one IP send one CreatePermission.
class Permission {
 public:
  const base::net::AddrPort& addr() const { return addr_; }
  permState state() const { return st_.load(); }
  void setState(permState s) { st_.store(s); }

  // Moves the permission from idle to requested and makes its `done` signal; true only for the
  // caller that did so, which must then call finish.
  bool begin();
  // Stores the outcome of the request begun with begin and raises `done`.
  void finish(base::Error err);
  // The signal raised by finish (absent until begin), and the request's error once raised.
  std::shared_ptr<base::Signal> done() const;
  base::Error err() const;

  // A datagram written to the peer while the request runs, kept to leave once it is settled.
  struct Held {
    std::vector<uint8_t> data;
    base::net::AddrPort to;
  };
  // At most this many datagrams are held; more go out at once (the server may drop them).
  static constexpr size_t kMaxHeld = 64;
  // Keeps a copy of p for `to` while the request begun with begin runs and nobody has taken the
  // held datagrams yet; false (nothing kept) otherwise.
  bool hold(std::span<const uint8_t> p, const base::net::AddrPort& to);
  // Ends holding until the next begin and gives what was held, oldest first.
  std::vector<Held> release();

  std::mutex mutex;  // held across a synchronous request (createPermission)

 private:
  friend class PermissionMap;
  base::net::AddrPort addr_;
  std::atomic<permState> st_{permState::permStateIdle};
  mutable std::mutex mu_;                // guards done_, err_, held_ and holding_
  std::shared_ptr<base::Signal> done_;  // made by begin
  base::Error err_;
  std::vector<Held> held_;
  bool holding_ = false;  // from begin until release
};

// Permissions keyed by peer IP.
class PermissionMap {
 public:
  // The key of an address: its IP, whatever the port.
  static const base::net::IP& key(const base::net::AddrPort& addr) { return addr.Addr(); }

  // Files `p` under addr's IP (replacing what was there) and sets its addr.
  bool insert(const base::net::AddrPort& addr, const std::shared_ptr<Permission>& p);
  // The permission filed under addr's IP, or, when none is, a new idle one filed there.
  std::shared_ptr<Permission> findOrInsert(const base::net::AddrPort& addr);
  std::shared_ptr<Permission> find(const base::net::AddrPort& addr) const;
  // Removes the entry under addr's IP only when it is still `p` (a later permission filed
  // after a failure stays).
  void erase(const base::net::AddrPort& addr, const std::shared_ptr<Permission>& p);
  // The addr of every filed permission.
  std::vector<base::net::AddrPort> addrs() const;
  size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<base::net::IP, std::shared_ptr<Permission>> perm_map_;  // guarded by mutex_
};

}  // namespace vantrel::turn
