// The serve loop's wiring: the per-peer connector built and handed to the rest of the daemon
// through its function fields, the status model, the exit questions, the registry's and the
// signaling session's hooks, the long-lived tasks, the local proxy over the connector's streams,
// and the reconnect sequence that repairs paths once per network move.
#include <optional>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/app/calls.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/autoconn/autoconn.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/proxy/udp_carrier.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {

using namespace std::chrono_literals;

namespace {

// The longest a reconnect's path repair waits for the exit routing to settle.
constexpr base::Duration kRepairWaitCap = 5s;

void emitKind(const event::Emit& events, std::string kind, std::string peer_id = {},
              std::string detail = {}) {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = std::move(peer_id);
  e.detail = std::move(detail);
  event::Send(events, e);
}

// The directory cache as the web API's invalidator.
class directoryInvalidator final : public localapi::Invalidator {
 public:
  explicit directoryInvalidator(std::shared_ptr<directory::Cache> dir) : dir_(std::move(dir)) {}
  void Invalidate() override { dir_->Invalidate(); }

 private:
  std::shared_ptr<directory::Cache> dir_;
};

}  // namespace

void Daemon::wireServe(const base::Context& ctx) {
  // 1. The connector.
  std::shared_ptr<autoconn::Connector> c = newConnector(ctx, Directory, Conns, Connect, Session,
                                                        Settings, Events, ask_peer_to_dial_);
  // 2. Its operations for the rest of the daemon, then the hooks.
  wireConnector(ctx, c);
  // 3. The exit's triggers and the tunnels' claims.
  wireExitTriggers(ctx);
  wireTunnelClaims(ctx, c);
  // 4, 5. The network's watchers and its repair.
  watchNetwork(ctx);
  startNetRepair(ctx, c);
  // A daemon whose engine was switched off before it stopped stays off the network until the
  // engine is switched on: no signaling, no answering of calls, no local proxy. The engine's
  // start then brings up what is held back here.
  // 6. The signaling session.
  if (engineIsOn()) Start();
  // 7. What the web API may change.
  if (LocalUI) {
    std::shared_ptr<localapi::Invalidator> dir;
    if (Directory) dir = std::make_shared<directoryInvalidator>(Directory);
    LocalUI->Writable(pageWritesSurface(), dir, settingsSurfaceFor(), addressSurface());
  }
  // 8, 9. Answering calls, and the local proxy over streams that count as open once the serving
  // device answered. The hook is set before the engine is read again, so that a switch coming
  // meanwhile either finds the hook or is seen here; a bind already tried is not tried twice.
  proxy::Opener open = proxy::WithStatus(
      [c](std::string_view device) { return c->Open(device); }, *clock_);
  start_carrying_ = [weak = weak_from_this(), ctx] {
    if (auto self = weak.lock()) self->startCarrying(ctx);
  };
  const bool bind_tried = serveProxy(ctx, open);
  if (engineIsOn()) {
    if (bind_tried) {
      startAnswering(ctx);
    } else {
      startCarrying(ctx);
    }
  }
  // 10. The TUN.
  serveTun(ctx, open, [c](const base::Context& cx, const std::string& device) {
    return c->OpenUDP(cx, device);
  });
}

void Daemon::startAnswering(const base::Context& ctx) {
  std::call_once(answering_, [&] {
    base::Go("answering", [self = shared_from_this(), ctx] {
      base::Error err = self->AcceptCalls(ctx);
      if (err && !ctx.Err()) self->logger_.Infof("answering stopped: %v", err);
    });
  });
}

void Daemon::startCarrying(const base::Context& ctx) {
  startAnswering(ctx);
  std::function<void()> bind;
  {
    std::lock_guard lk(proxy_mu_);
    bind = proxy_start_;
  }
  if (bind) bind();
}

void Daemon::wireConnector(const base::Context& ctx,
                           const std::shared_ptr<autoconn::Connector>& c) {
  using peerstate::Trigger;
  // Each dial this device makes is timed: "tunnel.opened" or "tunnel.open_failed" in the log.
  if (c->Dial) {
    c->Dial = [weak = weak_from_this(), dial = c->Dial](const base::Context& cx,
                                                        const std::string& peer)
        -> base::Result<registry::Dialed> {
      auto self = weak.lock();
      if (!self) return dial(cx, peer);
      std::optional<base::Result<registry::Dialed>> got;
      (void)self->timeTunnel(cx, peer, [&](const base::Context& x) {
        got.emplace(dial(x, peer));
        return *got ? base::Error() : got->error();
      });
      return std::move(*got);
    };
  }
  file_way_out_diverted_ = [c](const std::string& peer) { c->WayOutDiverted(peer); };
  close_tunnel_ = [c](const base::Context& cx, const std::string& peer) {
    return c->CloseTunnel(cx, peer);
  };
  open_tunnel_ = [c](const base::Context& cx, const std::string& peer) {
    return c->OpenTunnel(cx, peer);
  };
  on_route_dead_ = [c, ctx](const std::string& peer) { c->on(ctx, peer, Trigger::RouteDied); };
  on_route_alive_ = [c, ctx](const std::string& peer) {
    c->on(ctx, peer, Trigger::AttemptSucceeded);
  };
  on_route_walked_ = [c, ctx](const std::string& peer, registry::Outcome o) {
    c->RouteWalked(ctx, peer, o);
  };
  if (Directory) {
    exit_rebuilding_ = [c, ctx, dir = Directory](const std::string& name) {
      base::Result<directory::Device> d = dir->Lookup(ctx, name);
      return d && c->Rebuilding(d->device_id);
    };
    exit_unreachable_ = [c, ctx, dir = Directory](const std::string& name) {
      base::Result<directory::Device> d = dir->Lookup(ctx, name);
      if (!d || c->WaitingForSignaling(d->device_id)) return false;
      if (!d->online) return true;
      const peerstate::State s = c->StateOf(d->device_id);
      return s == peerstate::State::RouteDead || s == peerstate::State::Failed ||
             s == peerstate::State::Paced;
    };
  }
  {
    std::lock_guard lk(open_door_mu_);
    open_door_ = [c](const base::Context& cx, const std::string& device_id,
                     const std::string& door) { return c->OpenDoor(cx, device_id, door); };
  }
  woke_up_ = [c](const base::Context& cx) { return c->Woke(cx); };
  net_settled_ = [c](const base::Context& cx) { return c->NetworkSettled(cx); };
  forget_peers_ = [c] { c->ForgetAll(); };
  on_call_ = [c, ctx](const std::string& peer, Trigger t) { c->on(ctx, peer, t); };

  // The hooks reach the daemon weakly: the registry and the session live as long as it does.
  std::weak_ptr<Daemon> weak = weak_from_this();
  c->RepairRouteNow = [weak](const base::Context& cx, const std::string& peer)
      -> std::pair<registry::Outcome, base::Error> {
    auto self = weak.lock();
    if (!self) return {registry::Outcome::Abandoned, {}};
    return self->repairRouteNow(cx, peer);
  };
  if (Model) {
    // Weakly: the connector's events reach the web API, which holds the status model.
    std::weak_ptr<autoconn::Connector> wc = c;
    Model->AttachConnector(
        [wc](std::string_view peer) {
          auto conn = wc.lock();
          return conn ? conn->StateOf(std::string(peer)) : peerstate::State::Idle;
        },
        [wc](std::string_view peer) {
          auto conn = wc.lock();
          return conn && conn->WaitingForSignaling(std::string(peer));
        });
  }
  // Each hook reads the daemon's onCall as it stands when it runs.
  auto call = [weak](const std::string& peer, Trigger t) {
    auto self = weak.lock();
    if (self && self->on_call_) self->on_call_(peer, t);
  };
  if (Conns) {
    Conns->OnRepairStarting = [call](const std::string& peer) {
      call(peer, Trigger::WalkStarted);
    };
  }
  if (Session) {
    Session->OnDialRequested = [call, events = Events](const std::string& peer) {
      emitKind(events, "peer.dial_heeded", peer);
      call(peer, Trigger::Asked);
    };
    Session->OnRepairHeld = [call](const std::string& peer) {
      call(peer, Trigger::PeerRepairing);
    };
    // The session holds the connector only weakly: the connector holds the session.
    std::weak_ptr<autoconn::Connector> wc = c;
    Session->OnConnect = [weak, wc, ctx] {
      auto self = weak.lock();
      auto conn = wc.lock();
      if (self && conn) self->onReconnect(ctx, conn);
    };
  }
}

void Daemon::onReconnect(const base::Context& ctx, const std::shared_ptr<autoconn::Connector>& c) {
  if (API) API->InvalidateTURN();
  if (Directory) Directory->Invalidate();
  base::Go("exit resume", [self = shared_from_this(), ctx] { self->resumeExit(ctx); });
  base::Go("organisations refresh", [self = shared_from_this(), ctx] { self->refreshOrgs(ctx); });

  bool armed = true;
  if (!path_repair_armed_.compare_exchange_strong(armed, false)) {
    repairDeadOnReconnect([c, ctx] {
      return c->everyPeerIf(ctx, peerstate::Trigger::SignalingUp, nullptr);
    });
    return;
  }
  std::shared_ptr<exitRoutes> routes = exit_;
  if (routes && routes->moving()) {
    // The session's task must not wait for the exit routing.
    base::Go("repair paths after the exit settles", [self = shared_from_this(), routes] {
      auto [waited, capped] = routes->settled(kRepairWaitCap);
      std::string detail = base::FormatDuration(base::Round(waited, 1ms));
      if (capped) detail += " (cap)";
      emitKind(self->Events, "net.repairs_waited", {}, detail);
      self->repairEveryPath();
    });
    return;
  }
  repairEveryPath();
}

void Daemon::repairEveryPath() {
  const int n = Conns ? Conns->RepairPaths() : 0;
  emitKind(Events, "net.repairs_asked", {}, std::to_string(n));
  move_repair_owed_ = false;
}

void Daemon::repairDeadOnReconnect(const std::function<int()>& repair_dead) {
  if (!repair_dead) return;
  const int n = repair_dead();
  if (n != 0) emitKind(Events, "route.dead_repaired", {}, std::to_string(n));
}

}  // namespace vantrel::app
