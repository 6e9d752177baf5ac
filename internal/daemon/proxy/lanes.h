// Lanes: one-way datagram paths from a door server on the serving device to a program on the
// device that opened the door (the remote desktop's picture and sound, for instance), riding on
// the serving daemon's UDP carrier and never touching a UDP socket. The receiving side makes a
// token and a queue; the opener names the token in the door's label; the serving side binds an
// outbound lane under it for the life of that door stream.
//
// A lane datagram is a frame of flow kLaneFlow whose host is "lane1:" and the token, port 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/udp_carrier.h"

namespace vantrel::proxy {

inline constexpr size_t kLaneTokenBytes = 16;
inline constexpr std::string_view kLaneHostPrefix = "lane1:";
inline constexpr int kLanePort = 1;  // not looked at by the receiving side
// Datagrams an inbound lane holds for a reader that is behind; more are dropped.
inline constexpr size_t kLaneInQueue = 512;

VANTREL_SENTINEL(ErrNoLane, "no datagram lane is open under that token");

// A new token: 16 bytes from the kernel's random source, as 32 lower-case hex characters.
std::string NewLaneToken();

// The token of a lane target: the host is "lane1:" and a valid token. The port is not looked at.
std::optional<std::string> LaneToken(const Target& target);

using LaneQueue = base::Chan<std::vector<uint8_t>>;
// Sends one datagram of an outbound lane.
using LaneSend = std::function<base::Error(std::span<const uint8_t> datagram)>;
// The tunnel's UDP carrier: the one it has, or one opened now.
using CarrierFunc =
    std::function<base::Result<std::shared_ptr<UDPCarrier>>(const base::Context& ctx)>;

// The daemon's one table of lanes, shared by the control socket and every tunnel's serving side.
class Lanes : public std::enable_shared_from_this<Lanes> {
 public:
  struct InLane {
    std::string token;
    // Never closed: its reader stops when its own connection ends.
    std::shared_ptr<LaneQueue> queue;
    // Forgets the lane the first time; later calls do nothing. Safe on any task.
    std::function<void()> close;
  };

  // A new inbound lane.
  InLane OpenIn();
  // Queues one datagram (copied) for the inbound lane of the token, without waiting: a full
  // queue or an unknown token drops it and counts it.
  void DeliverIn(std::string_view token, std::span<const uint8_t> datagram);
  // Binds an outbound lane under the token, replacing an earlier one. The returned function
  // unbinds it, unless a newer binding has taken the token since; safe on any task, more than once.
  std::function<void()> BindOut(const std::string& token, LaneSend send);
  // Hands the datagram to the outbound lane of the token: ErrNoLane when none is bound, else what
  // its send gives. The send runs outside the table's lock, so a slow one blocks no other lane.
  base::Error SendOut(std::string_view token, std::span<const uint8_t> datagram);

  uint64_t OutUnknown() const { return out_unknown_.load(std::memory_order_relaxed); }
  uint64_t InUnknown() const { return in_unknown_.load(std::memory_order_relaxed); }
  uint64_t InOverflow() const { return in_overflow_.load(std::memory_order_relaxed); }
  uint64_t OutDelivered() const { return out_delivered_.load(std::memory_order_relaxed); }
  uint64_t InDelivered() const { return in_delivered_.load(std::memory_order_relaxed); }

 private:
  struct OutLane {
    LaneSend send;
  };

  std::mutex mu_;  // guards out_ and in_ only; nothing is called under it
  std::map<std::string, std::shared_ptr<OutLane>, std::less<>> out_;
  std::map<std::string, std::shared_ptr<LaneQueue>, std::less<>> in_;
  std::atomic<uint64_t> out_unknown_{0};
  std::atomic<uint64_t> in_unknown_{0};
  std::atomic<uint64_t> in_overflow_{0};
  std::atomic<uint64_t> out_delivered_{0};
  std::atomic<uint64_t> in_delivered_{0};
};

std::shared_ptr<Lanes> NewLanes();

// The send function of an outbound lane: each datagram goes out on the tunnel's carrier as a lane
// datagram of the token. A datagram the carrier's drop policy drops counts as sent.
LaneSend LaneSender(const base::Context& ctx, CarrierFunc udp, const std::string& token);

// Opens the carrier now (when it is not open yet) and gives the lane report of a door stream:
// "lane carrier sent=%d dropped=%d", the growth of the carrier's counters since this call (all
// of its traffic, not this lane's alone), or "lane carrier=unavailable" when it cannot be had.
std::function<std::string()> LaneCounter(const base::Context& ctx, const CarrierFunc& udp);

}  // namespace vantrel::proxy
