// The exit page: Direct or one of the account's devices that offers itself as an exit, with the
// choice in force ticked and each device's reachability and path.
#include <string>
#include <vector>

#include "internal/settingstui/app.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {

std::vector<std::string> App::exitRows() const {
  std::vector<std::string> rows = {""};
  const bool in_force = snap.exit_on || snap.exit_suspended;
  for (const screen::Device& dv : snap.model.devices) {
    if (dv.self) continue;
    // The configured exit stays listed while in force, even once it stops offering itself.
    if (dv.CanExit() || (in_force && dv.name == snap.exit_device)) rows.push_back(dv.name);
  }
  return rows;
}

bool App::selectableExit(const std::string& key) const {
  if (key.empty()) return true;
  auto [dv, found] = device(key);
  return found && dv.online;
}

void App::drawExit(tui::Frame& f, Page& p) {
  f.Title = "vantrel config › " + t("tray.exit_label");
  const std::vector<std::string> rows = exitRows();
  p.cur = settle(rows, p.cur, [this](const std::string& k) { return selectableExit(k); });
  const bool in_force = snap.exit_on || snap.exit_suspended;
  for (const std::string& key : rows) {
    const bool sel = key == p.cur;
    if (key.empty()) {
      const bool device_exit = (snap.exit_on && !snap.exit_device.empty()) || snap.exit_suspended;
      row(f, std::string(device_exit ? " " : "✓") + "   " + t("tray.exit_direct"), sel, false);
      continue;
    }
    const screen::Device dv = device(key).first;
    std::string tail;
    if (key == snap.exit_pending) {
      tail = screen::Label(screen::kConnecting, lang()) + "…";
    } else if (key == snap.exit_failed) {
      tail = t("vpn.exit_failed");
    } else {
      tail = dv.Short();
    }
    const std::string tick = in_force && key == snap.exit_device ? "✓" : " ";
    row(f, tick + " " + dot(dv) + " " + tui::Pad(fit(key, 14), 15) + tail, sel, !dv.online);
  }
}

void App::exitKey(const display::KeyEvent& ev, Page& p) {
  auto ok = [this](const std::string& k) { return selectableExit(k); };
  if (ev.key == display::kKeyUp) {
    p.cur = move(exitRows(), p.cur, -1, ok);
    return;
  }
  if (ev.key == display::kKeyDown) {
    p.cur = move(exitRows(), p.cur, +1, ok);
    return;
  }
  if (!isEnter(ev)) return;
  if (!p.cur.empty()) {
    auto [dv, found] = device(p.cur);
    if (!found || !dv.online) return;
  }
  do_([d = d, name = p.cur](const base::Context& ctx) { return d->SetExit(ctx, name); }, nullptr);
}

}  // namespace vantrel::settingstui
