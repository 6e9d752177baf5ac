// The TUN attach: with a TUN name the daemon makes the TUN, gives it the placeholder range's
// device address and route, sends names under the mesh domain to the built-in resolver, and runs
// the user-space stack on it. Every stream and flow the stack captures is routed by its name or
// address to a device of the account or to the exit and opened like the local proxy's. A stack
// that dies is taken down and built again (unless it died too soon after being built), and the
// serve loop's teardown releases the exit routes and the resolver rule.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/l3/plan.h"
#include "internal/daemon/l3/stack.h"
#include "internal/daemon/plumbing/names.h"
#include "internal/daemon/plumbing/plumbing.h"
#include "internal/daemon/proxy/router.h"
#include "internal/daemon/proxy/udp_carrier.h"
#include "internal/daemon/tun/tun.h"

namespace vantrel::app {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kInternalDomain = "vantrel.internal";
// A stack that lived less than this is not built again.
constexpr base::Duration kTunReviveFloor = 30s;
constexpr base::Duration kReleaseExitTimeout = 15s;
constexpr base::Duration kForgetResolverTimeout = 15s;
// The stack's events pass through a collapser with this window.
constexpr base::Duration kLogRepeatWindow = 5s;

void emitTun(const event::Emit& events, std::string kind, std::string detail,
             base::Error err = {}) {
  event::Event e;
  e.kind = std::move(kind);
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(events, e);
}

// The interface's MTU from the kernel; 0 when it cannot be read or is not positive.
uint32_t interfaceMTU(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return 0;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  const int rc = ::ioctl(fd, SIOCGIFMTU, &ifr);
  ::close(fd);
  if (rc != 0 || ifr.ifr_mtu <= 0) return 0;
  return static_cast<uint32_t>(ifr.ifr_mtu);
}

std::string describeTun(const std::string& name, uint32_t mtu) {
  if (mtu == 0) return name;
  return base::Sprintf("%s (MTU %d)", name, mtu);
}

}  // namespace

// ---- The kick queue ---------------------------------------------------------------------------

std::shared_ptr<base::Chan<std::string>> tunKick::ch() {
  std::call_once(once_, [this] { c_ = base::MakeChan<std::string>(1); });
  return c_;
}

void tunKick::send(std::string word) { (void)ch()->TrySend(std::move(word)); }

// ---- The system calls -------------------------------------------------------------------------

std::shared_ptr<tunPlumbing> tunPlumbing::Real() {
  auto p = std::make_shared<tunPlumbing>();
  p->create = [](const std::string& name) { return tun::Create(name); };
  p->address = [](const base::Context& ctx, const std::string& name,
                  const base::net::Prefix& prefix) { return plumbing::Address(ctx, name, prefix); };
  p->route = [](const base::Context& ctx, const std::string& name,
                const base::net::Prefix& prefix) { return plumbing::Route(ctx, name, prefix); };
  p->resolver = [](const base::Context& ctx, const std::string& name, const std::string& domain,
                   const base::net::IP& server) {
    return plumbing::NameRulesInUse()->Resolver(ctx, name, domain, server);
  };
  p->forget_resolver = [](const base::Context& ctx, const std::string& name,
                          const std::string& domain) {
    return plumbing::NameRulesInUse()->ForgetResolver(ctx, name, domain);
  };
  p->start = [](const base::Context& ctx, const std::shared_ptr<l3::Stack>& stack,
                const std::shared_ptr<tun::Device>& dev) -> base::Result<const base::Signal*> {
    if (base::Error err = stack->Start(ctx, dev)) return base::Fail(err);
    return stack->Dead();
  };
  p->mtu = interfaceMTU;
  return p;
}

// ---- Attaching --------------------------------------------------------------------------------

void Daemon::serveTun(const base::Context& ctx, proxy::Opener open, UDPOpener open_udp) {
  if (Tun.empty()) return;
  base::Result<std::shared_ptr<tun::Device>> dev = makeTun(ctx);
  if (!dev) {
    emitTun(Events, "tun.stopped", Tun, dev.error());
    return;
  }
  std::weak_ptr<Daemon> weak = weak_from_this();
  tun::Patience patience;
  patience.kick = tun_kick_->ch();
  patience.report = [weak](const tun::Retry& r) {
    if (auto self = weak.lock()) self->reportTunWait(r);
  };
  tun::SetPatience(**dev, std::move(patience));
  const std::string suffix = registerResolver(ctx);
  auto revive = [weak, ctx, open, open_udp](base::Duration lived) {
    auto self = weak.lock();
    if (!self) return;
    self->reviveTun(lived, [weak, ctx, open, open_udp] {
      if (auto again = weak.lock()) again->serveTun(ctx, open, open_udp);
    });
  };
  if (!runStackOn(ctx, *dev, Tun, suffix, open, open_udp, revive)) return;
  (void)captureAtStart(ctx);
  if (exitInEffect()) {
    base::Go("open the exit, then capture",
             [self = shared_from_this()] { self->openExitThenCapture(false); });
  }
  exitWatch(ctx);
}

base::Result<std::shared_ptr<tun::Device>> Daemon::makeTun(const base::Context& ctx) {
  base::Result<std::shared_ptr<tun::Device>> dev = tun_plumbing_->create(Tun);
  if (!dev) return dev;
  if (base::Error err = tun_plumbing_->address(ctx, Tun, l3::DevicePrefix())) {
    (void)(*dev)->Close();
    return base::Fail(err);
  }
  if (base::Error err = tun_plumbing_->route(ctx, Tun, l3::FakeRange())) {
    (void)(*dev)->Close();
    return base::Fail(err);
  }
  return dev;
}

std::string Daemon::registerResolver(const base::Context& ctx) {
  const std::string domain(kInternalDomain);
  if (base::Error err = tun_plumbing_->resolver(ctx, Tun, domain, l3::ResolverAddr())) {
    emitTun(Events, "dns.split_unavailable", domain, err);
    return {};
  }
  emitTun(Events, "dns.split", domain);
  return domain;
}

bool Daemon::runStackOn(const base::Context& ctx, const std::shared_ptr<tun::Device>& dev,
                        const std::string& name, const std::string& suffix, proxy::Opener open,
                        UDPOpener open_udp, std::function<void(base::Duration)> revive) {
  std::weak_ptr<Daemon> weak = weak_from_this();
  auto stack = l3::Stack::Make();
  const uint32_t mtu = tun_plumbing_->mtu ? tun_plumbing_->mtu(name) : 0;
  stack->mtu = mtu;
  stack->open = [weak, open](const base::Context& c,
                             const proxy::Target& target) -> base::Result<std::shared_ptr<proxy::Stream>> {
    auto self = weak.lock();
    if (!self) return base::Fail(base::NewError("the daemon has stopped"));
    return self->tunOpener(c, target, open);
  };
  stack->open_udp = [weak, open_udp](const base::Context& c,
                                     const proxy::Target& target) -> base::Result<l3::UDPOpened> {
    auto self = weak.lock();
    if (!self) return base::Fail(base::NewError("the daemon has stopped"));
    return self->tunUDPOpener(c, target, open_udp);
  };
  if (Events) {
    event::Emit folded = event::Collapse(Events, kLogRepeatWindow, *clock_);
    // The stack says "tun.died" when its device fails, whose text tells that traffic now leaves
    // on this machine's own line. Under the kill switch it does not: the watch blocks the
    // capture and says the exit is lost instead, so the stack's word is not passed on.
    stack->events = [weak, folded](const event::Event& e) {
      if (e.kind == "tun.died") {
        auto self = weak.lock();
        if (self && self->exit_ && self->exit_->lays() && self->killSwitchOn() &&
            self->exitInEffect()) {
          return;
        }
      }
      folded(e);
    };
  }
  stack->names = l3::NewNames();
  stack->carry = [weak](const base::Context& c, const std::string& n) {
    auto self = weak.lock();
    return self ? self->carriedByProbed(c, n) : l3::NotCarried;
  };
  // The claim behind carry waits only for the directory's first list.
  stack->carry_ready = [weak] {
    auto self = weak.lock();
    return !self || !self->Directory || self->Directory->Held();
  };
  stack->resolve = [weak](const base::Context& c, const std::string& n) -> base::Result<l3::Addrs> {
    auto self = weak.lock();
    if (!self) return base::Fail(base::NewError("the daemon has stopped"));
    return self->resolveDeclined(c, n);
  };
  stack->ask_exit = [weak](const base::Context& c,
                           const std::string& n) -> base::Result<l3::Addrs> {
    auto self = weak.lock();
    if (!self) return base::Fail(l3::ErrExitCannotAsk);
    return self->askExit(c, n);
  };
  stack->suffix = suffix;
  stack->escaped = escapes_;

  base::Result<const base::Signal*> dead = tun_plumbing_->start(ctx, stack, dev);
  if (!dead) {
    (void)dev->Close();
    emitTun(Events, "tun.stopped", name, dead.error());
    return false;
  }
  emitTun(Events, "tun.attached", describeTun(name, mtu));
  const base::Time built = clock_->Now();
  std::function<void()> on_death;
  if (revive) {
    on_death = [weak, built, revive] {
      auto self = weak.lock();
      if (self) revive(self->clock_->Since(built));
    };
  }
  // The stack is kept until its watch ends: its tasks hold the device.
  base::Go("tun stack watch", [weak, ctx, sig = *dead, stack, dev, on_death] {
    auto self = weak.lock();
    if (!self) {
      (void)dev->Close();
      return;
    }
    self->watchStack(ctx, sig, [dev] { (void)dev->Close(); }, on_death);
    self.reset();
    stack->Wait();
  });
  return true;
}

void Daemon::watchStack(const base::Context& ctx, const base::Signal* dead,
                        std::function<void()> close, std::function<void()> on_death) {
  (void)base::Select({base::OnSignal(*dead), base::OnDone(ctx)});
  const bool ended = static_cast<bool>(ctx.Err());
  if (!ended && dead->Raised()) {
    abandonExitRouting(ctx, base::NewError("the tunnel interface stopped carrying traffic"));
  }
  if (close) close();
  if (on_death && !ctx.Err()) on_death();
}

void Daemon::reviveTun(base::Duration lived, const std::function<void()>& rebuild) {
  if (lived >= kTunReviveFloor) {
    rebuild();
    return;
  }
  emitTun(Events, "tun.stopped", Tun,
          base::Errorf("it died %s after being built, which is too soon to build again",
                       base::FormatDuration(base::Round(lived, 1ms))));
}

void Daemon::abandonExitRouting(const base::Context& ctx, base::Error reason) {
  // Under the kill switch the capture goes with its TUN and the backstop holds, so that nothing
  // leaves on this machine's own line while the exit is lost.
  if (killSwitchHolds()) {
    blockExitRouting(reason);
    return;
  }
  emitTun(Events, "tun.died", Tun, reason);
  if (!exit_) return;
  if (base::Error err = exit_->close(ctx)) sendExitEvent(Events, "exit.capture_failed", err);
}

void Daemon::releaseExitRouting(bool asked) {
  if (!exit_) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kReleaseExitTimeout, *clock_);
  // A stop nobody asked for here (the service manager's signal, a self-update) leaves the kill
  // switch's backstop, the escapes and the name rule: this machine's traffic waits for the next
  // run, which finds them and owns them.
  const bool held = !asked && killSwitchHolds();
  base::Error err = held ? exit_->hold(ctx) : exit_->close(ctx);
  cancel();
  if (err) sendExitEvent(Events, "exit.capture_failed", err);
  if (held) sendExitEvent(Events, "exit.backstop_kept", {}, ExitDevice());
}

void Daemon::forgetResolver() {
  if (Tun.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kForgetResolverTimeout, *clock_);
  base::Error err = tun_plumbing_->forget_resolver(ctx, Tun, std::string(kInternalDomain));
  cancel();
  if (err) emitTun(Events, "dns.split_unavailable", std::string(kInternalDomain), err);
}

void Daemon::reportTunWait(const tun::Retry& retry) {
  emitTun(Events, "tun.waiting",
          base::Sprintf("%s · #%d · %s · +%s · %s", Tun, retry.attempt, retry.trigger,
                        base::FormatDuration(base::Round(retry.since, 1s)), retry.outcome),
          retry.err);
}

void Daemon::exitWatch(const base::Context& ctx) {
  std::shared_ptr<exitRoutes> routes = exit_;
  if (!routes) return;
  std::call_once(exit_watch_once_, [&] {
    base::Go("exit routes watch", [routes, ctx] { routes->watch(ctx); });
    base::Go("exit routes tidy", [routes, ctx] { routes->tidyLoop(ctx); });
  });
}

// ---- Routing what the stack captures ----------------------------------------------------------

proxy::Router Daemon::deviceRouter() {
  std::weak_ptr<Daemon> weak = weak_from_this();
  proxy::Router router;
  router.exit = [weak] {
    auto self = weak.lock();
    return self ? self->exitInUse() : std::string();
  };
  router.named = [weak](const base::Context& c,
                        const std::string& name) -> base::Result<proxy::PeerName> {
    auto self = weak.lock();
    if (!self) return proxy::PeerName{};
    return self->peerName(c, name);
  };
  router.self = [weak](const base::Context& c, std::string_view address)
      -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto self = weak.lock();
    if (!self) return base::Fail(base::NewError("the daemon has stopped"));
    return self->dialOwnFilePage(c, address);
  };
  return router;
}

base::Result<std::shared_ptr<proxy::Stream>> Daemon::tunOpener(const base::Context& ctx,
                                                               const proxy::Target& target,
                                                               const proxy::Opener& open) {
  const proxy::Router router = deviceRouter();
  base::Result<proxy::Route> route = router.Route(ctx, target);
  if (!route) {
    proxy::OwnPageResult own = router.OwnPage(ctx, target, route.error());
    if (own.reached) return own.stream;
    return base::Fail(route.error());
  }
  base::Result<std::shared_ptr<proxy::Stream>> s = open(route->device)(ctx, route->target);
  watchExitCarry(*route, s ? base::Error() : s.error());
  if (!s) {
    proxy::ReportOpenFailure(s.error(), Events, *route);
    return s;
  }
  return s;
}

base::Result<l3::UDPOpened> Daemon::tunUDPOpener(const base::Context& ctx,
                                                 const proxy::Target& target,
                                                 const UDPOpener& open_udp) {
  base::Result<proxy::Route> route = deviceRouter().Route(ctx, target);
  if (!route) return base::Fail(route.error());
  base::Result<std::shared_ptr<proxy::UDPCarrier>> carrier = open_udp(ctx, route->device);
  watchExitCarry(*route, carrier ? base::Error() : carrier.error());
  if (!carrier) {
    proxy::ReportOpenFailure(carrier.error(), Events, *route);
    return base::Fail(carrier.error());
  }
  return l3::UDPOpened{*carrier, route->target, route->device};
}

l3::Carried Daemon::carriedBy(const base::Context& ctx, const std::string& name) {
  base::Result<proxy::Route> route = deviceRouter().Route(ctx, proxy::Target{name, 0});
  if (!route) return base::Is(route.error(), proxy::ErrNoExit) ? l3::NotCarried
                                                                : l3::CarriedByDevice;
  return route->via_exit ? l3::CarriedByExit : l3::CarriedByDevice;
}

l3::Carried Daemon::carriedByProbed(const base::Context& ctx, const std::string& name) {
  const l3::Carried v = carriedBy(ctx, name);
  std::weak_ptr<Daemon> weak = weak_from_this();
  dnsprobe_->verdict(name, v, [weak] {
    auto self = weak.lock();
    return self ? self->exitInUse() : std::string();
  });
  dnsprobe_->flush();
  return v;
}

}  // namespace vantrel::app
