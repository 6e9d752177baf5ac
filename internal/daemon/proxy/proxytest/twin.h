// An in-memory twin of a WebRTC peer connection, both sides of it, for tests of tunnels and of
// what is built on them. A channel one side creates reaches the other side's channel handler and
// opens on both sides at once, after an open delay on the twin's clock; its messages keep their
// boundaries and text flags. What a test needs to play with is a knob: the open delay (or never),
// identifiers the peer refuses, a send buffer drained at a set rate, the ICE state and route
// loss, a heartbeat that answers or stays silent, the transport's counters and the statistics
// report, and closing the whole connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/daemon/proxy/peerconn.h"

namespace vantrel::proxytest {

namespace internal {
struct TwinLink;
}

class TwinConn final : public proxy::PeerConnection {
 public:
  // A delay meaning that the channels this side creates never open.
  static constexpr base::Duration kNever = base::Duration::max();

  TwinConn(std::shared_ptr<internal::TwinLink> link, int side);
  ~TwinConn() override;

  base::Result<std::shared_ptr<proxy::DataChannel>> CreateDataChannel(
      const std::string& label, const proxy::DataChannelInit& init) override;
  proxy::ICEState ICEConnectionState() const override;
  std::shared_ptr<proxy::SCTPTransport> SCTP() const override;
  proxy::StatsReport GetStats() const override;

  // Where the channels the peer creates go, as the peer connection hands forward channels over.
  // Channels that came before a handler was set are handed over now, in order of arrival.
  void OnDataChannel(std::function<void(std::shared_ptr<proxy::DataChannel>)> handler);
  // Called when this side's ICE fails (FailICE), as a route watcher is.
  void WatchRoute(std::function<void()> route_lost);

  // Channels this side creates open this long after their creation (0: at once; kNever: never).
  void SetOpenDelay(base::Duration d);
  // CreateDataChannel on these identifiers fails as a stream the peer reset.
  void RefuseIDs(std::set<uint16_t> ids);
  // CreateDataChannel fails with this error while it is set (nil: creating works again).
  void FailCreates(base::Error err);
  // What this side writes counts as buffered until drained at this rate (0: drained at once).
  void SetDrainRate(uint64_t bytes_per_second);
  void SetICEState(proxy::ICEState s);
  // ICE fails, and the route watcher hears of it.
  void FailICE();
  // Whether this side's heartbeat is answered, and after what round trip.
  void SetHeartbeat(bool answered, base::Duration rtt = std::chrono::milliseconds(10));
  // When this side's heartbeats were sent.
  std::vector<base::Time> Heartbeats() const;
  // Whether the connection has an SCTP transport, and whether its association is established.
  void SetTransport(bool present);
  void SetEstablished(bool established);
  // The transport's counters; both windows start open (128 KiB and 1 MiB), the rest at 0.
  void SetSCTPStats(proxy::SCTPTransportStats stats);
  void SetSendStall(sctp::SendStall stall);
  void SetStatsReport(proxy::StatsReport report);
  // Closes the whole connection, both sides: every channel ends, creating fails.
  void Close();
  // Waits until every open handler either side started has returned (a served stream's handler
  // returns when the stream has been served).
  void JoinHandlers();

  // Channels of this connection that are not closed, either side's.
  size_t LiveChannels() const;
  // The channels this side created, in order.
  struct Created {
    uint16_t id = 0;
    std::string label;
    std::string protocol;
    bool ordered = true;
    std::optional<uint16_t> max_retransmits;
    base::Time created;
    base::Time closed;  // zero while open
  };
  std::vector<Created> History() const;

 private:
  const std::shared_ptr<internal::TwinLink> link_;
  const int side_;
  const std::shared_ptr<proxy::SCTPTransport> transport_;
};

// Both sides of one connection. Open delays, drains and heartbeats run on `clock`, which must
// outlive them.
std::pair<std::shared_ptr<TwinConn>, std::shared_ptr<TwinConn>> Twin(
    base::Clock& clock = base::RealClock());

}  // namespace vantrel::proxytest
