// The exit routing over this machine: the real route table over the plumbing, the route
// questions, the pre-lay probe, and the lookups of the daemon's own names outside the tunnel.
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>

#include "base/net/conn.h"
#include "base/syscall_error.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/l3/plan.h"
#include "internal/daemon/plumbing/names.h"

namespace vantrel::app {
namespace {

using base::net::IP;
using base::net::Prefix;

// The mesh's domain, which the catch-all leaves to its own rule.
constexpr const char* kMeshDomain = "vantrel.internal";

class realTable final : public routingTable {
 public:
  base::Error capture(const base::Context& ctx, const std::string& dev,
                      const Prefix& dst) override {
    return plumbing::Route(ctx, dev, dst);
  }
  base::Error catchNames(const base::Context& ctx, const std::string& dev, bool on) override {
    return plumbing::CatchAll(ctx, dev, kMeshDomain, l3::ResolverAddr(), on);
  }
  base::Error close(const base::Context& ctx, const std::string& dev, const Prefix& dst) override {
    return plumbing::Unreachable(ctx, dev, dst);
  }
  base::Result<outside::Default> def() override { return outside::DefaultRoute(); }
  bool deviceGone(const std::string& dev) override {
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) return false;  // unreadable: not known to be gone
    bool found = false;
    for (struct if_nameindex* n = names; n->if_index != 0 || n->if_name != nullptr; ++n) {
      if (n->if_name != nullptr && dev == n->if_name) {
        found = true;
        break;
      }
    }
    if_freenameindex(names);
    return !found;
  }
  base::Error escape(const base::Context& ctx, const std::string& dev, const Prefix& dst,
                     const IP& gw) override {
    return plumbing::RouteVia(ctx, dev, dst, gw);
  }
  // An escape is laid as add-or-replace with one metric, and the kernel keys a route by its
  // prefix, metric and table: the new way out takes the old one's place.
  bool escapeReplaces() override { return true; }
  bool oldSource(const std::string&, const std::vector<Prefix>&) override { return false; }
  base::Error open(const base::Context& ctx, const std::string& dev, const Prefix& dst) override {
    return plumbing::Reachable(ctx, dev, dst);
  }
  base::Error remove(const base::Context& ctx, const std::string& dev, const Prefix& dst) override {
    return plumbing::Unroute(ctx, dev, dst);
  }
  // Scoped routes are what lets the daemon's own sockets, bound to the physical interface, pass
  // the kill switch's backstop: a table of their own and a rule for the interface.
  base::Error scope(const base::Context& ctx, const std::string& dev, const Prefix& dst,
                    const IP& gw) override {
    return plumbing::Scope(ctx, dev, dst, gw);
  }
  bool scopes() override { return true; }
  base::Result<bool> stillCaptured(const base::Context& ctx, const std::string& dev,
                                   const Prefix& dst) override {
    base::Result<std::vector<plumbing::Match>> matches = plumbing::MainMatches(ctx, dst.Addr());
    if (!matches) return base::Fail(matches.error());
    for (const plumbing::Match& m : *matches) {
      if (m.prefix.Masked() == dst.Masked() && m.dev == dev && m.InMain()) return true;
    }
    return false;
  }
  base::Error unescape(const base::Context& ctx, const std::string& dev, const Prefix& dst,
                       const IP& gw) override {
    return plumbing::UnrouteVia(ctx, dev, dst, gw);
  }
  base::Error unscope(const base::Context& ctx, const std::string& dev, const Prefix& dst,
                      const IP& gw) override {
    base::Error err = plumbing::Unscope(ctx, dev, dst, gw);
    // Gone already, alone or with its interface.
    if (base::ErrnoOf(err) == ESRCH || base::Is(err, plumbing::errRouteLookup)) return {};
    return err;
  }
  base::Error block(const base::Context& ctx, const Prefix& dst) override {
    return plumbing::Block(ctx, dst);
  }
  base::Error unblock(const base::Context& ctx, const Prefix& dst) override {
    base::Error err = plumbing::Unblock(ctx, dst);
    if (base::ErrnoOf(err) == ESRCH) return {};
    return err;
  }
  base::Result<plumbing::Ours> ours(const base::Context& ctx) override {
    return plumbing::OursNow(ctx);
  }
};

// The default-route question asked beside the probe's own when the kernel's answers fail.
const plumbing::Statement kDefaultsStmt{plumbing::Statement::Tool::kIp,
                                        "route show default table main"};

base::Result<probeAnswers> probeHere(const base::Context& ctx, const IP& address) {
  std::string rows;
  base::Result<plumbing::PreLay> got = plumbing::PreLayProbeWin32(ctx, address);
  if (got) {
    rows = got->defaults;
  } else {
    got = plumbing::PreLayProbe(ctx, address, kDefaultsStmt);
    if (!got) return base::Fail(got.error());
    base::Result<std::string> read = plumbing::DefaultRowsFromIP(got->defaults);
    if (!read) return base::Fail(read.error());
    rows = std::move(*read);
  }
  base::Result<outside::Default> def = outside::DefaultFrom(rows);
  if (!def) return base::Fail(def.error());
  return probeAnswers{std::move(got->route), std::move(got->sessions), std::move(*def)};
}

}  // namespace

std::shared_ptr<routingTable> newRealTable() { return std::make_shared<realTable>(); }

bool ownAddress(const IP& ip) {
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool found = false;
  for (struct ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    base::Result<base::net::AddrPort> ap = base::net::AddrPort::FromSockaddr(a->ifa_addr);
    found = ap && ap->Addr().WithZone("").Unmap() == ip.WithZone("").Unmap();
  }
  freeifaddrs(all);
  return found;
}

base::Result<std::vector<plumbing::Match>> realAsker::mainMatches(const base::Context& ctx,
                                                                  const IP& dst) {
  return plumbing::MainMatches(ctx, dst);
}

base::Result<plumbing::Match> realAsker::routeFor(const base::Context& ctx, const IP& dst,
                                                  const IP& src) {
  return plumbing::RouteFor(ctx, dst, src);
}

const probeFunc preLayProbe = probeHere;
const probeRoutesFunc probeRoutes = plumbing::RoutesFor;

lookupFunc resolverFor(const std::string& tun) {
  base::Result<std::string> way = outside::Way(tun);
  if (!way && base::Is(way.error(), outside::ErrUnsupported)) {
    return [](const base::Context& ctx, const std::string& host) -> base::Result<std::vector<IP>> {
      base::Result<std::vector<IP>> all = base::net::LookupIP(ctx, host);
      if (!all) return all;
      std::vector<IP> v4;
      for (const IP& a : *all) {
        if (a.Unmap().Is4()) v4.push_back(a.Unmap());
      }
      return v4;
    };
  }
  std::shared_ptr<outside::StubResolver> stub = outside::Resolver(tun);
  return [stub](const base::Context& ctx, const std::string& host) {
    return stub->LookupIPv4(ctx, host);
  };
}

lookupFunc resolveOutside(const std::string& tun) {
  lookupFunc resolver = resolverFor(tun);
  return [resolver](const base::Context& ctx,
                    const std::string& host) -> base::Result<std::vector<IP>> {
    if (base::Result<IP> literal = IP::Parse(host)) return std::vector<IP>{*literal};
    return resolver(ctx, host);
  };
}

}  // namespace vantrel::app
