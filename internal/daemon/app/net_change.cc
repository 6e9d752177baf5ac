// Network change and repair: the host's route and interface changes fan out to the exit routes'
// watch and the network repair and kick a waiting TUN; the repair folds a burst of changes into
// one, compares the network's fingerprint with the one before, and after a move rewires the
// control-server link, the signaling session and the tunnels. A coming sleep rewires at once; a
// resume is reported and kicks the TUN; standby is only reported.
#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/autoconn/autoconn.h"
#include "internal/daemon/l3/plan.h"
#include "internal/daemon/peer/exclusion.h"
#include "internal/daemon/peer/route.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCouldNotAsk = " via (could not ask)";

void emitNet(const event::Emit& events, std::string kind, std::string detail = {},
             base::Error err = {}) {
  event::Event e;
  e.kind = std::move(kind);
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(events, e);
}

template <typename T>
using windowFunc =
    std::function<base::Result<std::shared_ptr<base::Chan<T>>>(const base::Context&)>;

// Opens a watcher and calls `fire` once per message until ctx ends. A watcher this machine does
// not offer is skipped silently; another failure is reported as "network.watch_failed".
template <typename T>
void forwardChanges(const base::Context& ctx, const windowFunc<T>& open,
                    const std::function<void()>& fire, const event::Emit& sink) {
  base::Result<std::shared_ptr<base::Chan<T>>> ch = open(ctx);
  if (!ch) {
    if (base::Is(ch.error(), outside::ErrUnsupported) || !sink) return;
    emitNet(sink, "network.watch_failed", {}, ch.error());
    return;
  }
  for (;;) {
    std::optional<T> got;
    if (base::Select({base::OnRecv(*ch, got), base::OnDone(ctx)}) != 0 || !got) return;
    fire();
  }
}

// The suspend watcher's sink: its failure is a suspend watch's, not a network watch's.
event::Emit suspendWatchFailure(const event::Emit& events) {
  if (!events) return {};
  return [events](const event::Event& e) {
    if (e.kind != "network.watch_failed") return events(e);
    event::Event renamed = e;
    renamed.kind = "suspend.watch_failed";
    return events(renamed);
  };
}

}  // namespace

// ---- The fan-out ------------------------------------------------------------------------------

std::shared_ptr<base::Chan<outside::Notice>> netChange::subscribe() {
  auto ch = base::MakeChan<outside::Notice>(1);
  std::lock_guard lk(mu_);
  subs_.push_back(ch);
  return ch;
}

void netChange::fire() {
  std::vector<std::shared_ptr<base::Chan<outside::Notice>>> copy;
  {
    std::lock_guard lk(mu_);
    copy = subs_;
  }
  for (const auto& ch : copy) (void)ch->TrySend(outside::Notice{});
}

void Daemon::NetworkChanged() {
  net_->fire();
  tun_kick_->send("net");
}

// ---- The watchers -----------------------------------------------------------------------------

void Daemon::watchNetwork(const base::Context& ctx) {
  if (exit_ && !exit_->changes) exit_->changes = [net = net_] { return net->subscribe(); };
  std::weak_ptr<Daemon> weak = weak_from_this();
  base::Go("network watch", [weak, ctx, open = network_window_, events = Events] {
    forwardChanges<outside::Notice>(ctx, open, [weak] {
      if (auto self = weak.lock()) self->NetworkChanged();
    }, events);
  });
  base::Go("suspend watch", [self = shared_from_this(), ctx] { self->watchSuspend(ctx); });
  base::Go("resume watch", [self = shared_from_this(), ctx] { self->watchResume(ctx); });
  base::Go("standby watch", [self = shared_from_this(), ctx] { self->watchStandby(ctx); });
}

void Daemon::watchSuspend(const base::Context& ctx) {
  std::weak_ptr<Daemon> weak = weak_from_this();
  forwardChanges<outside::Notice>(ctx, suspend_window_, [weak] {
    if (auto self = weak.lock()) self->MachineSuspending();
  }, suspendWatchFailure(Events));
}

void Daemon::MachineSuspending() {
  const int n = rewireAfterMove();
  emitNet(Events, "machine.suspending", std::to_string(n));
}

void Daemon::watchResume(const base::Context& ctx) {
  auto ch = resume_window_(ctx);
  if (!ch) {
    if (!base::Is(ch.error(), outside::ErrUnsupported)) {
      emitNet(Events, "suspend.watch_failed", "resume", ch.error());
    }
    return;
  }
  for (;;) {
    std::optional<std::string> got;
    if (base::Select({base::OnRecv(*ch, got), base::OnDone(ctx)}) != 0 || !got) return;
    emitNet(Events, "machine.resumed", *got);
    tun_kick_->send("resume");
  }
}

void Daemon::watchStandby(const base::Context& ctx) {
  auto ch = standby_window_(ctx);
  if (!ch) {
    if (!base::Is(ch.error(), outside::ErrUnsupported)) {
      emitNet(Events, "suspend.watch_failed", "standby", ch.error());
    }
    return;
  }
  for (;;) {
    std::optional<outside::Standby> got;
    if (base::Select({base::OnRecv(*ch, got), base::OnDone(ctx)}) != 0 || !got) return;
    emitNet(Events, got->in ? "machine.standby_in" : "machine.standby_out", outside::Detail(*got));
  }
}

// ---- The fingerprint --------------------------------------------------------------------------

std::pair<bool, bool> physicalInterfaceIn(const std::string& sysfs,
                                          const stdnet::PlatformInterface& iface) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(sysfs) / iface.name;
  if (iface.name.empty() || !std::filesystem::exists(dir, ec) || ec) return {false, false};
  const bool device = std::filesystem::exists(dir / "device", ec);
  if (ec) return {false, false};
  return {device, true};
}

std::pair<bool, bool> physicalInterface(const stdnet::PlatformInterface& iface) {
  return physicalInterfaceIn("/sys/class/net", iface);
}

std::string localAddressesFrom(const std::vector<stdnet::Interface>& ifaces,
                               const std::string& tun, const std::vector<std::string>& exclusions,
                               const physicalTest& physical,
                               const std::vector<std::string>& in_use) {
  bool ok = false;
  std::vector<std::string> keep;
  for (const stdnet::Interface& i : ifaces) {
    auto [is, known] = physical(i);
    if (known && is) ok = true;
    if (is || !known) keep.push_back(i.name);
  }
  if (!ok) {
    keep.clear();
    for (const std::string& name : in_use) {
      if (std::any_of(ifaces.begin(), ifaces.end(),
                      [&](const stdnet::Interface& i) { return i.name == name; })) {
        keep.push_back(name);
      }
    }
  }
  const std::string device = l3::DeviceAddr().String();
  std::vector<std::string> items;
  for (const stdnet::Interface& i : ifaces) {
    if (!(i.flags & stdnet::kFlagUp) || (i.flags & stdnet::kFlagLoopback)) continue;
    if ((ok || !keep.empty()) && std::find(keep.begin(), keep.end(), i.name) == keep.end()) {
      continue;
    }
    if (!tun.empty() && i.name == tun) continue;
    if (peer::Excluded(exclusions, i.name)) continue;
    for (const stdnet::Address& a : i.addrs) {
      const base::net::IP ip = a.ip.Unmap();
      if (!ip.Is4()) continue;
      if (ip.String() == device || ip.IsLinkLocalUnicast()) continue;
      items.push_back(i.name + "=" + ip.String());
    }
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& it : items) out += (out.empty() ? "" : " ") + it;
  return out;
}

base::Result<std::string> localAddresses(const std::string& tun,
                                         const std::vector<std::string>& exclusions,
                                         const std::vector<std::string>& in_use) {
  base::Result<std::shared_ptr<stdnet::Net>> net = stdnet::Net::New();
  if (!net) {
    return base::Fail(base::Errorf("app: reading this machine's interfaces: %w", net.error()));
  }
  stdnet::InterfaceList list = (*net)->Interfaces();
  return localAddressesFrom(list ? *list : std::vector<stdnet::Interface>{}, tun, exclusions,
                            physicalInterface, in_use);
}

std::pair<std::string, base::Error> Daemon::networkNow() {
  const std::vector<std::string> in_use = interfacesInUse();
  base::Result<std::string> addrs = localAddresses(Tun, Connect.ExcludeInterfaces, in_use);
  std::string fp = addrs ? *addrs : std::string();
  fp += wayOutTerm();
  return {fp, addrs ? base::Error() : addrs.error()};
}

std::string Daemon::wayOutTerm() {
  if (way_out_) {
    auto [addr, diverted, ok] = way_out_();
    return wayOutTermOf(addr, diverted, ok);
  }
  peer::wayOutVerdict v = peer::WayOut(Connect.STUNURL, Connect.ExcludeInterfaces,
                                       Connect.OwnInterface);
  return wayOutTermOf(v.addr, v.diverted, v.ok);
}

std::string Daemon::wayOutTermOf(const std::optional<base::net::IP>& addr, bool diverted,
                                 bool ok) {
  way_out_diverted_ = ok && diverted;
  if (!ok || !addr || addr->Unmap() == l3::DeviceAddr()) {
    return way_out_answered_ ? std::string(kCouldNotAsk) : std::string();
  }
  std::string term = " via " + addr->Unmap().String();
  if (diverted) term += " (another VPN)";
  way_out_answered_ = true;
  return term;
}

bool sameNetwork(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto cut = [](std::string_view s) -> std::pair<std::string_view, std::string_view> {
    const size_t at = s.rfind(" via ");
    if (at == std::string_view::npos) return {s, {}};
    return {s.substr(0, at), s.substr(at)};
  };
  auto [a_list, a_term] = cut(a);
  auto [b_list, b_term] = cut(b);
  return a_list == b_list && (a_term == kCouldNotAsk || b_term == kCouldNotAsk);
}

std::string addressChange(std::string_view was, std::string_view now) {
  return std::string(was.empty() ? "(none)" : was) + " → " +
         std::string(now.empty() ? "(none)" : now);
}

// ---- Reactions --------------------------------------------------------------------------------

int Daemon::rewireAfterMove() {
  path_repair_armed_ = true;
  move_repair_owed_ = true;
  if (API) API->DropPooledConnections();
  if (Session) (void)Session->Reconnect();
  if (!Conns) return 0;
  (void)Conns->CancelDialing();
  if (way_out_diverted_) (void)Conns->DropDiverted();
  return static_cast<int>(Conns->Len());
}

bool Daemon::hurrySignalingIfDown() { return Session && Session->HurryIfDown(); }

void Daemon::startNetRepair(const base::Context& ctx,
                            const std::shared_ptr<autoconn::Connector>& c) {
  auto r = std::make_shared<netRepair>();
  std::weak_ptr<Daemon> weak = weak_from_this();
  r->changes = [net = net_] { return net->subscribe(); };
  r->addrs = [weak]() -> std::pair<std::string, base::Error> {
    auto self = weak.lock();
    if (!self) return {{}, base::NewError("the daemon has stopped")};
    return self->networkNow();
  };
  r->rewire = [weak] {
    auto self = weak.lock();
    return self ? self->rewireAfterMove() : 0;
  };
  std::weak_ptr<autoconn::Connector> wc = c;
  r->reopen = [weak, wc](const base::Context& cx) {
    if (auto conn = wc.lock()) (void)conn->NetworkChanged(cx);
    if (auto self = weak.lock()) {
      base::Go("exit resume", [self, cx] { self->resumeExit(cx); });
    }
  };
  if (c) {
    r->settled = [wc, ctx] {
      auto conn = wc.lock();
      return conn ? conn->NetworkSettled(ctx) : 0;
    };
  }
  r->nudge = [weak] {
    auto self = weak.lock();
    return self && self->hurrySignalingIfDown();
  };
  r->events = Events;
  r->clock = clock_;
  base::Go("network repair", [r, ctx] { r->run(ctx); });
}

void netRepair::run(const base::Context& ctx) {
  base::Clock& clk = clock ? *clock : base::RealClock();
  std::shared_ptr<base::Chan<outside::Notice>> sub = changes();
  std::string was = addrs().first;
  std::shared_ptr<base::Timer> settle_timer;
  auto stop_settle = [&] {
    if (settle_timer) settle_timer->Stop();
    settle_timer.reset();
  };
  for (;;) {
    std::optional<outside::Notice> got;
    int which;
    if (settle_timer) {
      which = base::Select(
          {base::OnDone(ctx), base::OnRecv(sub, got), base::OnRecv(settle_timer->C())});
    } else {
      which = base::Select({base::OnDone(ctx), base::OnRecv(sub, got)});
    }
    // The wait picks at random among what is ready: a settle timer that came due as the daemon
    // ended must not reach the tunnels any more.
    if (which == 0 || ctx.Err()) {
      stop_settle();
      return;
    }
    if (which == 2) {
      settle_timer.reset();
      const int n = settled ? settled() : 0;
      emitNet(events, "network.settled", std::to_string(n));
      continue;
    }
    // A burst: until burst_quiet passes without a notice, at most `settle` in all.
    int count = 1;
    std::shared_ptr<base::Timer> ceiling = clk.NewTimer(settle);
    std::shared_ptr<base::Timer> quiet_timer = clk.NewTimer(burst_quiet);
    for (;;) {
      std::optional<outside::Notice> more;
      const int w = base::Select({base::OnDone(ctx), base::OnRecv(sub, more),
                                  base::OnRecv(quiet_timer->C()), base::OnRecv(ceiling->C())});
      if (w == 0 || ctx.Err()) {
        quiet_timer->Stop();
        ceiling->Stop();
        stop_settle();
        return;
      }
      if (w == 1) {
        ++count;
        quiet_timer->Stop();
        quiet_timer = clk.NewTimer(burst_quiet);
        if (on_more) on_more(count);
        continue;
      }
      break;
    }
    quiet_timer->Stop();
    ceiling->Stop();

    auto [now, err] = addrs();
    if (!err && sameNetwork(was, now)) {
      if (std::string_view(was).ends_with(kCouldNotAsk)) was = now;
      if (nudge && nudge()) emitNet(events, "network.nudged_signaling", std::to_string(count));
      continue;
    }
    const int waiting = rewire ? rewire() : 0;
    if (reopen) reopen(ctx);
    emitNet(events, "network.changed",
            base::Sprintf("%s; %d connection(s) waiting for signaling; %d notification(s)",
                          addressChange(was, now), waiting, count));
    if (settled && quiet > base::Duration::zero()) {
      stop_settle();
      settle_timer = clk.NewTimer(quiet);
    }
    was = now;
  }
}

}  // namespace vantrel::app
