// The pieces of the network attach that stand on their own: the TUN's kick queue, the network
// change fan-out and its repair, the network fingerprint, the DNS carry probe, the way-out
// interface cache, and the system calls the TUN attach makes (a seam for tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/outside/outside.h"
#include "rtc/stdnet/net.h"

namespace vantrel::tun {
class Device;
struct Retry;
}
namespace vantrel::l3 {
class Stack;
}

namespace vantrel::app {

// The queue that nudges a TUN adapter waiting to be readable again: one pending word ("net" or
// "resume"); further kicks fold into it. Every sender and the adapter share the same queue.
class tunKick {
 public:
  std::shared_ptr<base::Chan<std::string>> ch();
  // Never blocks: a kick that finds the queue full is dropped.
  void send(std::string word);

 private:
  std::once_flag once_;
  std::shared_ptr<base::Chan<std::string>> c_;
};

// The network-change fan-out: each subscriber has a queue of one empty message; notifications
// that arrive while one is pending fold into it. There is no way to unsubscribe.
class netChange {
 public:
  std::shared_ptr<base::Chan<outside::Notice>> subscribe();
  // Wakes every subscriber without blocking.
  void fire();

 private:
  std::mutex mu_;  // guards subs_; a leaf
  std::vector<std::shared_ptr<base::Chan<outside::Notice>>> subs_;
};

inline constexpr base::Duration kNetSettle = std::chrono::seconds(3);
inline constexpr base::Duration kBurstQuiet = std::chrono::milliseconds(250);
inline constexpr base::Duration kNetQuiet = std::chrono::seconds(15);

// The network repair: gathers a burst of change notifications, compares the network's
// fingerprint with the last one, and rewires after a move.
struct netRepair {
  std::function<std::shared_ptr<base::Chan<outside::Notice>>()> changes;
  base::Duration settle = kNetSettle;       // the longest a burst is gathered
  base::Duration burst_quiet = kBurstQuiet;  // a burst ends after this long without a notice
  std::function<std::pair<std::string, base::Error>()> addrs;
  std::function<int()> rewire;
  std::function<void(const base::Context&)> reopen;
  base::Duration quiet = kNetQuiet;  // stillness after a move before `settled` runs
  std::function<int()> settled;      // may be absent
  std::function<bool()> nudge;       // may be absent
  event::Emit events;
  base::Clock* clock = nullptr;  // null: the real clock
  // Called with the burst's count each time a further notice restarted its quiet timer (tests).
  std::function<void(int)> on_more;

  // Until ctx ends.
  void run(const base::Context& ctx);
};

// Whether two network fingerprints are the same network: equal, or equal address lists where
// one of the two could not ask for its way out.
bool sameNetwork(std::string_view a, std::string_view b);
// "WAS → NOW", an empty side as "(none)".
std::string addressChange(std::string_view was, std::string_view now);

// Whether an interface is physical, and whether that is known. On Linux a physical interface
// has a device link in sysfs (/sys/class/net/NAME/device); a virtual one has none.
using physicalTest = std::function<std::pair<bool, bool>(const stdnet::PlatformInterface&)>;
std::pair<bool, bool> physicalInterface(const stdnet::PlatformInterface& iface);
// Reads the device link under `sysfs` (default /sys/class/net).
std::pair<bool, bool> physicalInterfaceIn(const std::string& sysfs,
                                          const stdnet::PlatformInterface& iface);

// The address list of a fingerprint: "NAME=ADDR" for each IPv4 address of each counted
// interface, sorted and joined by single spaces.
std::string localAddressesFrom(const std::vector<stdnet::Interface>& ifaces,
                               const std::string& tun, const std::vector<std::string>& exclusions,
                               const physicalTest& physical,
                               const std::vector<std::string>& in_use);
base::Result<std::string> localAddresses(const std::string& tun,
                                         const std::vector<std::string>& exclusions,
                                         const std::vector<std::string>& in_use);

inline constexpr base::Duration kProbeEvery = std::chrono::seconds(1);

// The DNS carry probe: counts the built-in resolver's carry verdicts and its upstream lookups,
// and makes a line when something looks wrong (at most one a second) and one when it looks
// right again.
class dnsProbe {
 public:
  explicit dnsProbe(base::Clock& clock = base::RealClock()) : clock_(&clock) {}

  void setOut(std::function<void(const std::string&)> out);
  // verdict: 0 not carried, 1 by a device, 2 by the exit; `exit` (may be empty) names the exit
  // in use.
  void verdict(const std::string& name, int verdict, const std::function<std::string()>& exit);
  void upstream(const std::string& name, const std::vector<base::net::IP>& addrs,
                base::Duration took, const base::Error& err,
                const std::vector<base::net::IP>& servers, const std::string& path);
  // Makes the line due now, if any, and hands it to `out` outside the lock.
  void flush();
  // The line due at `now`, or empty; resets the window when it makes one.
  std::string line(base::Time now);

 private:
  std::string countsLocked(base::Time now) const;
  void resetLocked(base::Time now);

  base::Clock* clock_;
  std::mutex mu_;  // guards every field below; a leaf
  std::function<void(const std::string&)> out_;
  uint64_t not_carried_ = 0, by_device_ = 0, by_exit_ = 0;
  uint64_t upstream_ok_ = 0, upstream_nil_ = 0, upstream_err_ = 0;
  std::string sample_;
  base::Time window_from_{};
  base::Time last_line_{};
  bool was_bad_ = false;
};

inline constexpr base::Duration kWayOutTTL = std::chrono::seconds(1);

// The last interface found to carry the way out, reused for kWayOutTTL.
struct activeIfaces {
  std::mutex mu;  // a leaf
  std::string way_out;
  base::Time way_out_at{};
  bool asked = false;
};

// The IPv4 addresses of a name through the process's resolver (the pinned outside resolver once
// the daemon's own lookups are pinned).
base::Result<std::vector<base::net::IP>> processLookup4(const base::Context& ctx,
                                                        const std::string& name);

// The system calls of the TUN attach; tests stand in their own.
struct tunPlumbing {
  std::function<base::Result<std::shared_ptr<tun::Device>>(const std::string& name)> create;
  std::function<base::Error(const base::Context&, const std::string& name,
                            const base::net::Prefix&)>
      address, route;
  std::function<base::Error(const base::Context&, const std::string& name,
                            const std::string& domain, const base::net::IP& server)>
      resolver;
  std::function<base::Error(const base::Context&, const std::string& name,
                            const std::string& domain)>
      forget_resolver;
  // Starts the stack on the device: the signal raised once it has stopped.
  std::function<base::Result<const base::Signal*>(
      const base::Context&, const std::shared_ptr<l3::Stack>&, const std::shared_ptr<tun::Device>&)>
      start;
  // The interface's MTU; 0 when unknown.
  std::function<uint32_t(const std::string& name)> mtu;

  static std::shared_ptr<tunPlumbing> Real();
};

}  // namespace vantrel::app
