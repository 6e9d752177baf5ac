// The exit's carry guard as the daemon runs it, the opening of the exit before its capture, the
// capture at start, and the kill switch with its lost state.
#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration exitDialFor = 60s;

}  // namespace

void Daemon::watchExitCarry(const proxy::Route& route, base::Error err) {
  // A rebuild under way is not counted against the exit.
  if (route.via_exit && judgeCarry(err) == carryBroke && exit_rebuilding_ &&
      exit_rebuilding_(route.device)) {
    err = errRebuilding;
  }
  if (route.via_exit && !placeholderTarget(route.target.host, route.target.port) &&
      judgeCarry(err) == carryWorked) {
    exitCarriedAgain();
  }
  // An unknown failure while the device cannot be reached is a broken carry.
  if (route.via_exit && judgeCarry(err) == carryUnknown && exit_unreachable_ &&
      exit_unreachable_(route.device)) {
    err = base::Errorf("%w: %v", errExitUnreachable, err);
  }
  if (err && route.via_exit && !exitInEffect()) return;
  if (!guard_->carried(route, err)) return;
  if (killSwitchOn()) {
    guard_->released();
    holdExit(ExitDevice(), err);
    return;
  }
  std::weak_ptr<Daemon> weak = weak_from_this();
  base::Go("abandon the exit", [weak, guard = guard_, device = ExitDevice(), err] {
    onExit done([guard] { guard->released(); });
    auto self = weak.lock();
    if (!self) return;
    sendExitEvent(self->Events, "exit.abandoned", err, device);
    if (base::Error off = self->setExitVia("", exitByGuard)) {
      sendExitEvent(self->Events, "exit.capture_failed", off);
    }
  });
}

bool Daemon::exitIsCarrying(const base::Context& ctx) {
  const std::string device = ExitDevice();
  if (device.empty() || !Conns || !Directory) return false;
  base::Result<std::optional<client::Device>> found = peerNamed(ctx, device);
  if (!found || !*found) return false;
  auto [conn, ok] = Conns->Get((*found)->device_id);
  return ok && conn && conn->State().first == registry::StateOpen;
}

void Daemon::openExitThenCapture(bool byPerson) {
  const std::string device = ExitDevice();
  if (device.empty() || !exitInEffect() || !open_tunnel_) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), exitDialFor, *clock_);
  onExit cancelled([&cancel] { cancel(); });
  base::Result<std::optional<client::Device>> found = peerNamed(ctx, device);
  if (!found) {
    exitNotMade(device,
                base::Errorf("the directory could not say which device %q is: %w", device,
                             found.error()),
                byPerson);
    return;
  }
  if (!*found) {
    exitNotMade(device, base::Errorf("the directory could not say which device %q is", device),
                byPerson);
    return;
  }
  if (base::Error err = open_tunnel_(ctx, (*found)->device_id)) {
    exitNotMade(device, err, byPerson);
    return;
  }
  (void)applyExitRouting(ctx, exitInEffect());
}

void Daemon::exitNotMade(const std::string& device, base::Error err, bool byPerson) {
  base::Error cause = base::Errorf(
      "no tunnel to %s could be opened, so there would be nothing to capture for: %w", device,
      err);
  if (byPerson) {
    standDown(cause);
    return;
  }
  if (killSwitchOn()) {
    holdExit(device, cause);
    return;
  }
  sendExitEvent(Events, "exit.refused", cause, device);
  if (base::Error off = setExitVia("", exitByStart)) {
    sendExitEvent(Events, "exit.capture_failed", off);
  }
}

base::Error Daemon::captureAtStart(const base::Context& ctx) {
  // Under the kill switch the capture goes in before the exit's tunnel exists, so that nothing
  // leaves on this machine's own line meanwhile.
  if (exitInEffect() && killSwitchOn() && exit_ && exit_->lays()) {
    return layExitRouting(ctx, true);
  }
  return applyExitRouting(ctx, exitInEffect());
}

base::Error Daemon::SetKillSwitch(bool on) {
  if (base::Error err = settings::Write(Dir, "kill_switch", on ? "yes" : "no")) return err;
  {
    std::lock_guard lk(proxy_mu_);
    kill_switch_ = on;
    if (!on) exit_lost_ = false;
  }
  // The backstop stands only for the kill switch; a capture laid stays where it is.
  if (exit_ && exit_->lays()) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 15s, *clock_);
    base::Error err = on ? (exitInEffect() ? exit_->backstop(ctx) : base::Error())
                         : exit_->unbackstop(ctx);
    cancel();
    if (err) sendExitEvent(Events, on ? "exit.backstop_failed" : "exit.capture_failed", err);
  }
  Changed();
  return {};
}

bool Daemon::killSwitchOn() const {
  std::lock_guard lk(proxy_mu_);
  return kill_switch_;
}

bool Daemon::setExitLost(bool lost) {
  std::lock_guard lk(proxy_mu_);
  const bool changed = exit_lost_ != lost;
  exit_lost_ = lost;
  return changed;
}

void Daemon::holdExit(const std::string& device, base::Error err) {
  if (!setExitLost(true)) return;
  sendExitEvent(Events, "exit.lost", err, device);
  Changed();
}

void Daemon::exitCarriedAgain() {
  if (setExitLost(false)) Changed();
}

}  // namespace vantrel::app
