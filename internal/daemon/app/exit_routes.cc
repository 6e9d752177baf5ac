// The exit route table: its snapshot, the lay in its fixed order, the destinations kept outside
// the tunnel, and the withdraw that takes every laid route out again.
#include "internal/daemon/app/exit_routes.h"

#include <algorithm>

#include "base/format.h"
#include "base/http/header.h"
#include "base/text.h"
#include "internal/daemon/l3/plan.h"

namespace vantrel::app {
namespace {

using base::net::IP;
using base::net::Prefix;

// The kinds in the order withdraw takes them out: the backstop last, so that nothing leaves on
// the physical line before the capture is out.
constexpr routeKind removalOrder[] = {kindCapture, kindClosed, kindEscape, kindScoped,
                                      kindBackstop};

Prefix alone(const IP& ip) { return Prefix(ip, ip.BitLen()); }

}  // namespace

std::string String(routeKind k) {
  switch (k) {
    case kindCapture:
      return "capture";
    case kindClosed:
      return "closed";
    case kindEscape:
      return "escape";
    case kindScoped:
      return "scoped";
    case kindBackstop:
      return "backstop";
  }
  return "route";
}

// Never destroyed, as the next: the exit's tasks may still read them while the process exits.
const std::vector<Prefix>& halfRoutes() {
  static const auto* halves =
      new std::vector<Prefix>{*Prefix::Parse("0.0.0.0/1"), *Prefix::Parse("128.0.0.0/1")};
  return *halves;
}

const std::vector<Prefix>& closedV6() {
  static const auto* halves =
      new std::vector<Prefix>{*Prefix::Parse("::/1"), *Prefix::Parse("8000::/1")};
  return *halves;
}

void sendExitEvent(const event::Emit& to, const char* kind, base::Error err, std::string device) {
  event::Event e;
  e.kind = kind;
  e.err = std::move(err);
  e.device = std::move(device);
  event::Send(to, e);
}

void exitRoutes::emit(event::Event e) const {
  if (!events) return;
  event::Send(events, e);
}

void exitRoutes::publish() {
  auto now = std::make_shared<laidNow>();
  // Anything laid: a capture, or what the kill switch holds while there is none.
  now->capturing = !laid.empty();
  for (const route& r : laid) {
    if (r.kind == kindBackstop) now->backstopped = true;
    if (r.kind == kindEscape && r.dst.Bits() == r.dst.Addr().BitLen()) {
      now->escaped.insert(r.dst.Addr());
    }
  }
  fast.store(std::move(now));
}

bool exitRoutes::capturing() {
  if (tun.empty()) return true;
  std::lock_guard lk(mu);
  return capturingLocked();
}

bool exitRoutes::capturingLocked() const {
  return std::any_of(laid.begin(), laid.end(),
                     [](const route& r) { return r.kind == kindCapture; });
}

bool exitRoutes::leaves(const IP& ip) const {
  const IP a = ip.Unmap();
  if (!a.IsValid() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsUnspecified()) {
    return false;
  }
  return !(own && own(a));
}

base::Error exitRoutes::apply(const base::Context& ctx, bool on) {
  if (tun.empty()) return {};
  std::unique_lock lk(mu);
  // Declared after the lock, so it runs before the lock is let go.
  onExit published([this] { publish(); });
  if (on ? capturingLocked() : laid.empty()) return {};
  if (!on) return withdraw(ctx);
  return layLocked(ctx);
}

base::Error exitRoutes::layLocked(const base::Context& ctx) {
  // Over what the kill switch holds: its escapes and scoped routes are laid again where the way
  // out differs, its backstop stays.
  base::Error err = lay(ctx);
  if (!err) {
    dropStale(ctx);
    return {};
  }
  // Under the kill switch a failed lay holds: the backstop stands, and so do the escapes and
  // the name rule, so that nothing leaves on the physical line, names included.
  if (holdsNow()) return base::Join(err, holdLocked(ctx));
  return base::Join(err, withdraw(ctx));
}

base::Error exitRoutes::close(const base::Context& ctx) {
  if (tun.empty()) return {};
  std::unique_lock lk(mu);
  onExit published([this] { publish(); });
  return withdraw(ctx);
}

base::Error exitRoutes::lay(const base::Context& ctx) {
  Steps steps(clk());
  onExit timed([&] {
    event::Event e;
    e.kind = "exit.routing_timed";
    e.detail = "on: " + steps.String();
    emit(e);
  });
  // 1. One probe for the questions asked below.
  base::Time t = steps.Now();
  const preAnswers pre = askOnce(ctx);
  steps.add("probe", 1, t);
  // 2. Another tunnel holding the way out.
  t = steps.Now();
  base::Error held = refuseIfHeld(ctx, pre);
  steps.add("held?", 1, t);
  if (held) return held;
  // 3. The inbound connections that would lose their replies.
  t = steps.Now();
  auto [cuts, judged] = assess(ctx, pre);
  steps.add("assess", judged, t);
  // 4. The way off this machine.
  t = steps.Now();
  base::Result<outside::Default> def = defOr(pre, *table);
  steps.add("default", 1, t);
  if (!def) return base::Errorf("the exit needs to know the way off this machine: %w", def.error());
  if (def->interface == tun) {
    return base::Errorf(
        "the default route already leads to %s, this daemon's own tunnel — the exit cannot be "
        "laid over a machine that has no way out",
        tun);
  }
  way = *def;
  // 5. The daemon's own destinations.
  t = steps.Now();
  base::Result<destinationSet> dests = destinations(ctx);
  steps.add("resolve", 1, t);
  if (!dests) return dests.error();
  cloudKnown = dests->cloud;
  namesOwed = false;
  // 6. Their escapes.
  t = steps.Now();
  for (const Prefix& p : dests->cloud) {
    if (auto laidHere = escapeTo(ctx, *def, p, false); !laidHere) return laidHere.error();
  }
  for (const Prefix& p : dests->peers) {
    if (auto laidHere = escapeTo(ctx, *def, p, true); !laidHere) return laidHere.error();
  }
  steps.add("escapes", static_cast<int>(dests->cloud.size() + dests->peers.size()), t);
  // 7. Other overlays' control servers.
  t = steps.Now();
  auto [overlay, overlayNames] = overlayEscapes(ctx);
  for (auto& [name, addrs] : overlayNames) {
    auto& known = dests->names[name];
    known.insert(known.end(), addrs.begin(), addrs.end());
  }
  for (const Prefix& p : overlay) {
    if (auto laidHere = escapeTo(ctx, *def, p, false); !laidHere) return laidHere.error();
  }
  steps.add("overlay", static_cast<int>(overlay.size()), t);
  // 8. The cuts.
  t = steps.Now();
  base::Error kept = keepCuts(ctx, *def, cuts);
  steps.add("cuts", static_cast<int>(cuts.size()), t);
  if (kept) return kept;
  // The kill switch's backstop, beneath the capture before it is laid. Without it the capture
  // still keeps this machine's traffic while this process lives.
  if (holdsNow()) {
    t = steps.Now();
    if (base::Error err = backstopLocked(ctx)) {
      event::Event e;
      e.kind = "exit.backstop_failed";
      e.err = err;
      emit(e);
    }
    steps.add("backstop", static_cast<int>(halfRoutes().size() + closedV6().size()), t);
  }
  // 9. The capture.
  t = steps.Now();
  for (const Prefix& half : halfRoutes()) {
    if (base::Error err = table->capture(ctx, tun, half)) return err;
    laid.push_back(route{kindCapture, tun, half, IP(), false});
  }
  steps.add("capture", static_cast<int>(halfRoutes().size()), t);
  // 10. Scoped halves, where the table lays them: the daemon's own sockets, bound to the
  // physical interface, pass the backstop through them.
  if (table->scopes()) {
    t = steps.Now();
    for (const Prefix& half : halfRoutes()) {
      if (base::Result<bool> scoped = scopeTo(ctx, *def, half); !scoped) {
        event::Event e;
        e.kind = "exit.capture_failed";
        e.err = base::Errorf("sockets bound to %s will find no way out while the exit is on: %w",
                             def->interface, scoped.error());
        emit(e);
      }
    }
    steps.add("scoped", static_cast<int>(halfRoutes().size()), t);
  }
  // 11. IPv6 closed. Under the kill switch a half that stays open fails the lay.
  t = steps.Now();
  base::Error v6 = closeV6(ctx);
  steps.add("v6", static_cast<int>(closedV6().size()), t);
  if (v6 && holdsNow()) return v6;
  if (escapes) escapes->Answer(dests->names);
  // 12. Every name to the built-in resolver.
  t = steps.Now();
  tellNames(ctx, true);
  steps.add("names", 1, t);
  event::Event e;
  e.kind = "exit.captured";
  e.device = deviceName();
  e.detail = def->interface;
  emit(e);
  return {};
}

base::Result<destinationSet> exitRoutes::destinations(const base::Context& ctx) {
  destinationSet out;
  std::set<IP> seen;
  bool here = false;
  for (const std::string& endpoint : cloud) {
    const std::string host = hostOf(endpoint);
    if (host.empty()) continue;
    base::Result<std::vector<IP>> addrs = lookup(ctx, host);
    if (!addrs) {
      return base::Fail(base::Errorf("the exit needs a route to %s and cannot resolve it: %w", host,
                                     addrs.error()));
    }
    std::vector<IP>& known = out.names[host];
    for (const IP& a : *addrs) {
      if (std::find(known.begin(), known.end(), a) == known.end()) known.push_back(a);
      const IP ip = a.Unmap();
      if (!ip.Is4() || !seen.insert(ip).second) continue;
      // An address that never leaves the machine never meets the capture.
      if (!leaves(ip)) {
        here = true;
        continue;
      }
      out.cloud.push_back(alone(ip));
    }
  }
  if (out.cloud.empty() && !here) {
    return base::Fail(base::Errorf(
        "the exit has no route to keep for %v, which would put this daemon inside its own tunnel",
        cloud));
  }
  if (peers) {
    for (const IP& a : peers()) {
      const IP ip = a.Unmap();
      if (ip.Is4() && leaves(ip) && seen.insert(ip).second) out.peers.push_back(alone(ip));
    }
  }
  return out;
}

base::Result<bool> exitRoutes::escapeTo(const base::Context& ctx, const outside::Default& def,
                                        const Prefix& dst, bool peer) {
  auto held = laid.end();
  for (auto it = laid.begin(); it != laid.end(); ++it) {
    if (it->dst != dst || it->kind == kindBackstop) continue;
    // An escape held while nothing was captured, or left by an earlier run, is laid again when
    // the way out is not the one it took.
    if (it->kind == kindEscape && (it->stale || it->dev != def.interface || it->gw != def.gateway)) {
      held = it;
      break;
    }
    return false;
  }
  if (base::Error err = table->escape(ctx, def.interface, dst, def.gateway)) {
    return base::Fail(err);
  }
  if (held != laid.end()) {
    if (!table->escapeReplaces() && !held->stale &&
        !(held->dev == def.interface && held->gw == def.gateway)) {
      (void)table->unescape(ctx, held->dev, held->dst, held->gw);
    }
    held->dev = def.interface;
    held->gw = def.gateway;
    held->peer = held->peer || peer;
    held->stale = false;
    return false;
  }
  laid.push_back(route{kindEscape, def.interface, dst, def.gateway, peer});
  return true;
}

base::Result<bool> exitRoutes::scopeTo(const base::Context& ctx, const outside::Default& def,
                                       const Prefix& half) {
  auto held = std::find_if(laid.begin(), laid.end(), [&](const route& r) {
    return r.kind == kindScoped && r.dst == half;
  });
  if (held != laid.end() && !held->stale && held->dev == def.interface &&
      held->gw == def.gateway) {
    return false;
  }
  if (base::Error err = table->scope(ctx, def.interface, half, def.gateway)) {
    return base::Fail(err);
  }
  if (held == laid.end()) {
    laid.push_back(route{kindScoped, def.interface, half, def.gateway, false});
    return true;
  }
  if (held->dev != def.interface) (void)table->unscope(ctx, held->dev, held->dst, held->gw);
  held->dev = def.interface;
  held->gw = def.gateway;
  held->stale = false;
  return false;
}

base::Error exitRoutes::closeV6(const base::Context& ctx) {
  for (const Prefix& half : closedV6()) {
    if (base::Error err = table->close(ctx, tun, half)) {
      event::Event e;
      e.kind = "exit.v6_open";
      e.err = err;
      emit(e);
      return err;
    }
    laid.push_back(route{kindClosed, tun, half, IP(), false});
  }
  return {};
}

void exitRoutes::tellNames(const base::Context& ctx, bool on) {
  base::Error err = table->catchNames(ctx, tun, on);
  if (!err) namesCaught = on;
  event::Event e;
  e.detail = l3::ResolverAddr().String();
  if (err) {
    e.kind = "dns.all_to_exit_unavailable";
    e.err = err;
  } else if (on) {
    e.kind = "dns.all_to_exit";
  } else {
    return;
  }
  emit(e);
}

base::Error exitRoutes::take(const base::Context& ctx, const route& r) {
  switch (r.kind) {
    case kindClosed:
      return table->open(ctx, r.dev, r.dst);
    case kindScoped:
      return table->unscope(ctx, r.dev, r.dst, r.gw);
    case kindBackstop:
      return table->unblock(ctx, r.dst);
    default:
      return table->remove(ctx, r.dev, r.dst);
  }
}

base::Error exitRoutes::withdraw(const base::Context& ctx, bool holding) {
  namesOwed = false;
  // Held: only what lives on the TUN comes out; the rest stays as it was laid.
  std::vector<route> kept;
  if (holding) {
    for (const route& r : laid) {
      if (r.kind != kindCapture && r.kind != kindClosed) kept.push_back(r);
    }
    std::erase_if(laid, [](const route& r) { return r.kind != kindCapture && r.kind != kindClosed; });
  }
  onExit keep([&] { laid.insert(laid.begin(), kept.begin(), kept.end()); });
  if (laid.empty()) return {};
  Steps steps(clk());
  const int count = static_cast<int>(laid.size());
  base::Time takeStart = steps.Now();
  Steps::Slowest worst;
  onExit timed([&] {
    steps.addSlowest("take", count, takeStart, worst);
    event::Event e;
    e.kind = "exit.routing_timed";
    e.detail = "off: " + steps.String();
    emit(e);
  });
  // Names first, so nothing is asked of a resolver behind routes that are going. Held, names
  // wait for the exit with everything else.
  if (!holding) {
    base::Time t = steps.Now();
    tellNames(ctx, false);
    if (escapes) escapes->Forget();
    steps.add("names", 1, t);
  }

  takeStart = steps.Now();
  auto timedOp = [&](const std::string& label, auto op) {
    const base::Time start = steps.Now();
    auto result = op();
    const base::Duration took = steps.Now() - start;
    if (took > worst.took) worst = Steps::Slowest{took, label};
    return result;
  };
  std::vector<base::Error> errs, stuck;
  std::set<std::string> gone;
  for (routeKind kind : removalOrder) {
    for (const route& r : laid) {
      if (r.kind != kind) continue;
      base::Error err = timedOp(String(kind), [&] { return take(ctx, r); });
      if (!err) continue;
      if (kind != kindCapture && kind != kindClosed) {
        errs.push_back(err);
        continue;
      }
      // A route that would not come out may have gone with its interface or on its own.
      if (gone.contains(r.dev)) continue;
      if (timedOp("device?", [&] { return table->deviceGone(r.dev); })) {
        gone.insert(r.dev);
        continue;
      }
      base::Result<bool> still =
          timedOp("still?", [&] { return table->stillCaptured(ctx, r.dev, r.dst); });
      if (!still) {
        err = base::Join(err, still.error());
      } else if (!*still) {
        continue;
      }
      base::Error again = timedOp("capture again", [&] { return take(ctx, r); });
      if (!again) continue;
      (kind == kindClosed ? errs : stuck).push_back(base::Join(err, again));
    }
  }
  // The object no longer claims them, whether or not they all came out.
  laid.clear();
  if (!holding) observedAt.clear();
  if (!stuck.empty()) {
    event::Event e;
    e.kind = "exit.capture_stuck";
    e.err = base::Join(stuck);
    emit(e);
  }
  if (errs.empty() && stuck.empty()) {
    // Held, this machine's traffic does not go back to its own line.
    if (!holding) {
      event::Event e;
      e.kind = "exit.released";
      emit(e);
    }
    return {};
  }
  errs.insert(errs.end(), stuck.begin(), stuck.end());
  return base::Join(errs);
}

// ---- Names outside the tunnel ------------------------------------------------------------------

std::string hostOf(std::string_view endpoint) {
  const std::string_view ep = base::text::TrimSpace(endpoint);
  if (base::Result<base::http::URL> u = base::http::URL::Parse(ep); u && !u->host.empty()) {
    return u->Hostname();
  }
  const size_t colon = ep.find(':');
  if (colon == std::string_view::npos || colon + 1 == ep.size()) return "";
  const std::string_view rest = ep.substr(colon + 1);
  if (auto hp = base::net::SplitHostPort(rest)) return hp->first;
  return std::string(rest);
}

std::vector<std::string> escapedHosts(const std::vector<std::string>& endpoints) {
  std::vector<std::string> hosts = overlayControlHosts();
  for (const std::string& ep : endpoints) {
    std::string host = hostOf(ep);
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

}  // namespace vantrel::app
