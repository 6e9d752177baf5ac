#include "internal/daemon/tray/menu.h"

#include "base/text.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/ipc/errors.h"

namespace vantrel::tray {
namespace {

std::string T(std::string_view lang, std::string_view key) { return i18n::Text(lang, key); }

Item row(std::string label, bool enabled, Action a, std::string arg = {}) {
  Item it;
  it.label = std::move(label);
  it.enabled = enabled;
  it.action = a;
  it.arg = std::move(arg);
  return it;
}

Item separator() {
  Item it;
  it.separator = true;
  return it;
}

const screen::Device* find(const Model& m, std::string_view name) {
  for (const screen::Device& d : m.devices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

size_t choices(const screen::Orgs& o) { return o.seats.size() + o.pending.size(); }

std::function<void()> bind(const std::function<void(const std::string&)>& f,
                           const std::string& arg) {
  if (!f) return {};
  return [f, arg] { f(arg); };
}

}  // namespace

// --- screens --------------------------------------------------------------------------------

void ScreenOf(const base::Error& unreached, const Model& m, std::string_view lang, const Exit& exit,
              bool engineOff, Look* look, Menu* menu) {
  if (unreached) {
    *look = {Offline, false};
    *menu = unreachableMenu(lang, unreached);
  } else if (engineOff) {
    *look = {Offline, false};
    *menu = offMenu(m, lang);
  } else {
    *look = {StateOf(m), exit.on};
    *menu = MenuOf(m, lang, exit);
  }
}

State StateOf(const Model& m) {
  if (m.auth == screen::kAuthOut) return Offline;
  State best = m.auth == screen::kAuthNoCloud ? Offline : Idle;
  bool connecting = false;
  for (const screen::Device& d : m.devices) {
    if (d.self) continue;
    if (d.status == screen::kLAN || d.status == screen::kP2P || d.status == screen::kHairpin) {
      best = Direct;
    } else if (d.status == screen::kRelay) {
      return Relay;
    } else if (d.status == screen::kConnecting) {
      connecting = true;
    }
  }
  if (best == Direct) return Direct;
  return connecting ? Connecting : best;
}

std::string_view unreachableKey(const base::Error& why) {
  if (base::Is(why, ipc::ErrNotPermitted)) return "tray.no_daemon_denied";
  if (base::Is(why, ipc::ErrOutdatedDaemon)) return "tray.no_daemon_old";
  if (base::Is(why, ipc::ErrNotRunning)) return "tray.no_daemon_stopped";
  return "tray.no_daemon_row";
}

Menu unreachableMenu(std::string_view lang, const base::Error& why) {
  return {T(lang, "tray.no_daemon"),
          {row(T(lang, unreachableKey(why)), false, ActNone), separator(),
           row(T(lang, "tray.quit"), true, ActQuit)}};
}

Menu offMenu(const Model& m, std::string_view lang) {
  return {T(lang, "tray.power_off_tip"),
          {accountRow(m, lang, true, Exit{}), separator(),
           row(T(lang, "tray.diag"), true, ActOpenDiag),
           row(T(lang, "tray.settings"), true, ActOpenSettings), separator(),
           row(T(lang, "tray.quit"), true, ActQuit)}};
}

Menu MenuOf(const Model& m, std::string_view lang, const Exit& exit) {
  if (m.auth == screen::kAuthOut) {
    return {T(lang, "tray.login_needed"),
            {row(T(lang, "tray.login_row"), true, ActLogin), separator(),
             row(T(lang, "tray.quit"), true, ActQuit)}};
  }
  Menu menu;
  if (m.update) {
    bool press = m.update->Pressable();
    std::string text = "↑ " + m.update->Line(lang);
    if (press) text += "…";
    menu.items.push_back(row(std::move(text), press, press ? ActOpenUpdate : ActNone));
    menu.items.push_back(separator());
  }
  menu.items.push_back(accountRow(m, lang, false, exit));
  if (std::string line = orgLine(m, lang); !line.empty()) {
    menu.items.push_back(row("    " + line, false, ActNone));
  }
  menu.items.push_back(separator());
  for (const screen::Device& d : m.devices) {
    if (d.self) menu.items.push_back(deviceRow(d, lang));
  }
  for (const screen::Device& d : m.devices) {
    if (!d.self) menu.items.push_back(deviceRow(d, lang));
  }
  menu.items.push_back(separator());
  menu.items.push_back(exitRow(m, lang, exit, &menu.tooltip));
  menu.items.push_back(separator());
  menu.items.push_back(row(T(lang, "tray.diag"), true, ActOpenDiag));
  menu.items.push_back(row(T(lang, "tray.settings"), true, ActOpenSettings));
  menu.items.push_back(row(T(lang, "tray.quit"), true, ActQuit));
  return menu;
}

// --- rows -----------------------------------------------------------------------------------

std::string selfName(const Model& m) {
  for (const screen::Device& d : m.devices) {
    if (d.self) return d.name;
  }
  return {};
}

Item accountLine(const Model& m, std::string_view lang, bool engineOff) {
  std::string word = engineOff                          ? T(lang, "tray.power_off")
                     : m.auth == screen::kAuthNoCloud ? T(lang, "vpn.offline")
                                                        : T(lang, "vpn.online");
  return row(m.email.empty() ? word : m.email + "\t" + word, false, ActNone);
}

Item accountRow(const Model& m, std::string_view lang, bool engineOff, const Exit& exit) {
  Item it = accountLine(m, lang, engineOff);
  if (engineOff) return it;
  it.enabled = true;
  std::string self = selfName(m);
  Item me = row(self.empty() ? m.email : m.email + "\t" + self, true, ActNone);
  me.checked = true;
  it.items.push_back(std::move(me));
  for (Item& o : orgRows(m, lang, exit)) it.items.push_back(std::move(o));
  for (const screen::Account& a : m.accounts) {
    if (base::text::EqualFold(a.email, m.email)) continue;
    it.items.push_back(row(a.device_name.empty() ? a.email : a.email + "\t" + a.device_name, true,
                           ActUseAccount, a.email));
  }
  it.items.push_back(separator());
  for (Item& c : consoleRow(m, lang)) it.items.push_back(std::move(c));
  it.items.push_back(row(T(lang, "vpn.other_login"), true, ActLogin));
  return it;
}

Item deviceRow(const screen::Device& d, std::string_view lang) {
  if (d.self) {
    return row("    " + d.name + "\t" + T(lang, "tray.this_device"), true, ActOpenFiles, d.name);
  }
  std::string text = std::string(d.Mark()) + " " + d.name;
  if (std::string tail = d.Short(); !tail.empty()) text += "\t" + tail;
  bool files = false;
  for (const std::string& c : d.capabilities) files = files || c == "FILES";
  if (d.online && files) return row(std::move(text), true, ActOpenFiles, d.name);
  return row(std::move(text), false, ActNone);
}

Item exitRow(const Model& m, std::string_view lang, const Exit& exit, std::string* tooltip) {
  std::string direct = T(lang, "tray.exit_direct");
  bool through = exit.on && !exit.device.empty();
  std::string current = through ? exit.device : direct;
  if ((exit.suspended || exit.lost) && !exit.device.empty()) {
    current = i18n::Expand(T(lang, "tray.exit_lost"), {{"name", exit.device}});
  }
  Item it = row(T(lang, "tray.exit_label") + "\t" + current, true, ActNone);
  Item d = row(direct, true, ActSetExit);
  d.checked = !through;
  it.items.push_back(std::move(d));
  for (const screen::Device& dev : m.devices) {
    if (dev.self) continue;
    bool named = dev.name == exit.device && (exit.on || exit.suspended);
    if (!dev.CanExit() && !named) continue;
    std::string tail = dev.Short();
    if (dev.name == exit.pending) {
      tail = screen::Label(screen::kConnecting, lang) + "…";
    } else if (dev.name == exit.failed) {
      tail = T(lang, "vpn.exit_failed");
    }
    std::string text = std::string(dev.Mark()) + " " + dev.name;
    if (!tail.empty()) text += "   " + tail;
    Item r = row(std::move(text), dev.online, ActSetExit, dev.name);
    r.checked = exit.on && dev.name == exit.device;
    it.items.push_back(std::move(r));
  }
  if (tooltip != nullptr) *tooltip = i18n::Expand(T(lang, "tray.exit_row"), {{"name", current}});
  return it;
}

// --- organisations --------------------------------------------------------------------------

std::string orgName(std::string_view lang, std::string_view name) {
  return name.empty() ? T(lang, "org.mine") : std::string(name);
}

std::string orgTwin(const screen::Orgs& o, std::string_view lang, const screen::Seat& s) {
  if (s.tag.empty()) return {};
  std::string shown = orgName(lang, s.name);
  for (const screen::Seat& other : o.seats) {
    if (other.account_id != s.account_id && orgName(lang, other.name) == shown) return s.tag;
  }
  return {};
}

std::string orgLabel(const screen::Orgs& o, std::string_view lang, const screen::Seat& s) {
  std::string label = orgName(lang, s.name);
  if (std::string twin = orgTwin(o, lang, s); !twin.empty()) label += " " + twin;
  return label;
}

std::string requestsWord(std::string_view lang, int64_t n) {
  return i18n::Expand(T(lang, "org.requests"), {{"n", std::to_string(n)}});
}

bool exitCut(const Model& m, const Exit& exit) {
  if (exit.device.empty() || !(exit.on || exit.suspended)) return false;
  const screen::Device* d = find(m, exit.device);
  return d != nullptr && !d->tag.empty();
}

std::vector<Item> orgRows(const Model& m, std::string_view lang, const Exit& exit) {
  std::vector<Item> rows;
  if (!m.orgs || m.auth == screen::kAuthOut || choices(*m.orgs) <= 1) return rows;
  const screen::Orgs& o = *m.orgs;
  bool cut = exitCut(m, exit);
  for (const screen::Seat& s : o.seats) {
    std::string role = T(lang, s.role == "admin" ? "org.admin" : "org.member");
    if (s.account_id == o.current) {
      if (o.requests > 0) role += " · " + requestsWord(lang, o.requests);
      rows.push_back(row("✓ " + orgLabel(o, lang, s) + "\t" + role, true, ActNone));
    } else if (cut) {
      rows.push_back(row("   " + orgLabel(o, lang, s) + "\t" + role, true, ActOpenOrg,
                         "move:" + s.account_id));
    } else {
      rows.push_back(
          row("   " + orgLabel(o, lang, s) + "\t" + role, true, ActUseOrg, s.account_id));
    }
  }
  for (const screen::PendingJoin& p : o.pending) {
    rows.push_back(row("   " + orgName(lang, p.name) + "\t" + T(lang, "org.waiting"), false,
                       ActNone));
  }
  return rows;
}

std::vector<Item> consoleRow(const Model& m, std::string_view lang) {
  if (!m.orgs || m.auth == screen::kAuthOut) return {};
  std::string text = T(lang, "org.console");
  if (choices(*m.orgs) <= 1 && m.orgs->requests > 0) {
    text += "\t" + requestsWord(lang, m.orgs->requests);
  }
  return {row(std::move(text), true, ActOpenOrg, "manage")};
}

std::string orgLine(const Model& m, std::string_view lang) {
  if (!m.orgs || m.auth == screen::kAuthOut) return {};
  const screen::Orgs& o = *m.orgs;
  std::vector<std::string> parts;
  if (o.seats.size() > 1) {
    for (const screen::Seat& s : o.seats) {
      if (s.account_id == o.current) parts.push_back(orgLabel(o, lang, s));
    }
  }
  if (o.requests > 0) parts.push_back(requestsWord(lang, o.requests));
  std::string line;
  for (const std::string& p : parts) {
    if (!line.empty()) line += " · ";
    line += p;
  }
  return line;
}

// --- change detection and clicks ------------------------------------------------------------

bool sameItems(const std::vector<Item>& a, const std::vector<Item>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Item &x = a[i], &y = b[i];
    if (x.separator != y.separator || x.label != y.label || x.enabled != y.enabled ||
        x.action != y.action || x.arg != y.arg || x.checked != y.checked ||
        !sameItems(x.items, y.items)) {
      return false;
    }
  }
  return true;
}

bool sameShape(const std::vector<Item>& a, const std::vector<Item>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].separator != b[i].separator || !sameShape(a[i].items, b[i].items)) return false;
  }
  return true;
}

bool Menu::same(const Menu& other) const {
  return tooltip == other.tooltip && sameItems(items, other.items);
}

std::function<void()> Callbacks::actionFor(const Item& it) const {
  switch (it.action) {
    case ActOpenSettings: return OpenSettings;
    case ActQuit: return Quit;
    case ActLogin: return Login;
    case ActOpenApp: return OpenApp;
    case ActOpenDiag: return OpenDiag;
    case ActOpenUpdate: return OpenUpdate;
    case ActSetExit: return bind(SetExit, it.arg);
    case ActOpenFiles: return bind(OpenFiles, it.arg);
    case ActUseAccount: return bind(UseAccount, it.arg);
    case ActUseOrg: return bind(UseOrg, it.arg);
    case ActOpenOrg: return bind(OpenOrg, it.arg);
    default: return {};
  }
}

}  // namespace vantrel::tray
