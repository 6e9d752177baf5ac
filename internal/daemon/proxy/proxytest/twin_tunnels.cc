#include "internal/daemon/proxy/proxytest/twin_tunnels.h"

namespace vantrel::proxytest {

proxy::Local OpenLocal() {
  proxy::Local l;
  l.admit = [](const base::Context&, const std::string&, const proxy::Ask&) {
    return proxy::Admission{"", true};
  };
  l.offers_exit = [] { return true; };
  l.allow_local_targets = true;
  return l;
}

TwinTunnels::TwinTunnels(TwinTunnelsOptions options) {
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  std::tie(a_conn, b_conn) = Twin(clock);
  a = proxy::NewTunnel(a_conn, kTwinPrimaryID, true, options.a_peer, options.a_events, clock);
  b = proxy::NewTunnel(b_conn, kTwinPrimaryID, false, options.b_peer, options.b_events, clock);
  std::tie(ctx, cancel_) = base::WithCancel(base::Background());
  a_conn->OnDataChannel(a->Handler(ctx, std::move(options.a_local)));
  b_conn->OnDataChannel(b->Handler(ctx, std::move(options.b_local)));
  a_conn->WatchRoute([t = std::weak_ptr<proxy::Tunnel>(a)] {
    if (auto s = t.lock()) s->RouteLost();
  });
  b_conn->WatchRoute([t = std::weak_ptr<proxy::Tunnel>(b)] {
    if (auto s = t.lock()) s->RouteLost();
  });
}

TwinTunnels::~TwinTunnels() {
  cancel_();
  a_conn->Close();
  a_conn->OnDataChannel(nullptr);
  b_conn->OnDataChannel(nullptr);
  // Nothing served on either side outlives the test's clock and sinks.
  a_conn->JoinHandlers();
}

}  // namespace vantrel::proxytest
