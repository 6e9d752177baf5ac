// The daemon's glue around single tunnels: opening and closing timed and reported with the
// tunnel's health, the tunnel claims tied to the signaling session, the repair of a route under
// an unanswered request, and the peer connections' route notices handed to the connector.
#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/autoconn/autoconn.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {

using namespace std::chrono_literals;

namespace {

// The limit of one repair asked for by an unanswered request.
constexpr base::Duration requestRoutePatience = 12s;

void emitPeer(const event::Emit& events, std::string kind, const std::string& peer_id,
              std::string detail = {}, base::Error err = {}) {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = peer_id;
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(events, e);
}

std::string tookSince(base::Clock& clock, base::Time start) {
  return base::FormatDuration(base::Round(clock.Now() - start, 1ms));
}

// Sends one claims report on a task of its own, so that a slow send never holds up a tunnel.
void reportClaimsSoon(const std::weak_ptr<signaling::Session>& weak, const base::Context& ctx) {
  base::Go("tunnel claims report", [weak, ctx] {
    if (auto session = weak.lock()) session->ReportClaims(ctx);
  });
}

}  // namespace

base::Error Daemon::timeTunnel(const base::Context& ctx, const std::string& peer_id,
                               const std::function<base::Error(const base::Context&)>& dial) {
  const base::Time start = clock_->Now();
  base::Error err = dial(ctx);
  std::string took = tookSince(*clock_, start);
  if (err) {
    emitPeer(Events, "tunnel.open_failed", peer_id, took, err);
    return err;
  }
  if (std::string health = tunnelHealth(peer_id); !health.empty()) took += " " + health;
  emitPeer(Events, "tunnel.opened", peer_id, took);
  return {};
}

std::string Daemon::tunnelHealth(const std::string& peer_id) {
  if (!Conns) return "";
  auto [entry, ok] = Conns->Get(peer_id);
  if (!ok || !entry) return "";
  return proxy::HealthLine(entry->Tunnel());
}

void Daemon::DisconnectPeer(const std::string& peer_id) {
  const base::Time start = clock_->Now();
  // Taken first, while the tunnel still exists.
  const std::string health = tunnelHealth(peer_id);
  if (close_tunnel_) {
    (void)close_tunnel_(base::Background(), peer_id);
  } else if (Conns) {
    Conns->Close(peer_id);
  }
  std::string took = tookSince(*clock_, start);
  if (!health.empty()) took += " " + health;
  emitPeer(Events, "tunnel.closed", peer_id, took);
  Changed();
}

void Daemon::wireTunnelClaims(const base::Context& ctx,
                              const std::shared_ptr<autoconn::Connector>& c) {
  if (!Session || !Conns || !c) return;
  // The registry and the session refer to each other only weakly, and both to the connector,
  // which holds them.
  std::weak_ptr<Daemon> weak = weak_from_this();
  std::weak_ptr<autoconn::Connector> wc = c;
  std::weak_ptr<signaling::Session> ws = Session;
  std::weak_ptr<registry::Registry> wr = Conns;

  Session->Claims = [wr] {
    auto conns = wr.lock();
    return conns ? conns->OpenPeers() : std::vector<std::string>{};
  };
  Session->OnTunnelDropped = [wc, ctx, events = Events](const std::string& peer) {
    auto conn = wc.lock();
    if (conn && conn->PeerDropped(ctx, peer)) emitPeer(events, "conn.disowned_by_server", peer);
  };
  Conns->OnOpened = [before = Conns->OnOpened, ws, ctx](const std::string& peer) {
    if (before) before(peer);
    reportClaimsSoon(ws, ctx);
  };
  Conns->OnUnanswered = [weak, wc, ctx](const std::string& peer) -> base::Error {
    auto self = weak.lock();
    auto conn = wc.lock();
    if (!self || !conn) return {};
    return self->unanswered(ctx, conn, peer);
  };
  Conns->OnClosed = [weak, ws, ctx](const registry::Closed& closed) {
    if (auto self = weak.lock()) {
      if (closed.DivertedWayOut && self->file_way_out_diverted_) {
        self->file_way_out_diverted_(closed.PeerID);
      }
      if (self->on_call_) self->on_call_(closed.PeerID, peerstate::Trigger::TunnelClosed);
      if (self->exit_) self->exit_->kickTidy();
    }
    reportClaimsSoon(ws, ctx);
  };
}

base::Error Daemon::unanswered(const base::Context& ctx,
                               const std::shared_ptr<autoconn::Connector>& c,
                               const std::string& peer_id) {
  if (c->WaitingForSignaling(peer_id)) {
    emitPeer(Events, "tunnel.cannot_ask", peer_id);
    return proxy::ErrCannotAsk;
  }
  if (move_repair_owed_) {
    // The move's own repair renegotiates this tunnel.
    emitPeer(Events, "tunnel.awaits_move_repair", peer_id);
    return {};
  }
  if (on_call_) on_call_(peer_id, peerstate::Trigger::WalkStarted);
  auto [outcome, err] = repairRouteNow(ctx, peer_id);
  if (on_route_walked_) on_route_walked_(peer_id, outcome);
  switch (outcome) {
    case registry::Outcome::TunnelGone:
      return proxy::ErrTunnelDead;
    case registry::Outcome::PeerSilent:
      return proxy::ErrPeerAbsent;
    case registry::Outcome::SignalingDown:
      emitPeer(Events, "tunnel.cannot_ask", peer_id);
      return proxy::ErrCannotAsk;
    case registry::Outcome::RouteUnrecoverable:
      return proxy::ErrRouteDead;
    default:
      return err;
  }
}

std::pair<registry::Outcome, base::Error> Daemon::repairRouteNow(const base::Context& ctx,
                                                                 const std::string& peer_id) {
  return repairRouteForRequest(ctx, peer_id);
}

std::pair<registry::Outcome, base::Error> Daemon::repairRouteForRequest(
    const base::Context& ctx, const std::string& peer_id) {
  std::shared_ptr<registry::Conn> entry;
  if (Conns) entry = Conns->Get(peer_id).first;
  if (!entry) {
    emitPeer(Events, "peer.repair_not_started", peer_id, "repair: no connection in the registry");
    return {registry::Outcome::Abandoned, {}};
  }
  std::shared_ptr<registry::PeerConn> pc = entry->Peer();
  if (!pc) {
    emitPeer(Events, "peer.repair_not_started", peer_id,
             "repair: still negotiating, no route yet");
    return {registry::Outcome::Abandoned, {}};
  }
  auto [limited, cancel] = base::WithTimeout(ctx, requestRoutePatience, *clock_);
  std::pair<registry::Outcome, base::Error> out = pc->RepairRouteForRequest(limited);
  cancel();
  return out;
}

void Daemon::routeDied(const std::string& peer_id) {
  if (!on_route_dead_) return;
  base::Go("route died", [fn = on_route_dead_, peer_id] { fn(peer_id); });
}

void Daemon::routeAlive(const std::string& peer_id) {
  if (!on_route_alive_) return;
  base::Go("route alive", [fn = on_route_alive_, peer_id] { fn(peer_id); });
}

void Daemon::pathSettled() {
  if (exit_) exit_->kickTidy();
}

}  // namespace vantrel::app
