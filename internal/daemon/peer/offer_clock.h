// Two diagnostic aids of a connection: the gather miss names this machine's IPv4 addresses that a
// gathering pass did not offer, and the offer clock times the steps of an ICE restart offer,
// reporting a slow one and, at most once every 10 minutes in the process, a stuck one with the
// stacks of the tasks that could hold it up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/net/addr.h"
#include "base/time.h"
#include "internal/daemon/event/event.h"
#include "rtc/ice/addr.h"
#include "rtc/stdnet/net.h"

namespace vantrel::peer {

inline constexpr base::Duration offerSlowAfter = std::chrono::seconds(1);
inline constexpr base::Duration offerStuckAfter = std::chrono::seconds(5);
inline constexpr size_t offerDumpCap = 49152;
inline constexpr base::Duration offerDumpEvery = std::chrono::minutes(10);

// Unix nanoseconds of the last stack dump of a stuck offer in this process; 0 for none.
extern std::atomic<int64_t> lastOfferDump;

struct gatherMiss {
  std::string iface;
  base::net::IP addr;
  friend bool operator==(const gatherMiss&, const gatherMiss&) = default;
};

// The IPv4 addresses of this machine's usable interfaces that a pass did not offer; empty when
// the interfaces cannot be read.
std::vector<gatherMiss> missedAddresses(const std::vector<std::string>& offered,
                                        const ice::InterfaceFilter& keep);
std::vector<gatherMiss> missedFrom(const std::vector<std::string>& offered,
                                   const ice::InterfaceFilter& keep,
                                   const std::vector<stdnet::Interface>& interfaces);
std::optional<base::net::IP> addrOf(const stdnet::Address& a);
std::string gatherMissDetail(const std::vector<gatherMiss>& missed,
                             const std::vector<std::string>& offered);

// Times one restart offer step by step. next and stop run on the offering task; stuck runs on
// the watch timer's task.
class offerClock : public std::enable_shared_from_this<offerClock> {
 public:
  struct Key {};
  offerClock(Key, base::Clock& clock, event::Emit events, std::string peerID);

  static std::shared_ptr<offerClock> start(base::Clock& clock, event::Emit events,
                                           std::string peerID, std::string first);
  void next(std::string step);
  void stop();
  void stuck();

 private:
  void emit(std::string kind, std::string detail) const;

  base::Clock& clock_;
  const event::Emit events_;
  const std::string peerID_;
  base::Time start_;
  std::mutex mu_;
  base::Time at_;                   // guarded by mu_
  std::string step_;                // guarded by mu_
  std::vector<std::string> parts_;  // guarded by mu_
  std::shared_ptr<base::Timer> watch_;
};

// The stacks of the tasks of the WebRTC stack and of this package, within the 48 KB cap, with a
// closing count line.
std::string offerStacks();
// The same over given task blocks.
std::string offerStacksFrom(const std::vector<std::string>& blocks);

}  // namespace vantrel::peer
