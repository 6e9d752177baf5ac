// The exit's state: which device this machine's traffic leaves through, whether that exit is on,
// and whether the daemon switched it off by itself; the one switch every caller goes through,
// and the daemon's turning of the exit routing on and off.
#include <algorithm>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/l3/dns.h"
#include "internal/daemon/plumbing/plumbing.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration exitSettleAfter = 15s;
constexpr base::Duration escapePeerTimeout = 3s;
constexpr base::Duration exitIDFor = 2s;

std::string yesNo(bool v) { return v ? "yes" : "no"; }

std::string lower(std::string_view s) { return base::text::ToLower(s); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::string said(exitCause c) {
  switch (c) {
    case exitByGuard:
      return "by this daemon: it was carrying nothing";
    case exitByResume:
      return "by this daemon putting a suspended exit back";
    case exitByStart:
      return "by this daemon: its tunnel could not be opened at start; it is put back when the "
             "exit device can be reached";
    default:
      return "from a screen (tray, page, vantrel vpn, phone)";
  }
}

// ---- The exit route table as the daemon builds it ------------------------------------------------

void Daemon::buildExitRouting() {
  escapes_ = l3::NewEscapes(escapedHosts(Cloud));
  exit_ = newExitRoutes();
}

std::shared_ptr<exitRoutes> Daemon::newExitRoutes() {
  auto r = std::make_shared<exitRoutes>();
  r->tun = Tun;
  r->cloud = Cloud;
  r->lookup = resolveOutside(Tun);
  std::weak_ptr<Daemon> weak = weak_from_this();
  if (Conns) r->peers = [conns = Conns] { return conns->RemoteReflexives(); };
  r->escapes = escapes_;
  r->table = newRealTable();
  r->events = Events;
  r->device = [weak] {
    auto self = weak.lock();
    return self ? self->ExitDevice() : std::string();
  };
  r->settle = base::Duration::zero();
  r->ask = std::make_shared<realAsker>();
  r->probe = preLayProbe;
  r->probeRoutes = app::probeRoutes;
  r->inbound = [](const base::Context& ctx) { return plumbing::InboundTCP(ctx); };
  r->tidyKick = base::MakeChan<bool>(1);
  r->clock = clock_;
  r->own = ownAddress;
  r->holds = [weak] {
    auto self = weak.lock();
    return self && self->killSwitchOn();
  };
  r->fellOff = [weak](base::Error) {
    auto self = weak.lock();
    if (!self || !self->exitInEffect()) return;
    if (base::Error err = self->setExitVia("", exitByGuard)) {
      sendExitEvent(self->Events, "exit.capture_failed", err);
    }
  };
  std::weak_ptr<exitRoutes> routes = r;
  r->atRisk = [routes](const base::Context& ctx, const std::vector<plumbing::Session>& sessions)
      -> base::Result<std::vector<cut>> {
    auto self = routes.lock();
    if (!self) return std::vector<cut>{};
    std::shared_ptr<asker> ask = self->askerFor(ctx, sessions);
    return sessionsAtRisk(ctx, *ask, sessions);
  };
  return r;
}

// ---- The exit fields ---------------------------------------------------------------------------

std::string Daemon::ExitDevice() const {
  std::lock_guard lk(proxy_mu_);
  return exit_device_;
}

void Daemon::SetExitDevice(const std::string& device) {
  bool changed = false;
  std::function<void()> start;
  {
    std::lock_guard lk(proxy_mu_);
    changed = device != exit_device_;
    exit_device_ = device;
    if (proxy_addr_.empty() && !device.empty()) start = proxy_start_;
  }
  if (!changed) return;
  if (start) start();
  event::Event e;
  e.kind = "proxy.exit_changed";
  e.device = device;
  event::Send(Events, e);
  Changed();
}

bool Daemon::exitInEffect() const {
  std::lock_guard lk(proxy_mu_);
  return !engine_off_ && exit_on_ && !exit_device_.empty();
}

std::string Daemon::exitInUse() const {
  if (!exitInEffect()) return "";
  return ExitDevice();
}

bool Daemon::exitAlreadyAt(const std::string& device) const {
  if (device.empty()) return false;
  std::lock_guard lk(proxy_mu_);
  return !engine_off_ && exit_on_ && exit_device_ == device && !exit_lost_ && !exit_suspended_;
}

void Daemon::setExitOn(bool on) {
  std::lock_guard lk(proxy_mu_);
  exit_on_ = on;
}

void Daemon::setExitOnAndClearSuspension() {
  std::lock_guard lk(proxy_mu_);
  exit_on_ = true;
  exit_suspended_ = false;
}

base::Error Daemon::markSuspended(bool suspended) {
  if (base::Error err = settings::Write(Dir, "exit_suspended", yesNo(suspended))) return err;
  std::lock_guard lk(proxy_mu_);
  exit_suspended_ = suspended;
  return {};
}

bool Daemon::exitSuspendedNow() const {
  std::lock_guard lk(proxy_mu_);
  return exit_suspended_;
}

void Daemon::endCarried() {
  if (!carried_) return;
  const int n = carried_->CloseAll();
  if (n == 0) return;
  event::Event e;
  e.kind = "exit.carried_ended";
  e.detail = std::to_string(n);
  event::Send(Events, e);
}

void Daemon::endCarriedIfMoved(const std::string& was, const std::string& device) {
  if (was != device) endCarried();
}

base::Result<std::optional<client::Device>> Daemon::peerNamed(const base::Context& ctx,
                                                              const std::string& name) {
  if (!Directory) return std::optional<client::Device>();
  base::Result<std::shared_ptr<const directory::DeviceList>> list = Directory->Devices(ctx);
  if (!list) return base::Fail(list.error());
  std::optional<client::Device> found;
  const std::string want = lower(name);
  for (const client::Device& d : **list) {
    if (lower(d.name) != want) continue;
    if (found) {
      return base::Fail(base::Errorf(
          "the directory holds more than one device named %q; names are supposed to be unique "
          "within an account",
          name));
    }
    found = d;
  }
  return found;
}

std::string Daemon::exitIDNow(const std::string& device) {
  if (device.empty() || !Directory) return "";
  auto [ctx, cancel] = base::WithTimeout(base::Background(), exitIDFor, *clock_);
  base::Result<std::shared_ptr<const directory::DeviceList>> list = Directory->Devices(ctx);
  cancel();
  if (!list) return "";
  const std::string want = lower(device);
  for (const client::Device& d : **list) {
    if (lower(d.name) == want) return d.device_id;
  }
  return "";
}

base::Error Daemon::SetExitDeviceSetting(const std::string& device) {
  if (base::Error err = settings::Write(Dir, "exit_device", device)) return err;
  // The ID is a hint for later starts; a failed write of it costs nothing now.
  (void)settings::Write(Dir, "exit_device_id", exitIDNow(device));
  SetExitDevice(device);
  return {};
}

// ---- The switch ----------------------------------------------------------------------------------

base::Error Daemon::SetExitVia(const std::string& device) { return setExitVia(device, exitByPerson); }

base::Error Daemon::setExitVia(const std::string& device, exitCause cause) {
  if (cause == exitByPerson && exitAlreadyAt(device)) return {};
  const std::string was = exitInUse();
  std::string prev;
  bool wasOn = false;
  {
    std::lock_guard lk(proxy_mu_);
    prev = exit_device_;
    wasOn = exit_on_;
  }
  guard_->reset();
  if (cause == exitByPerson) guard_->forgetRearms();
  setExitLost(false);

  if (device.empty()) {
    if (base::Error err = settings::Write(Dir, "exit_on", "no")) return err;
    setExitOn(false);
    if (!prev.empty() && wasOn) {
      event::Event e;
      e.kind = "exit.switched_off";
      e.device = prev;
      e.detail = said(cause);
      event::Send(Events, e);
    }
    // The routing reports its own failures.
    (void)applyExitRouting(base::Background(), false);
    endCarried();
    base::Error err = markSuspended(cause == exitByGuard || cause == exitByStart);
    Changed();
    return err;
  }

  if (base::Error err = SetExitDeviceSetting(device)) return err;
  if (base::Error err = settings::Write(Dir, "exit_on", "yes")) return err;
  if (base::Error err = settings::Write(Dir, "exit_suspended", "no")) return err;
  setExitOnAndClearSuspension();
  // A refusal has already stood down, switching the exit off again from inside this call.
  if (base::Error err = applyExitRouting(base::Background(), true)) return err;
  std::weak_ptr<Daemon> weak = weak_from_this();
  base::Go("open the exit", [weak] {
    if (auto self = weak.lock()) self->openExitThenCapture(true);
  });
  if (cause == exitByPerson && exit_ && exit_->lays()) {
    const std::vector<std::string> unguarded =
        exit_->overlays ? exit_->overlays(Tun) : unguardedOverlays(Tun);
    if (!unguarded.empty()) {
      event::Event e;
      e.kind = "exit.beside_overlay";
      e.detail = joined(unguarded);
      event::Send(Events, e);
    }
  }
  endCarriedIfMoved(was, device);
  Changed();
  return {};
}

// ---- Turning the routing on and off --------------------------------------------------------------

base::Error Daemon::applyExitRouting(const base::Context& ctx, bool on) {
  // With the kill switch on the capture is laid at once: nothing may leave on this machine's
  // own line while the exit's tunnel opens. Otherwise the lay waits for the tunnel, and only
  // the check for another tunnel's route runs now.
  const bool waitForTunnel = on && exit_ && exit_->lays() && !killSwitchOn() &&
                             !exit_->capturing() && !exitIsCarrying(ctx);
  if (!waitForTunnel) return layExitRouting(ctx, on);
  if (base::Error held = exit_->refuseIfHeld(ctx, preAnswers{})) {
    standDown(held);
    return held;
  }
  return {};
}

base::Error Daemon::layExitRouting(const base::Context& ctx, bool on) {
  if (!exit_) return {};
  const bool before = exit_->lays() && exit_->capturing();
  base::Error err = exit_->apply(ctx, on);
  if (base::Is(err, errExitHeld)) {
    standDown(err);
    return err;
  }
  if (err) {
    // Under the kill switch the halves that could not be captured are blocked (apply did so):
    // nothing leaves on this machine's own line, and the exit is held lost until a lay works.
    if (on && killSwitchOn() && exitInEffect()) {
      holdExit(ExitDevice(), err);
    } else {
      sendExitEvent(Events, "exit.capture_failed", err);
    }
    return {};
  }
  if (on && exit_->lays() && !before && exit_->capturing()) settleAfterCapture();
  return {};
}

bool Daemon::killSwitchHolds() const {
  return exit_ && exit_->lays() && killSwitchOn() && exitInEffect();
}

void Daemon::blockExitRouting(base::Error reason) {
  if (!killSwitchHolds()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 15s, *clock_);
  base::Error held = exit_->hold(ctx);
  cancel();
  if (!reason) reason = base::Errorf("the tunnel interface %s is gone", Tun);
  holdExit(ExitDevice(), base::Join(reason, held));
}

void Daemon::ownLeftRouting() {
  if (!exit_ || !exit_->lays()) return;
  const bool keep = killSwitchHolds();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 15s, *clock_);
  base::Result<int> halves = exit_->adopt(ctx, keep);
  cancel();
  if (!halves) {
    sendExitEvent(Events, "exit.capture_failed", halves.error());
    return;
  }
  if (*halves == 0) return;
  event::Event e;
  e.kind = keep ? "exit.backstop_owned" : "exit.backstop_lifted";
  e.device = ExitDevice();
  event::Send(Events, e);
  // The name rule a stopped run left stayed with its backstop; it goes with it.
  if (!keep && names_left_) takeBackStaleRules(true);
}

void Daemon::settleAfterCapture() {
  std::function<int(const base::Context&)> settled = net_settled_.get();
  if (!settled) return;
  std::lock_guard lk(exit_settle_mu_);
  if (exit_settle_) exit_settle_->Stop();
  if (life_.Err()) return;
  // Under the daemon's life, which also stops the timer when it ends: a settle never reaches the
  // tunnels of a daemon that has stopped.
  exit_settle_ = clock_->AfterFunc(exitSettleAfter, [settled, events = Events, life = life_] {
    if (life.Err()) return;
    const int n = settled(life);
    event::Event e;
    e.kind = "exit.capture_settled";
    e.detail = std::to_string(n);
    event::Send(events, e);
  });
}

void Daemon::liveUntil(const base::Context& life) {
  life_ = life;
  (void)base::AfterFunc(life, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->exit_settle_mu_);
    if (self->exit_settle_) self->exit_settle_->Stop();
  });
}

void Daemon::escapePeer(const base::net::IP& addr) {
  if (!exit_) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), escapePeerTimeout, *clock_);
  exit_->observe(ctx, addr);
  cancel();
}

void Daemon::standDown(base::Error cause) {
  sendExitEvent(Events, "exit.refused", cause, ExitDevice());
  if (base::Error err = setExitVia("", exitByPerson)) {
    sendExitEvent(Events, "exit.capture_failed", err);
  }
}

}  // namespace vantrel::app
