// Keeping the exit routing while the machine's network changes under it: peer escapes that come
// and go, escapes moved onto a new way out, and the capture given up (or held under the kill
// switch) when the routes can no longer be kept.
#include <algorithm>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/app/exit_routes.h"

namespace vantrel::app {
namespace {

using base::net::IP;
using base::net::Prefix;
using namespace std::chrono_literals;

constexpr base::Duration kTidyFor = 3s;
// Longer than a tunnel attempt negotiates (45 s): the attempt that learnt a peer's address opens
// its tunnel, and so holds the address, within it.
constexpr base::Duration peerEscapeGrace = 60s;

Prefix alone(const IP& ip) { return Prefix(ip, ip.BitLen()); }

// A repair that failed while the kill switch keeps the capture.
event::Event heldFailure(const base::Error& err) {
  event::Event e;
  e.kind = "exit.capture_failed";
  e.err = base::Errorf(
      "%w; the capture is held because the kill switch is on, and the next network change tries "
      "again",
      err);
  return e;
}

}  // namespace

void exitRoutes::observe(const base::Context& ctx, const IP& addr) {
  if (tun.empty() || !addr.Is4() || !leaves(addr)) return;
  // The common case (not capturing, or already escaped) never waits for the routes' lock.
  std::shared_ptr<const laidNow> now = fast.load();
  if (!now || !now->capturing || now->escaped.contains(addr)) return;
  std::unique_lock lk(mu);
  onExit published([this] { publish(); });
  if (laid.empty()) return;
  outside::Default out = way;
  if (out.interface.empty()) {
    base::Result<outside::Default> def = table->def();
    if (!def) return;
    out = *def;
  }
  if (out.interface == tun) return;
  base::Result<bool> laidHere = escapeTo(ctx, out, alone(addr), true);
  event::Event e;
  if (!laidHere) {
    e.kind = "exit.capture_failed";
    e.err = laidHere.error();
  } else if (*laidHere) {
    observedAt[addr] = clk().Now();
    e.kind = "exit.peer_excepted";
    e.detail = addr.String();
  } else {
    return;
  }
  emit(e);
}

void exitRoutes::tidy(const base::Context& ctx) {
  if (tun.empty() || !peers) return;
  std::unique_lock lk(mu);
  onExit published([this] { publish(); });
  if (laid.empty()) return;
  std::set<IP> current;
  for (const IP& a : peers()) current.insert(a.Unmap());
  std::vector<route> kept;
  const base::Time now = clk().Now();
  for (const route& r : laid) {
    auto seen = observedAt.find(r.dst.Addr());
    const bool fresh = seen != observedAt.end() && now - seen->second < peerEscapeGrace;
    if (r.kind != kindEscape || !r.peer || current.contains(r.dst.Addr()) || fresh) {
      kept.push_back(r);
      continue;
    }
    event::Event e;
    if (base::Error err = table->remove(ctx, r.dev, r.dst)) {
      e.kind = "exit.capture_failed";
      e.err = err;
      kept.push_back(r);
    } else {
      e.kind = "exit.peer_released";
      e.detail = r.dst.Addr().String();
      observedAt.erase(r.dst.Addr());
    }
    emit(e);
  }
  laid = std::move(kept);
}

void exitRoutes::tidyLoop(const base::Context& ctx) {
  if (!tidyKick) return;
  for (;;) {
    std::optional<bool> kicked;
    if (base::Select({base::OnRecv(tidyKick, kicked), base::OnDone(ctx)}) != 0) return;
    if (!kicked) return;  // the queue was closed
    auto [tctx, cancel] = base::WithTimeout(ctx, kTidyFor, clk());
    tidy(tctx);
    cancel();
  }
}

void exitRoutes::kickTidy() {
  if (tidyKick) tidyKick->TrySend(true);
}

void exitRoutes::watch(const base::Context& ctx) {
  if (tun.empty() || !changes) return;
  std::shared_ptr<base::Chan<outside::Notice>> sub = changes();
  if (!sub) return;
  for (;;) {
    std::optional<outside::Notice> notice;
    if (base::Select({base::OnRecv(sub, notice), base::OnDone(ctx)}) != 0) return;
    if (!notice) return;
    if (settle > base::Duration::zero()) {
      std::shared_ptr<base::Timer> t = clk().NewTimer(settle);
      if (base::Select({base::OnRecv(t->C()), base::OnDone(ctx)}) != 0) {
        t->Stop();
        return;
      }
    }
    repair(ctx);
  }
}

bool exitRoutes::holdsOldSource(const std::vector<route>& copy, const outside::Default& def) {
  std::vector<Prefix> dsts;
  for (const route& r : copy) {
    if ((r.kind == kindEscape || r.kind == kindScoped) && r.dev == def.interface) {
      dsts.push_back(r.dst);
    }
  }
  if (dsts.empty()) return false;
  return table->oldSource(def.interface, dsts);
}

bool exitRoutes::escapeVanished(const base::Context& ctx, const std::vector<route>& copy) {
  if (!ask) return false;
  auto first = std::find_if(copy.begin(), copy.end(),
                            [](const route& r) { return r.kind == kindEscape; });
  if (first == copy.end()) return false;
  base::Result<std::vector<plumbing::Match>> matches = ask->mainMatches(ctx, first->dst.Addr());
  if (!matches) return false;
  return std::none_of(matches->begin(), matches->end(), [&](const plumbing::Match& m) {
    return m.prefix.Masked() == first->dst.Masked();
  });
}

std::vector<route> exitRoutes::missing(const base::Context& ctx, const std::vector<route>& copy) {
  std::vector<route> out;
  std::optional<base::Result<plumbing::Ours>> ours;
  for (const route& r : copy) {
    if (r.kind == kindCapture || r.kind == kindClosed) {
      // A question that cannot be answered is no proof of absence.
      base::Result<bool> still = table->stillCaptured(ctx, r.dev, r.dst);
      if (still && !*still) out.push_back(r);
    } else if (r.kind == kindBackstop) {
      if (!ours) ours = table->ours(ctx);
      if (!*ours) continue;
      const auto& blocks = (*ours)->blocks;
      if (std::find(blocks.begin(), blocks.end(), r.dst) == blocks.end()) out.push_back(r);
    }
  }
  return out;
}

void exitRoutes::repair(const base::Context& ctx) {
  // 1. The questions are asked outside the lock, on a copy.
  std::vector<route> copy;
  outside::Default was;
  bool owed = false;
  {
    std::lock_guard lk(mu);
    copy = laid;
    was = way;
    owed = namesOwed;
  }
  if (copy.empty()) return;
  // A capture half, closed half or backstop half that went (an interface set down, another
  // program's removal) is laid again; one that cannot be, until the next change.
  if (std::vector<route> gone = missing(ctx, copy); !gone.empty()) {
    std::unique_lock lk(mu);
    onExit published([this] { publish(); });
    std::vector<base::Error> errs;
    for (const route& r : gone) {
      if (std::find(laid.begin(), laid.end(), r) == laid.end()) continue;
      base::Error err = r.kind == kindCapture  ? table->capture(ctx, r.dev, r.dst)
                        : r.kind == kindClosed ? table->close(ctx, r.dev, r.dst)
                                               : table->block(ctx, r.dst);
      if (err) errs.push_back(err);
    }
    if (!errs.empty()) {
      event::Event e;
      e.kind = "exit.capture_failed";
      e.err = holdsNow() ? base::Errorf("%w; the kill switch's backstop keeps this machine's traffic, and the next network change tries again", base::Join(errs))
                         : base::Join(errs);
      emit(e);
    }
  }
  // Held without a capture: the capture comes back with a TUN to lay it on. The lay keeps what
  // it holds when it fails, so a repair never lays and takes out the escapes in turn. With the
  // TUN gone, only the escapes follow the way out.
  if (std::none_of(copy.begin(), copy.end(), [](const route& r) { return r.kind == kindCapture; })) {
    if (!holdsNow()) return;
    if (!table->deviceGone(tun)) {
      std::unique_lock lk(mu);
      onExit published([this] { publish(); });
      if (capturingLocked() || laid.empty()) return;
      if (base::Error err = layLocked(ctx)) emit(heldFailure(err));
      return;
    }
  }
  base::Result<outside::Default> def = table->def();
  if (!def) return;
  // 2. Whether the way out moved, the cheapest question first.
  const bool stale = std::any_of(copy.begin(), copy.end(), [&](const route& r) {
    return r.kind == kindEscape && r.dev == def->interface && r.gw != def->gateway;
  });
  const bool readdressed = was.interface == def->interface && was.addr.IsValid() &&
                           def->addr.IsValid() && was.addr != def->addr;
  const bool moved =
      stale || readdressed || holdsOldSource(copy, *def) || escapeVanished(ctx, copy);
  if (!moved && !owed) return;
  // 3. Under the lock, unless another operation laid or moved the routes meanwhile.
  std::unique_lock lk(mu);
  onExit published([this] { publish(); });
  if (laid.empty() || !(way == was)) return;
  base::Error err = reroute(ctx, moved, *def);
  if (!err) return;
  if (holdsNow() && !base::Is(err, errExitHeld)) {
    emit(heldFailure(err));
    return;
  }
  base::Error out = withdraw(ctx);
  event::Event e;
  e.kind = "exit.capture_failed";
  e.err = base::Join(err, out);
  emit(e);
  // Switching the exit off takes this lock again, so it runs on a task of its own.
  if (fellOff) {
    base::Go("exit fell off", [fell = fellOff, err] { fell(err); });
  }
}

base::Error exitRoutes::reroute(const base::Context& ctx, bool moved,
                                const outside::Default& def) {
  Steps steps(clk());
  onExit timed([&] {
    event::Event e;
    e.kind = "exit.routing_timed";
    e.detail = "moved: " + steps.String();
    emit(e);
  });
  base::Time t = steps.Now();
  const preAnswers pre = askOnce(ctx);
  steps.add("probe", 1, t);
  if (base::Error held = refuseIfHeld(ctx, pre)) return held;
  if (def.interface == tun) {
    return base::Errorf(
        "the default route now leads to %s, this daemon's own tunnel — the exit's escapes cannot "
        "be moved onto a machine that has no way out",
        tun);
  }
  way = def;
  t = steps.Now();
  base::Result<destinationSet> dests = destinations(ctx);
  if (!dests) {
    // The next network change tries the names again.
    steps.add("resolve failed, names owed", 1, t);
    namesOwed = true;
    if (moved) return moveLaid(ctx, cloudKnown, steps, def);
    return {};
  }
  steps.add("resolve", 1, t);
  cloudKnown = dests->cloud;
  namesOwed = false;
  auto [overlay, overlayNames] = overlayEscapes(ctx);
  for (auto& [name, addrs] : overlayNames) {
    auto& known = dests->names[name];
    known.insert(known.end(), addrs.begin(), addrs.end());
  }
  if (moved) {
    if (base::Error err = moveLaid(ctx, dests->cloud, steps, def)) return err;
  }
  t = steps.Now();
  int added = 0;
  auto addAll = [&](const std::vector<Prefix>& dsts, bool peer) -> base::Error {
    for (const Prefix& p : dsts) {
      base::Result<bool> laidHere = escapeTo(ctx, def, p, peer);
      if (!laidHere) return laidHere.error();
      if (*laidHere) ++added;
    }
    return {};
  };
  base::Error err = addAll(dests->cloud, false);
  if (!err) err = addAll(dests->peers, true);
  if (!err) err = addAll(overlay, false);
  if (err) return err;
  steps.add("added", added, t);
  if (escapes) escapes->Answer(dests->names);
  return {};
}

base::Error exitRoutes::moveLaid(const base::Context& ctx, const std::vector<Prefix>& cloudNow,
                                 Steps& steps, const outside::Default& def) {
  const base::Time t = steps.Now();
  // The cloud's escapes first: the daemon's own way to its servers matters most.
  std::vector<size_t> order;
  auto isCloud = [&](const route& r) {
    return r.kind == kindEscape &&
           std::find(cloudNow.begin(), cloudNow.end(), r.dst) != cloudNow.end();
  };
  for (size_t i = 0; i < laid.size(); ++i) {
    if (isCloud(laid[i])) order.push_back(i);
  }
  for (size_t i = 0; i < laid.size(); ++i) {
    if (!isCloud(laid[i])) order.push_back(i);
  }
  int moved = 0;
  for (size_t i : order) {
    route& r = laid[i];
    if (r.kind != kindEscape) continue;
    if (base::Error err = table->escape(ctx, def.interface, r.dst, def.gateway)) return err;
    const std::string oldDev = r.dev;
    const IP oldGw = r.gw;
    r.dev = def.interface;
    r.gw = def.gateway;
    ++moved;
    if (table->escapeReplaces() || (oldDev == def.interface && oldGw == def.gateway)) continue;
    base::Error err = table->unescape(ctx, oldDev, r.dst, oldGw);
    if (!err || table->deviceGone(oldDev)) continue;
    event::Event e;
    e.kind = "exit.capture_failed";
    e.err = base::Errorf(
        "the escape for %s was moved to %s, but the old one through %s on %s would not come out: "
        "%w",
        r.dst.String(), def.gateway.String(), oldGw.String(), oldDev, err);
    emit(e);
  }
  steps.add("moved", moved, t);
  for (route& r : laid) {
    if (r.kind != kindScoped) continue;
    if (base::Error err = table->scope(ctx, def.interface, r.dst, def.gateway)) {
      event::Event e;
      e.kind = "exit.capture_failed";
      e.err = base::Errorf("sockets bound to %s will find no way out while the exit is on: %w",
                           def.interface, err);
      emit(e);
      continue;
    }
    const std::string oldDev = r.dev;
    const IP oldGw = r.gw;
    r.dev = def.interface;
    r.gw = def.gateway;
    if (oldDev != def.interface) (void)table->unscope(ctx, oldDev, r.dst, oldGw);
  }
  return {};
}

bool exitRoutes::moving() {
  std::unique_lock lk(mu, std::try_to_lock);
  return !lk.owns_lock();
}

std::pair<base::Duration, bool> exitRoutes::settled(base::Duration limit) {
  base::Clock& c = clk();
  const base::Time start = c.Now();
  auto done = base::MakeChan<bool>(1);
  // The task may outlive the wait; it keeps the object alive until it had the lock.
  std::shared_ptr<exitRoutes> self = shared_from_this();
  base::Go("exit routes settled", [self, done] {
    { std::lock_guard lk(self->mu); }
    done->Close();
  });
  std::shared_ptr<base::Timer> timer = c.NewTimer(limit);
  const int which = base::Select({base::OnRecv(done), base::OnRecv(timer->C())});
  timer->Stop();
  return {c.Now() - start, which == 1};
}

}  // namespace vantrel::app
