// Moving the exit to another device only once a tunnel to it has opened, with a newer choice
// superseding one still dialling; and keeping the chosen exit when its device is renamed.
#include "internal/daemon/app/exit_switch.h"

#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration exitDialFor = 60s;
constexpr base::Duration exitListFor = 2s;

void emitExit(const event::Emit& events, const char* kind, std::string device,
              std::string detail = {}, base::Error err = {}) {
  event::Event e;
  e.kind = kind;
  e.device = std::move(device);
  e.detail = std::move(detail);
  e.err = std::move(err);
  event::Send(events, e);
}

bool sameName(std::string_view a, std::string_view b) {
  return base::text::ToLower(a) == base::text::ToLower(b);
}

}  // namespace

// ---- The switch ------------------------------------------------------------------------------------

base::CancelFunc Daemon::endSwitchLocked() {
  ++switch_seq_;
  return std::exchange(switch_cancel_, nullptr);
}

std::shared_ptr<base::Chan<base::Error>> Daemon::switchExit(const base::Context& ctx,
                                                            const std::string& device,
                                                            const std::string& who) {
  if (exit_switch_) return exit_switch_(ctx, device, who);
  auto outcome = base::MakeChan<base::Error>(1);
  if (device.empty() || device == exitInUse()) {
    base::CancelFunc older;
    base::Error err;
    {
      std::lock_guard lk(switch_mu_);
      older = endSwitchLocked();
      setSwitchRow("", "");
      err = SetExitVia(device);
    }
    if (older) older();
    Changed();
    (void)outcome->TrySend(std::move(err));
    return outcome;
  }

  // The caller going away does not stop the dial; only a newer switch or the limit does.
  auto [dial_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), exitDialFor, *clock_);
  base::CancelFunc older;
  uint64_t seq = 0;
  {
    std::lock_guard lk(switch_mu_);
    older = endSwitchLocked();
    seq = ++switch_seq_;
    switch_cancel_ = cancel;
    setSwitchRow(device, "");
  }
  if (older) older();
  emitExit(Events, "exit.switching", device, who);
  Changed();
  base::Go("exit switch", [self = shared_from_this(), dial_ctx, cancel, seq, device, outcome] {
    base::Error dialed = self->dialExitDevice(dial_ctx, device);
    (void)outcome->TrySend(self->finishSwitch(seq, device, dialed));
    cancel();
  });
  return outcome;
}

base::Error Daemon::finishSwitch(uint64_t seq, const std::string& device, base::Error dialed) {
  std::lock_guard lk(switch_mu_);
  if (seq != switch_seq_) return errExitSwitchSuperseded;
  switch_cancel_ = nullptr;
  if (dialed) {
    setSwitchRow("", device);
    emitExit(Events, "exit.switch_failed", device, {}, dialed);
    Changed();
    return base::Errorf("no tunnel to %s could be opened, so the exit stays where it was: %w",
                        device, dialed);
  }
  base::Error err = SetExitVia(device);
  setSwitchRow("", "");
  Changed();
  return err;
}

void Daemon::setSwitchRow(const std::string& pending, const std::string& failed) {
  std::lock_guard lk(proxy_mu_);
  exit_pending_ = pending;
  exit_failed_ = failed;
}

base::Error Daemon::dialExitDevice(const base::Context& ctx, const std::string& device) {
  if (!Directory || !open_tunnel_) {
    return base::Errorf("this daemon has not finished starting, so no tunnel can be opened yet");
  }
  auto found = peerNamed(ctx, device);
  if (!found) return found.error();
  if (!*found) return base::Errorf("no device named %q on this account", device);
  return dialExitPeer(ctx, (*found)->device_id);
}

// ---- Following a rename ----------------------------------------------------------------------------

exitRename exitRenamed(const std::vector<client::Device>& devices, const std::string& name,
                       const std::string& id) {
  for (const client::Device& d : devices) {
    if (!sameName(d.name, name)) continue;
    if (d.device_id == id) return {};
    return exitRename{.id = d.device_id};
  }
  if (id.empty()) return {};
  for (const client::Device& d : devices) {
    if (d.device_id == id) return exitRename{.name = d.name, .tag = d.tag};
  }
  return {};
}

bool followable(const std::string& tag, const std::string& own) {
  return tag.empty() || (!own.empty() && tag == own);
}

std::string Daemon::orgTag() const {
  std::optional<screen::Orgs> orgs = Orgs();
  if (!orgs) return "";
  for (const screen::Seat& s : orgs->seats) {
    if (s.account_id == orgs->current) return s.tag;
  }
  return "";
}

void Daemon::followExitRename() {
  const std::string name = ExitDevice();
  if (name.empty() || !Directory) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), exitListFor, *clock_);
  auto list = Directory->Devices(ctx);
  cancel();
  if (!list) return;
  auto loaded = settings::Load(Dir);
  if (!loaded) return;
  const exitRename r = exitRenamed(**list, name, loaded->settings.exit_device_id);
  if (!r.id.empty()) {
    // A hint for later starts; a failed write costs nothing now.
    (void)settings::Write(Dir, "exit_device_id", r.id);
    return;
  }
  if (r.name.empty()) return;
  if (followable(r.tag, orgTag())) {
    if (SetExitDeviceSetting(r.name)) return;
    emitExit(Events, "exit.followed", r.name, name);
    return;
  }
  std::string rename = name;
  rename += '\0';
  rename += r.name;
  bool fresh = false;
  {
    std::lock_guard lk(exit_follow_.mu);
    fresh = exit_follow_.refused != rename;
    exit_follow_.refused = std::move(rename);
  }
  if (fresh) emitExit(Events, "exit.follow_refused", r.name, name);
}

}  // namespace vantrel::app
