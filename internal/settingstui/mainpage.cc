// The main page: the account line, the organisation and update lines, the device table, the exit,
// and the rows to the settings and out.
#include <string>

#include "base/format.h"
#include "internal/settingstui/app.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {

std::string fit(std::string_view s, int n) {
  if (tui::Width(s) <= n) return std::string(s);
  return tui::Cut(s, n - 1) + "…";
}

std::string dot(const screen::Device& d) {
  const std::string_view m = d.Mark();
  if (m.empty()) return " ";
  if (m == "◎") return "◉";
  return std::string(m);
}

std::vector<std::string> App::mainRows() const {
  std::vector<std::string> rows = {"acct"};
  if (!orgLine().empty()) rows.push_back("orgline");
  if (snap.model.update) rows.push_back("update");
  if (signedOut()) rows = {"acchead", "login"};
  if (!snap.engine_off) {
    rows.insert(rows.end(), {"sep", "head"});
    for (const screen::Device& dv : snap.model.devices) rows.push_back("dev:" + dv.name);
    if (!signedOut()) rows.insert(rows.end(), {"sep", "exit"});
  }
  rows.insert(rows.end(), {"sep", "settings", "quit"});
  return rows;
}

bool App::selectable(const std::string& key) const {
  if (key == "sep" || key == "head" || key == "acchead" || key == "orgline") return false;
  if (key == "update") return doors::UpdatePressable(snap.model.update);
  return true;
}

void App::drawMain(tui::Frame& f, Page& p) {
  const std::vector<std::string> rows = mainRows();
  p.cur = settle(rows, p.cur, [this](const std::string& k) { return selectable(k); });
  for (const std::string& key : rows) {
    const bool sel = key == p.cur;
    if (key == "sep") {
      f.Rule();
    } else if (key == "head") {
      f.Styled(tui::Pad("  " + t("vpn.h_name"), colPath) +
                   tui::Pad(t("vpn.h_path"), colSince - colPath) + t("vpn.h_since"),
               st.Dim);
    } else if (key == "acct") {
      std::string email = snap.model.email;
      if (tui::Width(email) > 30) email = tui::Cut(email, 29) + "…";
      const bool online = snap.model.auth == screen::kAuthIn && !snap.engine_off;
      row(f, tui::Pad(email, 31) + t(online ? "vpn.online" : "vpn.offline") + "  ▸", sel, false);
    } else if (key == "orgline") {
      f.Styled("  " + orgLine(), st.Dim);
    } else if (key == "update") {
      std::string text = "  ↑ " + doors::UpdateLine(lang(), *snap.model.update);
      if (doors::UpdatePressable(snap.model.update)) text += "  ▸";
      f.Styled(text, sel ? st.Sel : st.Warn);
    } else if (key == "acchead") {
      f.Styled(t("phone.account.title"), st.Dim);
    } else if (key == "login") {
      row(f, "  ＋ " + t("vpn.login") + "…", sel, false);
    } else if (key.starts_with("dev:")) {
      const screen::Device dv = device(key.substr(4)).first;
      std::string text = tui::Pad(dot(dv) + " " + fit(dv.name, 14), colPath) +
                         tui::Pad(pathWord(dv), colSince - colPath) + tui::Pad(ago(dv), 10);
      if (dv.path_repairing) text += "  " + t("vpn.repairing");
      if (!dv.self) text += "  ▸";
      row(f, text, sel, !dv.online);
    } else if (key == "exit") {
      row(f, tui::Pad(t("tray.exit_label"), colPath) + exitValue() + "  ▸", sel, false);
    } else if (key == "settings") {
      row(f, t("tray.settings"), sel, false);
    } else if (key == "quit") {
      row(f, t("tray.quit"), sel, false);
    }
  }
}

std::string App::pathWord(const screen::Device& d) const {
  if (d.self) return t("tray.this_device");
  return d.Short();
}

std::string App::ago(const screen::Device& d) const {
  if (d.since.IsZero()) return "";
  const base::Duration n = now().Sub(d.since);
  using std::chrono::duration_cast;
  if (n < std::chrono::minutes(1)) return t("cli.just_now");
  if (n < std::chrono::hours(1)) {
    return tx("cli.minutes",
              {{"n", base::Sprintf("%d", duration_cast<std::chrono::minutes>(n).count())}});
  }
  if (n >= std::chrono::hours(24)) {
    return tx("cli.days",
              {{"n", base::Sprintf("%d", duration_cast<std::chrono::hours>(n).count() / 24)}});
  }
  return tx("cli.hours",
            {{"n", base::Sprintf("%d", duration_cast<std::chrono::hours>(n).count())}});
}

std::string App::exitValue() const {
  if ((snap.exit_suspended || snap.exit_lost) && !snap.exit_device.empty()) {
    return tx("tray.exit_lost", {{"name", snap.exit_device}});
  }
  if (snap.exit_on && !snap.exit_device.empty()) return snap.exit_device;
  return t("tray.exit_direct");
}

void App::mainKey(const display::KeyEvent& ev, Page& p) {
  const std::vector<std::string> rows = mainRows();
  auto ok = [this](const std::string& k) { return selectable(k); };
  if (ev.key == display::kKeyUp) {
    p.cur = move(rows, p.cur, -1, ok);
    return;
  }
  if (ev.key == display::kKeyDown) {
    p.cur = move(rows, p.cur, +1, ok);
    return;
  }
  auto [dv, found] = device(trimDev(p.cur));
  if (found && !dv.self) {
    if (isEnter(ev) || ev.key == display::kKeyRight) {
      stack.push_back(Page{scrDetail, "", dv.name});
      return;
    }
    deviceKey(ev, dv, false);
    return;
  }
  if (found) {
    if (ev.key == display::KeyF(2)) deviceKey(ev, dv, false);
    return;
  }
  if (!isEnter(ev)) return;
  if (p.cur == "acct") {
    stack.push_back(Page{scrAccounts, snap.model.email, ""});
  } else if (p.cur == "exit") {
    stack.push_back(Page{scrExit, snap.exit_device, ""});
  } else if (p.cur == "settings") {
    stack.push_back(Page{scrSettings, "", ""});
  } else if (p.cur == "login") {
    login = newLoginForm();
    stack.push_back(Page{scrLogin, "", ""});
  } else if (p.cur == "update") {
    askUpdate();
  } else if (p.cur == "quit") {
    quit = true;
  }
}

}  // namespace vantrel::settingstui
