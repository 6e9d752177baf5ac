// The device menu beside the tree cursor, with its rename and removal questions, and the exit
// chooser above the bottom band.
#include <algorithm>

#include "base/text.h"
#include "internal/tui/text.h"
#include "internal/vpntui/app.h"

namespace vantrel::vpntui {

std::string App::pathLine(const screen::Device& d) const {
  if (d.self) return "";
  if (!d.online) return word(d);
  if (d.path_dead) return t("phone.device.path_dead");
  if (d.path_quiet) return t("phone.device.path_quiet");
  return d.status_label;
}

void App::openDeviceMenu(const std::string& name) {
  auto [d, found] = device(name);
  if (!found) return;
  auto m = std::make_shared<Menu>();
  m->title = d.name;
  m->note = pathLine(d);
  m->beside = true;
  if (!d.self) {
    if (d.can_close) {
      m->items.push_back({t("phone.device.tunnel_down"), true, [this, name] {
                            doCall([name](const base::Context& ctx, doors::Daemon& dm) {
                              return dm.CloseTunnel(ctx, name);
                            });
                          }});
    } else {
      m->items.push_back({t("phone.device.tunnel_up"), d.can_open, [this, name] {
                            doCall([name](const base::Context& ctx, doors::Daemon& dm) {
                              return dm.StartTunnel(ctx, name);
                            });
                          }});
    }
  }
  m->items.push_back({t("phone.device.rename"), !signedOut(), [this, name] { askRename(name); }});
  if (!d.self) {
    m->items.push_back({t("phone.device.delete"), !d.online, [this, name] { askDelete(name); }});
    m->items.push_back({t("vpn.details"), true, [this, name] {
                          scr = scrDetail;
                          detail = name;
                          raw = false;
                        }});
  }
  for (int i = 0; i < static_cast<int>(m->items.size()); ++i) {
    if (m->items[i].can) {
      m->cur = i;
      break;
    }
  }
  menu = std::move(m);
}

void App::askRename(const std::string& name) {
  auto f = std::make_shared<Form>();
  f->title = t("phone.device.rename") + " — " + name;
  f->label = t("vpn.newname");
  f->value = name;
  f->done = [this, name](const std::string& value) {
    const std::string v(base::text::TrimSpace(value));
    if (v.empty() || v == name) return;
    doCall(
        [name, v](const base::Context& ctx, doors::Daemon& dm) { return dm.Rename(ctx, name, v); },
        [this, name, v](const base::Error& err) {
          if (err) return;
          if (treeCur == name) treeCur = v;
          for (pane& p : panes) {
            if (p.dev == name) p.dev = v;
            if (auto it = p.where.find(name); it != p.where.end()) {
              std::string folder = std::move(it->second);
              p.where.erase(it);
              p.where[v] = std::move(folder);
            }
          }
          if (detail == name) detail = v;
        });
  };
  form = std::move(f);
}

void App::askDelete(const std::string& name) {
  auto m = std::make_shared<Modal>();
  m->q = t("phone.device.delete");
  m->note = tx("phone.device.delete_note", {{"device", name}});
  m->buttons = {t("phone.device.delete_ok"), t("phone.device.delete_cancel")};
  m->focus = 1;
  m->act = [this, name] {
    doCall([name](const base::Context& ctx, doors::Daemon& dm) { return dm.Delete(ctx, name); });
  };
  modal = std::move(m);
}

void App::openExit() {
  const ipc::Snapshot& s = snap;
  const bool on_device = (s.exit_on || s.exit_suspended) && !s.exit_device.empty();
  const std::string lang = s.language.empty() ? "en" : s.language;
  auto m = std::make_shared<Menu>();
  m->title = t("phone.exit.label");
  m->above = true;
  const int w = bar.x;
  auto set_exit = [this](std::string dev) {
    return [this, dev] {
      doCall([dev](const base::Context& ctx, doors::Daemon& dm) { return dm.SetExit(ctx, dev); });
    };
  };
  m->items.push_back(
      {std::string(on_device ? "  " : "✓ ") + "  " + t("tray.exit_direct"), true, set_exit("")});
  for (const screen::Device& d : s.model.devices) {
    if (d.self) continue;
    if (!d.CanExit() && !(on_device && d.name == s.exit_device)) continue;
    std::string tail;
    if (d.status == screen::kLAN || d.status == screen::kHairpin) {
      tail = "LAN";
    } else if (d.status == screen::kP2P) {
      tail = "P2P";
    } else if (d.status == screen::kRelay) {
      tail = "RELAY";
    } else {
      tail = d.status_label;
    }
    if (!s.exit_pending.empty() && d.name == s.exit_pending) {
      tail = screen::Label(screen::kConnecting, lang) + "…";
    } else if (!s.exit_failed.empty() && d.name == s.exit_failed) {
      tail = t("vpn.exit_failed");
    }
    if (!d.online && tail.empty()) tail = t("vpn.offline");
    const int name_w = std::max(w - tui::Width(tail) - 8, 4);
    const std::string name_col = tui::Pad(fit(d.name, name_w - 1), name_w);
    std::string mark = "●";
    if (!d.online) {
      mark = "○";
    } else if (screen::Connected(d.status) || d.status == screen::kVPN) {
      mark = "◉";
    }
    const bool ticked = on_device && d.name == s.exit_device;
    m->items.push_back({std::string(ticked ? "✓ " : "  ") + mark + " " + name_col + tail, d.online,
                        set_exit(d.name)});
  }
  for (int i = 0; i < static_cast<int>(m->items.size()); ++i) {
    if (m->items[i].can) {
      m->cur = i;
      break;
    }
  }
  for (int i = 0; i < static_cast<int>(m->items.size()); ++i) {
    if (m->items[i].can && m->items[i].label.starts_with("✓")) {
      m->cur = i;
      break;
    }
  }
  menu = std::move(m);
}

}  // namespace vantrel::vpntui
