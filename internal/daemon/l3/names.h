// The placeholder table. The built-in DNS server answers a name the daemon will carry with an
// address from the placeholder block; when a program later connects to that address, the table
// turns it back into the name so that the connection is opened by name. It also remembers which
// real addresses the exit gave for which names, so that a connection to such an address can be
// opened by name as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/time.h"

namespace vantrel::l3 {

// What a placeholder address without a lease is reported with.
VANTREL_SENTINEL(errStandsForNothing,
                 "that address is one of this daemon's own placeholders and stands for no name, "
                 "so no machine but this one could answer it");

// A remembered address may be dropped only once it has gone unused this long.
inline constexpr base::Duration kIdleBeforeReuse = std::chrono::hours(1);
// Once the block is used up, the idlest lease goes to a new name when it has gone unused this
// long: twice the TTL of a placeholder answer, so a name in use keeps its address while one that
// was asked once and left does not hold the block for an hour.
inline constexpr base::Duration kIdleBeforeRecycle = std::chrono::seconds(60);
// How fast one asker may take new placeholder leases: a burst, then a steady rate. One asker
// alone cannot use up the block within kIdleBeforeReuse (2048 + 30 * 3600 < 131,069).
inline constexpr size_t kLeaseBurst = 2048;
inline constexpr double kLeasesPerSecond = 30;
// Askers whose lease budget is tracked; budgets back at their full burst are forgotten first.
inline constexpr size_t kMaxLeaseSources = 4096;
// Above this many remembered real addresses, the idle ones are swept.
inline constexpr size_t kMaxReal = 8192;

// One table per stack; every method is safe from any thread. Leases are keyed by the name exactly
// as asked (letter case included); remembered names are kept lower-cased.
class Names {
 public:
  // An empty table leasing from FakeRange, starting at FirstLease. Idle times are read on `clock`.
  explicit Names(base::Clock& clock = base::RealClock());
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;

  // The name's placeholder: its lease, refreshed, when it has one; else a new lease. Once the
  // block is used up, a new lease takes the address of the idlest lease when that has been idle
  // for kIdleBeforeRecycle; nothing when it has not.
  std::optional<base::net::IP> Lease(std::string_view name);
  // Whether the name has a lease (nothing is refreshed).
  bool Leased(std::string_view name) const;
  // The name leased at a placeholder address (refreshing the lease), or nothing.
  std::optional<std::string> Name(const base::net::IP& ip);
  // Whether the address lies in the placeholder block.
  bool Ours(const base::net::IP& ip) const;
  // Notes that the exit resolved `name` to each of `addrs`. Above kMaxReal remembered addresses,
  // those unused for an hour are dropped.
  void Remember(std::string_view name, std::span<const base::net::IP> addrs);
  // The one name a real address was remembered for (refreshing it); nothing when it was not
  // remembered or two or more names share it.
  std::optional<std::string> RealName(const base::net::IP& ip);
  // How many real addresses are remembered.
  size_t Remembered() const;

 private:
  struct LeaseEntry {
    std::string name;
    base::Time used;
    std::list<uint32_t>::iterator idle;  // its place in idle_
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct RealAddr {
    std::set<std::string> names;
    base::Time used;
  };

  std::optional<uint32_t> AllocateLocked();
  std::optional<uint32_t> RecycleLocked();
  void ForgetIdleRealLocked(base::Time now);
  // Marks a lease used now: it moves to the back of idle_.
  void UseLocked(LeaseEntry& e, base::Time now);

  base::Clock& clock_;
  const base::net::Prefix rang_;
  const uint64_t last_;  // the block's last address as a number

  mutable std::mutex mu_;  // guards everything below; held for map work and clock reads only
  std::unordered_map<uint32_t, LeaseEntry> by_ip_;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> by_name_;
  // Leased addresses from the longest unused to the last used, so the idlest is found at once.
  std::list<uint32_t> idle_;
  uint64_t next_;  // the next candidate; only moves forward, and past last_ once the block is used
  std::map<base::net::IP, RealAddr> real_;
};

// A new, empty table.
std::shared_ptr<Names> NewNames(base::Clock& clock = base::RealClock());

// Who asks for new placeholders: the source address, and the user that owns the asking socket
// where the kernel can tell (every program of this machine asks from the same address; a user
// cannot pass for another).
struct LeaseAsker {
  base::net::IP source;
  std::optional<uint32_t> uid;
  friend bool operator<(const LeaseAsker& a, const LeaseAsker& b) {
    return std::tie(a.source, a.uid) < std::tie(b.source, b.uid);
  }
};

// Each asker's budget of new placeholder leases: kLeaseBurst at first, refilled at
// kLeasesPerSecond, read on `clock`. Safe from any thread.
class LeaseRate {
 public:
  explicit LeaseRate(base::Clock& clock = base::RealClock()) : clock_(clock) {}
  // Takes one new lease from the asker's budget; false when it is spent.
  bool Take(const LeaseAsker& asker);

 private:
  struct Budget {
    double tokens = 0;
    base::Time at;
  };
  base::Clock& clock_;
  std::mutex mu_;  // guards budgets_
  std::map<LeaseAsker, Budget> budgets_;
};

// The host to open for a connection to `ip`, `table` being the stack's (null when it has none):
//   - a leased placeholder: the lease's name, ok;
//   - an address outside the block: the one name it was remembered for, else its own text, ok;
//   - a placeholder without a lease: its text, not ok.
struct Host {
  std::string host;
  bool ok = false;
};
Host HostFor(const base::net::IP& ip, Names* table);

}  // namespace vantrel::l3
