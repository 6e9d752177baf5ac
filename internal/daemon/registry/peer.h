// What the tunnel registry and a tunnel attempt use of one peer connection: offering and
// answering, verifying the peer, route walks and repairs, the forward-channel handler and the
// route watcher, closing, and the signals and flags read from it. The registry and the attempt are
// written against this surface, so that they run over the real peer connection and over the fakes
// of the tests alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/proxy/peerconn.h"
#include "internal/protocol/protocol.h"

namespace vantrel::registry {

// The result of a route walk.
enum class Outcome : int {
  RouteRestored = 0,
  RouteHeld = 1,
  TunnelGone = 2,
  PeerSilent = 3,
  SignalingDown = 4,
  RouteUnrecoverable = 5,
  WayOutDiverted = 6,
  OutOfTime = 7,
  FingerprintMismatch = 8,
  TooManyConnections = 9,
  Abandoned = 10,
  RepairRefused = 11,
  RouteDeadlocked = 12,
};

// The outcome's fixed sentence; "nobody was waiting" for a value not listed.
std::string String(Outcome o);

VANTREL_SENTINEL(ErrPeerFull,
                 "the peer is already holding as many tunnels as it allows and refused this one");
VANTREL_SENTINEL(ErrWayOutDiverted, "another VPN is carrying this device's traffic");

// Told when the route under a connection is lost. The stream tunnel listens this way.
class RouteWatcher {
 public:
  virtual ~RouteWatcher() = default;
  virtual void RouteLost() = 0;
};

// The ICE connection state number that means failed.
inline constexpr int kICEFailed = 6;

class PeerConn {
 public:
  virtual ~PeerConn() = default;

  // Creates the primary data channel with this label, creates and sets the offer and sends it;
  // the signal fires once the channel opens.
  virtual base::Result<std::shared_ptr<const base::Signal>> Offer(const std::string& label) = 0;
  // Hands one envelope of the conversation ("answer", "candidate" or "offer") to the connection.
  virtual base::Error Handle(const protocol::Envelope& e) = 0;
  // Checks the certificate the peer presented against the expected fingerprint.
  virtual base::Error VerifyPeer() = 0;
  // Where the peer's forward data channels go; earlier ones are replayed to it in order.
  virtual void OnForwardChannel(std::function<void(std::shared_ptr<proxy::DataChannel>)> h) = 0;
  virtual void WatchRoute(std::shared_ptr<RouteWatcher> w) = 0;
  virtual void ArmRestart() = 0;
  // Empty reason: "this machine moved".
  virtual void RepairPathNow(const std::string& reason) = 0;
  // One route walk with the negotiation step, classified.
  virtual std::pair<Outcome, base::Error> BuildRoute(
      const base::Context& ctx, std::function<base::Error(const base::Context&)> step) = 0;
  // A request over the tunnel found no reaction: one repair of the route, bounded by ctx.
  virtual std::pair<Outcome, base::Error> RepairRouteForRequest(const base::Context& ctx) = 0;
  // Closes once; the teardown runs on a task of its own.
  virtual void Close() = 0;
  // For a connection that has ever connected: marks it dropped for a diverted way out, closes it
  // and returns true.
  virtual bool DropDiverted() = 0;
  virtual std::vector<base::net::IP> Reflexives() const = 0;
  virtual bool OnRelay() const = 0;
  // The ICE connection state and the peer connection state, in their standard lower-case names.
  virtual std::pair<std::string, std::string> States() const = 0;
  virtual bool Repairing() const = 0;

  // Null until known.
  virtual std::shared_ptr<proxy::DataChannel> Primary() const = 0;
  virtual std::shared_ptr<proxy::PeerConnection> WebRTC() const = 0;
  virtual std::shared_ptr<const base::Signal> ClosedSignal() const = 0;
  // Runs fn once the connection is closed (at once if it is), unless ctx is done by then, on a
  // task of its own. This default waits on a task for ClosedSignal or ctx; a connection that can
  // call back at its close holds no task meanwhile.
  virtual void OnClosed(const base::Context& ctx, std::function<void()> fn) {
    base::Go("tunnel watcher", [ctx, closed = ClosedSignal(), fn = std::move(fn)] {
      if (base::Select({base::OnDone(ctx), base::OnSignal(*closed)}) == 1) fn();
    });
  }
  virtual std::shared_ptr<const base::Signal> TornDown() const = 0;
  virtual std::shared_ptr<const base::Signal> PrimaryOpened() const = 0;
  virtual bool EverConnected() const = 0;
  virtual bool RouteLostSeen() const = 0;
  virtual int ICEState() const = 0;
  virtual bool DroppedDiverted() const = 0;
};

}  // namespace vantrel::registry
