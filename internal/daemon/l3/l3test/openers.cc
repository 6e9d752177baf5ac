#include "internal/daemon/l3/l3test/openers.h"

#include "internal/daemon/proxy/flow.h"

namespace vantrel::l3test {

proxy::Router OneDeviceRouter(const std::string& name, const std::string& id) {
  proxy::Router r;
  r.exit = [] { return std::string(); };
  r.named = [name, id](const base::Context&,
                       const std::string& asked) -> base::Result<proxy::PeerName> {
    proxy::PeerName p;
    p.name = asked;
    p.id = id;
    p.found = asked == name;
    return p;
  };
  return r;
}

proxy::OpenFunc OpenVia(proxy::Router router, std::shared_ptr<proxy::Tunnel> tunnel) {
  return [router = std::move(router), tunnel = std::move(tunnel)](
             const base::Context& ctx,
             const proxy::Target& t) -> base::Result<std::shared_ptr<proxy::Stream>> {
    auto route = router.Route(ctx, t);
    if (!route) return base::Fail(route.error());
    auto s = tunnel->Open(ctx, route->target);
    if (!s) return base::Fail(s.error());
    auto flow = proxy::AwaitStatusFlow(ctx, *s);
    if (!flow) {
      (void)(*s)->Close();
      return base::Fail(flow.error());
    }
    return proxy::MaybeFlow(*s, *flow);
  };
}

l3::UDPOpener OpenUDPVia(proxy::Router router, std::shared_ptr<proxy::Tunnel> tunnel) {
  return [router = std::move(router), tunnel = std::move(tunnel)](
             const base::Context& ctx, const proxy::Target& t) -> base::Result<l3::UDPOpened> {
    auto route = router.Route(ctx, t);
    if (!route) return base::Fail(route.error());
    auto carrier = tunnel->UDP(ctx);
    if (!carrier) return base::Fail(carrier.error());
    return l3::UDPOpened{*carrier, route->target, route->device};
  };
}

}  // namespace vantrel::l3test
