// The settings screen: one boxed list over the dimmed main screen with the engine switch, the
// accounts on this machine, login and password entries, this device's connection switches, the
// language, the About box, the self-update, the diagnosis record and a measurement of this
// machine's public address. Rows are rebuilt from the snapshot on every draw and key, and every
// change is one daemon call followed by a refresh, so the screen shows what the daemon holds.
#include <algorithm>
#include <chrono>
#include <map>

#include "base/text.h"
#include "internal/tui/text.h"
#include "internal/vpntui/app.h"

namespace vantrel::vpntui {

namespace {

constexpr int setLabel = 16;     // the label column of a labelled row, in cells
constexpr int setMinInner = 40;  // the narrowest box
constexpr int emailCells = 32;   // an account's e-mail is fitted to this many cells
// A measurement of the public address gets this long (less than a plain call's limit).
constexpr base::Duration measureTimeout = std::chrono::seconds(25);

constexpr std::string_view kAcct = "acct:";

bool isAccount(std::string_view row) { return row.starts_with(kAcct); }

std::string emailOf(std::string_view row) { return std::string(row.substr(kAcct.size())); }

bool selectable(std::string_view row) {
  return !row.starts_with("h:") && !row.starts_with("pend:");
}

bool isOrgRow(std::string_view row) {
  return row.starts_with("org:") || row.starts_with("pend:") || row == "orgpaste" ||
         row == "orgmanage";
}

std::string orDash(const std::string& v) { return v.empty() ? "—" : v; }

}  // namespace

tui::Area App::boxArea() const {
  if (bar.w > 43) return tui::Area{bar.x, 0, bar.w, bar.y - 1};
  return {};
}

std::vector<std::string> App::accounts() const {
  std::vector<std::string> out;
  if (!snap.model.email.empty()) out.push_back(snap.model.email);
  for (const screen::Account& a : snap.model.accounts) out.push_back(a.email);
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return base::text::ToLower(a) < base::text::ToLower(b);
  });
  return out;
}

int App::emailCol() const {
  int w = 0;
  for (const std::string& e : accounts()) w = std::max(w, tui::Width(fit(e, emailCells)));
  return w + 5;
}

std::string App::nameIn(const std::string& email) const {
  if (base::text::EqualFold(email, snap.model.email)) return self().name;
  for (const screen::Account& a : snap.model.accounts) {
    if (base::text::EqualFold(a.email, email)) return a.device_name;
  }
  return "";
}

std::vector<std::string> App::settingsRows() const {
  std::vector<std::string> rows = {"engine", "h:acct"};
  for (const std::string& e : accounts()) {
    rows.push_back(std::string(kAcct) + e);
    if (base::text::EqualFold(e, snap.model.email)) {
      for (std::string& r : orgRows()) rows.push_back(std::move(r));
      if (!signedOut()) rows.emplace_back("password");
    }
  }
  rows.emplace_back("login");
  rows.emplace_back("h:conn");
  if (!self().name.empty()) rows.emplace_back("name");
  rows.emplace_back("offer_exit");
  rows.emplace_back("kill");
  if (snap.offers_files) rows.emplace_back("offer_files");
  if (snap.offers_sessions) rows.emplace_back("offer_sessions");
  for (const char* r : {"h:look", "lang", "h:info", "info"}) rows.emplace_back(r);
  if (snap.model.update) rows.emplace_back("update");
  if (snap.diag_record) rows.emplace_back("diag_record");
  rows.emplace_back("my_ip");
  return rows;
}

bool App::settable(const std::string& row) const {
  if (row == "update" && !doors::UpdatePressable(snap.model.update)) return false;
  if (!selectable(row)) return false;
  if (signedOut()) return row == "login";
  return true;
}

std::vector<std::string> App::settleSettings() {
  std::vector<std::string> rows = settingsRows();
  if (std::find(rows.begin(), rows.end(), setCur) != rows.end() && settable(setCur)) return rows;
  for (const std::string& r : rows) {
    if (r != "engine" && settable(r)) {
      setCur = r;
      break;
    }
  }
  return rows;
}

void App::drawSettings(display::Screen& s) {
  drawMain(s);
  mute(s);
  const std::vector<std::string> rows = settleSettings();
  const bool out = signedOut();
  const std::string lang = snap.language.empty() ? "en" : snap.language;
  const screen::Device me = self();
  const int col = emailCol();

  tui::Frame f;
  f.Title = t("phone.settings");
  f.Over = true;
  f.Wrap = true;
  f.Min = setMinInner;
  f.Area = boxArea();

  auto sw = [&](bool on) { return "[" + t(on ? "vpn.on" : "vpn.off") + "]"; };
  auto labelled = [&](std::string_view key, const std::string& value) {
    return tui::Pad(t(key), setLabel) + value;
  };
  static const std::map<std::string, std::string> descKeys = {
      {"engine", "vpn.d_engine"},
      {"offer_exit", "vpn.d_offer_exit"},
      {"kill", "vpn.d_kill"},
      {"offer_files", "vpn.d_offer_files"},
      {"offer_sessions", "vpn.d_offer_sessions"},
      {"lang", "vpn.d_lang"},
      {"info", "vpn.d_info"},
      {"diag_record", "vpn.d_diag_record"},
      {"update", "vpn.d_update"},
      {"my_ip", "vpn.d_my_ip"},
  };
  static const std::map<std::string, std::string> headings = {
      {"h:acct", "phone.account.title"},
      {"h:conn", "phone.settings.connection"},
      {"h:look", "phone.settings.look"},
      {"h:info", "phone.device.diag"},
  };
  // Rows that show only their dimmed label while nobody is signed in, with those labels.
  static const std::map<std::string, std::string> outLabels = {
      {"engine", "vpn.engine"},
      {"name", "phone.settings.name"},
      {"offer_exit", "phone.settings.offer_exit"},
      {"kill", "phone.settings.kill"},
      {"offer_files", "vpn.offer_files"},
      {"offer_sessions", "vpn.offer_sessions"},
      {"lang", "phone.settings.language"},
      {"info", "phone.diagnostics"},
      {"diag_record", "phone.settings.diag_record"},
      {"my_ip", "phone.settings.my_ip"},
  };

  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& r = rows[i];
    const bool sel = r == setCur;
    auto put = [&](const std::string& text, bool warn = false) {
      if (sel) {
        f.Styled(text, st.Sel);
      } else if (warn) {
        f.Styled(text, st.Warn);
      } else {
        f.Line(text);
      }
    };
    if (auto h = headings.find(r); h != headings.end()) {
      if (i > 0) f.Rule();
      f.Styled(t(h->second), st.Dim);
      continue;
    }
    if (isAccount(r)) {
      const std::string email = emailOf(r);
      const bool inUse = base::text::EqualFold(email, snap.model.email);
      const std::string head =
          tui::Pad(std::string(inUse ? "✓ " : "  ") + fit(email, emailCells), col);
      const std::string name = nameIn(email);
      if (sel) {
        f.Styled(head + name, st.Sel);
      } else {
        f.Segs({{head, st.Text}, {name, st.Dim}});
      }
      continue;
    }
    if (isOrgRow(r)) {
      drawOrgSetRow(f, r, sel);
      continue;
    }
    if (out) {
      if (auto l = outLabels.find(r); l != outLabels.end()) {
        f.Styled(t(l->second), st.Dim);
        continue;
      }
    }
    if (r == "login") {
      put(out ? "＋ " + t("vpn.login") + "…" : "＋ " + t("phone.account.login"));
    } else if (r == "password") {
      put("    " + t("phone.password.title") + "…");
    } else if (r == "engine") {
      put(labelled("vpn.engine", sw(!snap.engine_off)));
    } else if (r == "name") {
      put(labelled("phone.settings.name", me.name + "  ▸"));
    } else if (r == "offer_exit") {
      put(labelled("phone.settings.offer_exit", sw(snap.offers_exit)));
    } else if (r == "kill") {
      put(labelled("phone.settings.kill", sw(snap.kill_switch)));
    } else if (r == "offer_files") {
      put(labelled("vpn.offer_files", sw(snap.offers_files.value_or(false))));
    } else if (r == "offer_sessions") {
      put(labelled("vpn.offer_sessions", sw(snap.offers_sessions.value_or(false))));
    } else if (r == "lang") {
      put(labelled("phone.settings.language", "[" + i18n::Name(lang) + "]"));
    } else if (r == "info") {
      put(labelled("phone.diagnostics", orDash(me.version) + "  ▸"));
    } else if (r == "update") {
      std::string v = "↑ " + doors::UpdateLine(lang, *snap.model.update);
      if (doors::UpdatePressable(snap.model.update)) v += "  ▸";
      put(labelled("vpn.update", v), true);
    } else if (r == "diag_record") {
      put(labelled("phone.settings.diag_record", sw(snap.diag_record.value_or(false))));
    } else if (r == "my_ip") {
      std::string v = measuring       ? t("phone.settings.measuring")
                      : !myIP.empty() ? myIP
                                      : "[" + t("phone.settings.measure") + "]";
      put(labelled("phone.settings.my_ip", v));
    }
  }

  // The description area keeps the height of the longest description on the screen.
  auto descOf = [&](const std::string& r) -> std::string {
    if (out) return r == "login" ? t("vpn.d_login_first") : "";
    if (isAccount(r)) {
      return base::text::EqualFold(emailOf(r), snap.model.email) ? "" : t("vpn.d_account");
    }
    auto it = descKeys.find(r);
    return it == descKeys.end() ? "" : t(it->second);
  };
  f.Desc = descOf(setCur);
  for (const std::string& r : rows) {
    std::string d = descOf(r);
    if (!d.empty()) f.Descs.push_back(std::move(d));
  }
  f.Draw(s, st);
}

void App::settingsKey(const display::KeyEvent& ev) {
  const std::vector<std::string> rows = settleSettings();
  switch (ev.key) {
    case display::kKeyEnter:
      return settingsEnter();
    case display::kKeyEscape:
      scr = scrMain;
      return;
    case display::kKeyUp:
    case display::kKeyDown: {
      const int n = static_cast<int>(rows.size());
      const int c = static_cast<int>(std::find(rows.begin(), rows.end(), setCur) - rows.begin());
      if (c >= n) return;
      const int step = ev.key == display::kKeyUp ? n - 1 : 1;
      for (int i = 1, j = c; i < n; ++i) {
        j = (j + step) % n;
        if (settable(rows[j])) {
          setCur = rows[j];
          return;
        }
      }
      return;
    }
    case display::kKeyDelete: {
      if (!isAccount(setCur)) return;
      const std::string email = emailOf(setCur);
      if (base::text::EqualFold(email, snap.model.email)) return;
      auto m = std::make_shared<Modal>();
      m->q = tx("phone.account.forget_q", {{"email", email}});
      m->note = t("phone.account.forget_note");
      m->buttons = {t("phone.account.forget_ok"), t("vpn.cancel")};
      m->focus = 1;
      m->act = [this, email] {
        doCall([email](const base::Context& ctx, doors::Daemon& dm) {
          return dm.ForgetAccount(ctx, email);
        });
      };
      modal = std::move(m);
      return;
    }
    default:
      return;
  }
}

void App::settingsEnter() {
  settleSettings();
  const std::string r = setCur;
  if (isAccount(r)) {
    const std::string email = emailOf(r);
    if (base::text::EqualFold(email, snap.model.email)) return;
    auto m = std::make_shared<Modal>();
    m->q = tx("phone.account.switch_q", {{"email", email}});
    m->note = t("phone.account.switch_note");
    m->buttons = {t("phone.account.switch"), t("vpn.cancel")};
    m->focus = 1;
    m->act = [this, email] {
      doCall([email](const base::Context& ctx, doors::Daemon& dm) {
        return dm.UseAccount(ctx, email);
      });
    };
    modal = std::move(m);
    return;
  }
  if (isOrgRow(r)) return orgSetEnter(r);
  if (r == "login") return openLogin();
  if (r == "password") {
    pw = pwform::Form{};
    scr = scrPassword;
    return;
  }
  if (!settable(r)) return;
  if (r == "engine") return engineSwitch();
  if (r == "name") return askRename(self().name);
  if (r == "offer_exit") {
    return offerSwitch("exit", "vpn.offer_exit", !snap.offers_exit,
                       [](const base::Context& ctx, doors::Daemon& dm, bool on) {
                         return dm.SetOfferExit(ctx, on);
                       });
  }
  if (r == "offer_files") {
    return offerSwitch("files", "vpn.offer_files", !snap.offers_files.value_or(false),
                       [](const base::Context& ctx, doors::Daemon& dm, bool on) {
                         return dm.SetOfferFiles(ctx, on);
                       });
  }
  if (r == "offer_sessions") {
    return offerSwitch("sess", "vpn.offer_sessions", !snap.offers_sessions.value_or(false),
                       [](const base::Context& ctx, doors::Daemon& dm, bool on) {
                         return dm.SetOfferSessions(ctx, on);
                       });
  }
  if (r == "kill") {
    const bool on = !snap.kill_switch;
    return doCall(
        [on](const base::Context& ctx, doors::Daemon& dm) { return dm.SetKillSwitch(ctx, on); });
  }
  if (r == "diag_record") {
    const bool on = !snap.diag_record.value_or(false);
    return doCall(
        [on](const base::Context& ctx, doors::Daemon& dm) { return dm.SetDiagRecord(ctx, on); });
  }
  if (r == "lang") {
    const std::string code = snap.language == "ko" ? "en" : "ko";
    return doCall(
        [code](const base::Context& ctx, doors::Daemon& dm) { return dm.SetLanguage(ctx, code); });
  }
  if (r == "info") return showInfo();
  if (r == "my_ip") return measureIP();
  if (r == "update") return askUpdate();
}

void App::offerSwitch(const std::string& kind, const std::string& word, bool on,
                      std::function<base::Error(const base::Context&, doors::Daemon&, bool)> set) {
  auto call = [set = std::move(set), on](const base::Context& ctx, doors::Daemon& dm) {
    return set(ctx, dm, on);
  };
  std::vector<std::string> who;
  if (auto it = snap.offer_users.find(kind); it != snap.offer_users.end()) who = it->second;
  if (on || who.empty()) return doCall(call);
  std::string names;
  for (const std::string& n : who) names += (names.empty() ? "" : ", ") + n;
  auto m = std::make_shared<Modal>();
  m->q = tx("vpn.off_q", {{"what", t(word)}});
  m->note = tx("vpn.off_note", {{"who", names}});
  m->buttons = {t("vpn.ok"), t("vpn.cancel")};
  m->focus = 1;
  m->act = [this, call] { doCall(call); };
  modal = std::move(m);
}

void App::askUpdate() {
  if (!snap.model.update) return;
  const doors::UpdateQuestion q =
      doors::UpdateAsk(snap.language.empty() ? "en" : snap.language, snap);
  auto m = std::make_shared<Modal>();
  m->q = q.question;
  m->lines = q.notes;
  m->buttons = {t("update.ok"), t("vpn.cancel")};
  m->focus = 1;
  m->act = [this] {
    doCall([](const base::Context& ctx, doors::Daemon& dm) -> base::Error {
      auto got = dm.StartUpdate(ctx, "");
      return got ? base::Error{} : got.error();
    });
  };
  modal = std::move(m);
}

void App::showInfo() {
  const screen::Device me = self();
  auto m = std::make_shared<Modal>();
  m->q = t("phone.diagnostics");
  // Fixed words, not looked up: they read the same in every language.
  m->lines = {"build  " + orDash(me.version), "type   " + orDash(me.device_type),
              "device " + orDash(me.device_id), "proxy  " + orDash(snap.proxy_address)};
  m->buttons = {t("phone.close")};
  m->focus = 0;
  modal = std::move(m);
}

void App::measureIP() {
  if (measuring) return;
  measuring = true;
  // As with doCall, the task holds values only and the App is touched on the UI task alone.
  App* ui = this;
  async([daemon = dShared, clock = clock, post = post, ui] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), measureTimeout, *clock);
    base::Result<ipc::AddressReport> got = daemon->WhereWeGo(ctx);
    cancel();
    base::Error err = got ? base::Error{} : got.error();
    ipc::AddressReport r = got ? *got : ipc::AddressReport{};
    post([ui, err, r] {
      ui->measuring = false;
      ui->myIP = ui->ipLine(err, r);
    });
  });
}

std::string App::ipLine(const base::Error& err, const ipc::AddressReport& r) const {
  const std::string failed = t("phone.settings.ip_failed");
  if (err) return failed;
  const std::string direct =
      r.direct.empty() ? failed : tx("phone.settings.ip_direct", {{"ip", r.direct}});
  if (!r.exit_on || r.exit_device.empty()) return direct;
  return tx("phone.settings.ip_exit",
            {{"device", r.exit_device}, {"ip", r.exit.empty() ? failed : r.exit}}) +
         " · " + direct;
}

}  // namespace vantrel::vpntui
