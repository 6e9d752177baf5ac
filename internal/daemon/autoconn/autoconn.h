// The connector: it drives every peer through the per-peer state table. Each trigger becomes one
// turn on a single turn task, which compares the stored state with what the registry, the peer
// connection and the attempt gate show, looks the step up in the table and stores it; the action
// the table orders (dial, close, walk the route) then runs on the caller's task. Dial results
// become gate records and further triggers. Callers that want a tunnel or a stream to a device
// come in through OpenTunnel, CloseTunnel, Open, OpenDoor and OpenUDP.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/directory/directory.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/gate/gate.h"
#include "internal/daemon/peerstate/peerstate.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/proxy/stream.h"
#include "internal/daemon/proxy/udp_carrier.h"
#include "internal/daemon/registry/peer.h"
#include "internal/daemon/registry/registry.h"

namespace vantrel::autoconn {

using peerstate::Action;
using peerstate::State;
using peerstate::Step;
using peerstate::Trigger;

// A request the table does nothing for in the peer's state. Its text names the state, never the
// trigger.
class NotNow final : public base::ErrorNode {
 public:
  NotNow(peerstate::State state, peerstate::Trigger trigger) : State(state), Trigger(trigger) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*autoconn.NotNow"; }

  peerstate::State State;
  peerstate::Trigger Trigger;
};
base::Error MakeNotNow(State state, Trigger trigger);

// Walks the route to a peer now and waits for the walk's outcome.
using RepairFunc = std::function<std::pair<registry::Outcome, base::Error>(
    const base::Context& ctx, const std::string& peer_id)>;

class Connector : public std::enable_shared_from_this<Connector> {
 public:
  // Timers (the name look-up's limit of WayOutDiverted) run on `clock`, which must outlive the
  // connector.
  static std::shared_ptr<Connector> New(base::Clock& clock = base::RealClock());
  explicit Connector(base::Clock& clock);
  // Ends the turn task once it has nothing left to answer.
  ~Connector();
  // The same at the daemon's stop, while hooks may still hold the connector: the turns queued
  // are answered, and a later one is answered as a turn that moves nothing, without a task.
  void Stop();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Wiring, set before the first use and only read afterwards.
  std::shared_ptr<directory::Cache> Dir;
  std::shared_ptr<gate::Gate> Gate;
  std::shared_ptr<registry::Registry> Conns;
  registry::Dialer Dial;
  event::Emit Events;
  // Asks the peer through signaling to dial this device; unset: never asked.
  std::function<base::Error(const std::string& peer_id)> AskPeerToDial;
  // How long to wait for the peer's own dial after asking; zero: the registry's default.
  base::Duration PeerDialWait{};
  // Whether this device's signaling session is connected; unset counts as reachable.
  std::function<bool()> CanReachSignaling;
  RepairFunc RepairRouteNow;

  // --- The stored state ---
  // The stored state of a peer and whether there is one.
  std::pair<State, bool> stored(const std::string& peer_id) const;
  // What the registry, the peer connection and the gate show for the peer.
  State StateOf(const std::string& peer_id) const { return derive(peer_id); }
  State derive(const std::string& peer_id) const;
  // Ids of every peer with a stored state.
  std::vector<std::string> recorded() const;
  // Drops every stored state and resting mark, then the gate's records.
  void ForgetAll();
  bool WaitingForSignaling(const std::string& peer_id) const;
  bool Rebuilding(const std::string& peer_id) const;

  // --- Triggers from the rest of the daemon ---
  Action OnCall(const base::Context& ctx, const std::string& peer_id, Trigger t) {
    return on(ctx, peer_id, t);
  }
  Action RouteAlive(const base::Context& ctx, const std::string& peer_id) {
    return on(ctx, peer_id, Trigger::AttemptSucceeded);
  }
  Action RouteDied(const base::Context& ctx, const std::string& peer_id) {
    return on(ctx, peer_id, Trigger::RouteDied);
  }
  void RouteWalked(const base::Context& ctx, const std::string& peer_id, registry::Outcome o);
  // True when the table closed the peer's tunnel and the registry evicted its claimed entry.
  bool PeerDropped(const base::Context& ctx, const std::string& peer_id);
  void WayOutDiverted(const std::string& peer_id);
  void PeerCameOnline(const std::string& peer_id);
  void PeerWentOffline(const std::string& peer_id);
  int SignalingUp(const base::Context& ctx) { return everyPeer(ctx, Trigger::SignalingUp); }
  int Woke(const base::Context& ctx) { return everyPeer(ctx, Trigger::Woke); }
  // Only peers whose tunnel runs over a relay.
  int NetworkSettled(const base::Context& ctx);
  int NetworkChanged(const base::Context& ctx) { return everyPeer(ctx, Trigger::NetworkChanged); }

  // Applies the trigger and starts the action it orders; an OpenTunnel runs on a task of its own.
  Action on(const base::Context& ctx, const std::string& peer_id, Trigger t);
  // Applies the trigger to every peer the registry, the gate or the stored states know (the
  // filter, when set, picks); the count of peers that got an action.
  int everyPeerIf(const base::Context& ctx, Trigger t,
                  const std::function<bool(const std::string&)>& filter);
  int everyPeer(const base::Context& ctx, Trigger t) { return everyPeerIf(ctx, t, nullptr); }

  // A request (Asked or AskedToClose) applied and its action waited for: nil when done or
  // already met, a NotNow when refused, else the action's error. A dead tunnel is asked once more.
  base::Error asked(const base::Context& ctx, const std::string& peer_id, Trigger t);

  // --- Callers' entry points ---
  base::Error OpenTunnel(const base::Context& ctx, const std::string& peer_id) {
    return asked(ctx, peer_id, Trigger::Asked);
  }
  base::Error CloseTunnel(const base::Context& ctx, const std::string& peer_id) {
    return asked(ctx, peer_id, Trigger::AskedToClose);
  }
  // The opener of streams to targets as the named device sees them.
  proxy::OpenFunc Open(std::string_view device);
  base::Result<std::shared_ptr<proxy::Stream>> OpenDoor(const base::Context& ctx,
                                                        const std::string& device_id,
                                                        const std::string& door);
  // The device's datagram carrier; neither retried nor rested.
  base::Result<std::shared_ptr<proxy::UDPCarrier>> OpenUDP(const base::Context& ctx,
                                                           const std::string& device);

  // The registry's open entry for the device, or one asked for through the gate and the table.
  base::Result<std::shared_ptr<registry::Conn>> connect(const base::Context& ctx,
                                                        const std::string& device,
                                                        const std::string& reason);
  base::Result<std::shared_ptr<registry::Conn>> connectID(const base::Context& ctx,
                                                          const std::string& device_id,
                                                          const std::string& reason);
  base::Result<std::shared_ptr<registry::Conn>> connectTo(const base::Context& ctx,
                                                          const std::string& reason,
                                                          const client::Device& d);
  // Emits the refusal and gives its error.
  base::Error refuse(const std::string& device, const std::string& peer_id, const gate::Decision& d,
                     const base::Error& table_err);
  // Joins the registry's attempt for the peer or starts one.
  base::Result<std::shared_ptr<registry::Conn>> dialOrAsk(const base::Context& ctx,
                                                          const std::string& peer_id);

 private:
  struct Answer {
    State from = State::Idle;
    peerstate::Step step;
  };
  struct Turn {
    std::string peer_id;
    peerstate::Trigger trigger = Trigger::Asked;
    State derived = State::Idle;
    bool compare = false;
    bool write = false;
    std::shared_ptr<base::Chan<Answer>> done;
  };
  // The queue outlives the connector while the turn task drains it.
  struct Queue {
    explicit Queue(size_t n) : turns(n) {}
    base::Chan<Turn> turns;
  };

  Answer turnAt(const std::string& peer_id, Trigger t, bool compare, bool write);
  Answer step(const std::string& peer_id, Trigger t) { return turnAt(peer_id, t, true, true); }
  Answer askAt(const std::string& peer_id, Trigger t) { return turnAt(peer_id, t, true, false); }
  static void turnLoop(std::weak_ptr<Connector> weak, std::shared_ptr<Queue> q);
  Answer take(const Turn& t);
  State stateOf(const std::string& peer_id) const;
  void remember(const std::string& peer_id, State s);
  void settle(const std::string& peer_id, State from, State to);
  void closeIfGone(const std::string& peer_id);

  void heal(const base::Context& ctx, const std::string& peer_id, Trigger t);
  base::Error askOnce(const base::Context& ctx, const std::string& peer_id, Trigger t);
  base::Error perform(const base::Context& ctx, const std::string& peer_id, State from,
                      Trigger reason, Action a, bool waits);
  base::Error walk(const base::Context& ctx, const std::string& peer_id, Trigger reason,
                   bool waits);
  base::Error dial(const base::Context& ctx, const std::string& peer_id, State from);
  void recordResult(const base::Context& ctx, const std::string& device, const std::string& peer_id,
                    const base::Error& err);

  template <typename T>
  base::Result<T> streamProcedure(
      const base::Context& ctx,
      const std::function<base::Result<std::shared_ptr<registry::Conn>>(const base::Context&)>&
          reach,
      const std::function<base::Result<T>(const base::Context&,
                                          const std::shared_ptr<registry::Conn>&)>& use);
  bool isResting(const std::shared_ptr<registry::Conn>& c);
  void setResting(const std::shared_ptr<registry::Conn>& c);

  void emit(std::string kind, std::string device, std::string peer_id, std::string detail = {},
            base::Error err = {}) const;

  base::Clock& clock_;

  std::once_flag turns_once_;
  std::shared_ptr<Queue> queue_;

  // Guards states_ and resting_ only; never held while calling the gate, the registry or a hook,
  // except CanReachSignaling during the resting check.
  mutable std::mutex mu_;
  std::map<std::string, State> states_;
  std::set<std::weak_ptr<registry::Conn>, std::owner_less<>> resting_;
};

}  // namespace vantrel::autoconn
