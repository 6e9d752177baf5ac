// Putting a suspended exit back without a person: the triggers that start an attempt (a device
// came online, a tunnel opened), the attempt within the guard's budget of re-arms, and giving up
// once that budget is spent.
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"

namespace vantrel::app {
namespace {

void emitDevice(const event::Emit& events, const char* kind, std::string device,
                base::Error err = {}) {
  event::Event e;
  e.kind = kind;
  e.device = std::move(device);
  e.err = std::move(err);
  event::Send(events, e);
}

}  // namespace

void Daemon::wireExitTriggers(const base::Context& ctx) {
  std::weak_ptr<Daemon> weak = weak_from_this();
  if (Directory) {
    Directory->OnCameOnline = [before = Directory->OnCameOnline.get(), weak,
                               ctx](const std::string& id) {
      if (before) before(id);
      base::Go("exit resume", [weak, ctx] {
        if (auto self = weak.lock()) self->resumeExit(ctx);
      });
    };
  }
  if (Conns) {
    // The exit device's tunnel opening: the lost mark cleared, then the capture laid when it
    // waited for this tunnel.
    auto clearLost = [before = Conns->OnOpened, weak, ctx](const std::string& peer) {
      if (before) before(peer);
      auto self = weak.lock();
      if (!self) return;
      std::string device;
      bool lost = false;
      {
        std::lock_guard lk(self->proxy_mu_);
        device = self->exit_device_;
        lost = self->exit_lost_;
      }
      if (!lost || device.empty()) return;
      auto found = self->peerNamed(ctx, device);
      if (found && *found && (*found)->device_id == peer) self->exitCarriedAgain();
    };
    Conns->OnOpened = [before = std::move(clearLost), weak, ctx](const std::string& peer) {
      before(peer);
      auto self = weak.lock();
      if (!self || self->Tun.empty() || !self->open_tunnel_) return;
      if (!self->exit_ || self->exit_->capturing() || !self->exitInEffect()) return;
      auto found = self->peerNamed(ctx, self->ExitDevice());
      if (found && *found && (*found)->device_id == peer) {
        (void)self->applyExitRouting(ctx, true);
      }
    };
  }
}

std::pair<std::string, bool> Daemon::exitWanted() const {
  std::lock_guard lk(proxy_mu_);
  return {exit_device_, exit_suspended_};
}

bool Daemon::startResuming() {
  std::lock_guard lk(resume_mu_);
  if (resuming_) return false;
  resuming_ = true;
  return true;
}

void Daemon::doneResuming() {
  std::lock_guard lk(resume_mu_);
  resuming_ = false;
}

void Daemon::resumeExit(const base::Context& ctx) {
  {
    auto [device, suspended] = exitWanted();
    if (!suspended || device.empty()) return;
  }
  if (!startResuming()) return;
  struct done {
    Daemon* d;
    ~done() { d->doneResuming(); }
  } resuming{this};

  auto [device, suspended] = exitWanted();
  if (!suspended || device.empty()) return;
  auto found = peerNamed(ctx, device);
  if (!found || !*found) return;
  const client::Device& peer = **found;
  if (peer.device_id == DeviceID()) return;
  // The entry comes from the same directory list the name was found in.
  if (!peer.online || !peer.HasCapability("EXIT")) return;

  if (base::Error err = dialExitPeer(ctx, peer.device_id)) {
    emitDevice(Events, "exit.resume_waiting", peer.name, err);
    return;
  }
  if (!guard_->mayRearm()) {
    giveUpExit(device);
    return;
  }
  if (setExitVia(peer.name, exitByResume)) return;
  if (captureLaid()) {
    emitDevice(Events, "exit.resumed", peer.name);
    return;
  }
  // Switched on, but nothing was captured: the re-arm did not count, and the exit waits
  // suspended for the next trigger.
  guard_->refundRearm();
  (void)setExitVia("", exitByGuard);
}

base::Error Daemon::dialExitPeer(const base::Context& ctx, const std::string& peer_id) {
  return timeTunnel(ctx, peer_id,
                    [this, peer_id](const base::Context& c) { return ConnectPeer(c, peer_id); });
}

void Daemon::giveUpExit(const std::string& device) {
  if (base::Error err = markSuspended(false)) {
    sendExitEvent(Events, "exit.capture_failed", err);
    return;
  }
  emitDevice(Events, "exit.gave_up", device);
  Changed();
}

}  // namespace vantrel::app
