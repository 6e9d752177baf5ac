// The kill switch's backstop: while the kill switch holds the exit, each IPv4 and IPv6 half has
// an unreachable route beneath the capture, on no interface and at a metric above the capture's.
// It is laid before the capture and outlives this process, so that nothing leaves on the
// physical line when the capture goes (the TUN lost, a crash, a kill, a stop by a signal); the
// escapes and scoped routes, more specific or bound to the physical interface, keep the daemon's
// own paths open. A daemon that starts finds what an earlier run left and owns it or takes it
// out.
#include <algorithm>

#include "base/format.h"
#include "internal/daemon/app/exit_routes.h"

namespace vantrel::app {
namespace {

using base::net::Prefix;

bool isHalf(const Prefix& p) {
  const auto& v4 = halfRoutes();
  const auto& v6 = closedV6();
  return std::find(v4.begin(), v4.end(), p) != v4.end() ||
         std::find(v6.begin(), v6.end(), p) != v6.end();
}

}  // namespace

base::Error exitRoutes::backstopLocked(const base::Context& ctx) {
  std::vector<base::Error> errs;
  std::vector<Prefix> halves = halfRoutes();
  halves.insert(halves.end(), closedV6().begin(), closedV6().end());
  for (const Prefix& half : halves) {
    const bool laidAlready = std::any_of(laid.begin(), laid.end(), [&](const route& r) {
      return r.kind == kindBackstop && r.dst == half;
    });
    if (laidAlready) continue;
    if (base::Error err = table->block(ctx, half)) {
      errs.push_back(err);
      continue;
    }
    laid.push_back(route{kindBackstop, "", half, base::net::IP(), false});
  }
  return base::Join(errs);
}

base::Error exitRoutes::holdLocked(const base::Context& ctx) {
  base::Error out = withdraw(ctx, true);
  base::Error stood = backstopLocked(ctx);
  // Names wait for the exit as well: with the catch-all gone they would be asked of the
  // machine's own servers, and one on this machine's own segment is no half's.
  if (!namesCaught) tellNames(ctx, true);
  return base::Join(stood, out);
}

base::Error exitRoutes::hold(const base::Context& ctx) {
  if (tun.empty()) return {};
  std::unique_lock lk(mu);
  onExit published([this] { publish(); });
  // Nothing laid is nothing to hold: everything was taken out (a stop a person asked for, whose
  // teardown follows).
  if (laid.empty()) return {};
  return holdLocked(ctx);
}

base::Error exitRoutes::backstop(const base::Context& ctx) {
  if (tun.empty()) return {};
  std::unique_lock lk(mu);
  onExit published([this] { publish(); });
  if (laid.empty()) return {};
  return backstopLocked(ctx);
}

base::Error exitRoutes::unbackstop(const base::Context& ctx) {
  if (tun.empty()) return {};
  std::unique_lock lk(mu);
  onExit published([this] { publish(); });
  // Without a capture, the rest was held for the kill switch alone.
  if (!capturingLocked()) return withdraw(ctx);
  std::vector<base::Error> errs;
  std::vector<route> kept;
  for (const route& r : laid) {
    if (r.kind != kindBackstop) {
      kept.push_back(r);
      continue;
    }
    if (base::Error err = take(ctx, r)) {
      errs.push_back(err);
      kept.push_back(r);
    }
  }
  laid = std::move(kept);
  return base::Join(errs);
}

void exitRoutes::dropStale(const base::Context& ctx) {
  std::vector<route> kept;
  for (const route& r : laid) {
    if (!r.stale) {
      kept.push_back(r);
      continue;
    }
    base::Error err = r.kind == kindScoped ? table->unscope(ctx, r.dev, r.dst, r.gw)
                                           : table->remove(ctx, r.dev, r.dst);
    if (err) {
      event::Event e;
      e.kind = "exit.capture_failed";
      e.err = base::Errorf("a route an earlier run of this daemon left would not come out: %w",
                           err);
      emit(e);
      kept.push_back(r);
    }
  }
  laid = std::move(kept);
}

base::Result<int> exitRoutes::adopt(const base::Context& ctx, bool keep) {
  if (tun.empty()) return 0;
  base::Result<plumbing::Ours> found = table->ours(ctx);
  if (!found) return base::Fail(found.error());
  std::unique_lock lk(mu);
  onExit published([this] { publish(); });
  int halves = 0;
  std::vector<base::Error> errs;
  for (const Prefix& p : found->blocks) {
    if (!isHalf(p)) continue;
    ++halves;
    if (keep) {
      laid.push_back(route{kindBackstop, "", p, base::net::IP(), false});
    } else if (base::Error err = table->unblock(ctx, p)) {
      errs.push_back(err);
    }
  }
  for (const plumbing::OurRoute& r : found->escapes) {
    if (keep) {
      // Kept until the next lay: the control server, the STUN server and the exit's path stay
      // reachable meanwhile.
      laid.push_back(route{kindEscape, r.dev, r.prefix, r.gateway, false, true});
    } else if (base::Error err = table->remove(ctx, r.dev, r.prefix)) {
      errs.push_back(err);
    }
  }
  for (const plumbing::OurRoute& r : found->scoped) {
    if (keep) {
      laid.push_back(route{kindScoped, r.dev, r.prefix, r.gateway, false, true});
    } else if (base::Error err = table->unscope(ctx, r.dev, r.prefix, r.gateway)) {
      errs.push_back(err);
    }
  }
  if (keep && !laid.empty()) {
    if (base::Result<outside::Default> def = table->def()) way = *def;
  }
  if (!errs.empty()) return base::Fail(base::Join(errs));
  return halves;
}

}  // namespace vantrel::app
