// The settings page: this device's name, the engine, language and kill switch, the offers this
// device makes to the account's other devices, the session user and the version. Switching the
// engine off, and switching off an offer somebody uses now, ask first.
#include <string>
#include <vector>

#include "internal/settingstui/app.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {

namespace {

constexpr int kLabelWidth = 20;

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The label and description keys of the rows that have them.
struct RowTexts {
  std::string_view key, label, desc;
};
constexpr RowTexts kRowTexts[] = {
    {"engine", "vpn.engine", "vpn.d_engine"},
    {"lang", "vpn.lang", "vpn.d_lang"},
    {"kill", "vpn.kill", "vpn.d_kill"},
    {"offer_exit", "vpn.offer_exit", "vpn.d_offer_exit"},
    {"offer_files", "vpn.offer_files", "vpn.d_offer_files"},
    {"offer_sessions", "vpn.offer_sessions", "vpn.d_offer_sessions"},
    {"local_user", "vpn.local_user", ""},
    {"version", "vpn.version", ""},
};

const RowTexts* rowTexts(std::string_view key) {
  for (const RowTexts& r : kRowTexts) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> App::settingsRows() const {
  std::vector<std::string> rows = {"h:self", "engine", "lang", "kill", "h:offer", "offer_exit"};
  if (snap.offers_files) rows.push_back("offer_files");
  if (snap.offers_sessions) rows.push_back("offer_sessions");
  if (snap.local_user) rows.push_back("local_user");
  rows.insert(rows.end(), {"h:info", "version"});
  return rows;
}

bool App::settableSettings(const std::string& key) const {
  if (signedOut()) return false;
  return key == "engine" || key == "lang" || key == "kill" || key == "offer_exit" ||
         key == "offer_files" || key == "offer_sessions" || key == "local_user";
}

std::string App::localUserNote() const {
  if (snap.local_user && snap.local_user->empty()) return t("vpn.d_local_user_none");
  return t("vpn.d_local_user");
}

void App::drawSettings(tui::Frame& f, Page& p) {
  std::string title = t("tray.settings");
  if (title.ends_with("…")) title.resize(title.size() - std::string_view("…").size());
  f.Title = "vantrel config › " + title;
  const std::vector<std::string> rows = settingsRows();
  p.cur = settle(rows, p.cur, [this](const std::string& k) { return settableSettings(k); });
  const bool out = signedOut();

  screen::Device self;
  for (const screen::Device& dv : snap.model.devices) {
    if (dv.self) self = dv;
  }
  auto sw = [this](bool on) { return "[" + t(on ? "vpn.on" : "vpn.off") + "]"; };
  auto orDash = [](const std::string& s) { return s.empty() ? std::string("—") : s; };
  auto desc = [this](const std::string& key) -> std::string {
    if (key == "local_user") return localUserNote();
    const RowTexts* r = rowTexts(key);
    return r == nullptr || r->desc.empty() ? "" : t(r->desc);
  };

  f.Desc.clear();
  f.Descs.clear();
  f.Wrap = true;
  for (const std::string& key : rows) {
    const bool sel = key == p.cur;
    if (const std::string d = desc(key); !d.empty()) {
      f.Descs.push_back(d);
      if (sel) f.Desc = d;
    }
    if (key == "h:self") {
      f.Styled(orDash(self.name), st.Title);
      continue;
    }
    if (key == "h:offer" || key == "h:info") {
      f.Rule();
      f.Styled(t(key == "h:offer" ? "vpn.sec_offer" : "vpn.sec_info"), st.Dim);
      continue;
    }
    const std::string label = t(rowTexts(key)->label);
    if (out && key != "version") {
      f.Styled(label, st.Dim);
      continue;
    }
    const std::string padded = tui::Pad(label, kLabelWidth);
    if (key == "engine") {
      row(f, padded + sw(!snap.engine_off), sel, false);
    } else if (key == "lang") {
      row(f, padded + "[" + i18n::Name(lang()) + "]", sel, false);
    } else if (key == "kill") {
      row(f, padded + sw(snap.kill_switch), sel, false);
    } else if (key == "offer_exit") {
      row(f, padded + sw(snap.offers_exit), sel, false);
    } else if (key == "offer_files") {
      row(f, padded + sw(snap.offers_files.value_or(false)), sel, false);
    } else if (key == "offer_sessions") {
      row(f, padded + sw(snap.offers_sessions.value_or(false)), sel, false);
    } else if (key == "local_user") {
      row(f, tui::Pad("  " + label, kLabelWidth) + orDash(snap.local_user.value_or("")), sel, true);
    } else if (key == "version") {
      row(f, padded + orDash(self.version), sel, true);
    }
  }
  if (out) {
    // Nothing can change before signing in; the description says so.
    p.cur = "h:self";
    f.Desc = t("vpn.d_login_first");
    f.Descs = {f.Desc};
  }
}

void App::settingsKey(const display::KeyEvent& ev, Page& p) {
  auto ok = [this](const std::string& k) { return settableSettings(k); };
  if (ev.key == display::kKeyUp) {
    p.cur = move(settingsRows(), p.cur, -1, ok);
    return;
  }
  if (ev.key == display::kKeyDown) {
    p.cur = move(settingsRows(), p.cur, +1, ok);
    return;
  }
  if (signedOut() || !isEnter(ev)) return;
  // Every value is worked out now, from the snapshot the person sees, and travels with the call.
  if (p.cur == "kill") {
    do_([d = d, on = !snap.kill_switch](const base::Context& ctx) {
      return d->SetKillSwitch(ctx, on);
    }, nullptr);
  } else if (p.cur == "lang") {
    const std::string code = lang() == "ko" ? "en" : "ko";
    do_([d = d, code](const base::Context& ctx) { return d->SetLanguage(ctx, code); }, nullptr);
  } else if (p.cur == "engine") {
    auto start = [d = d](bool on) {
      return [d, on](const base::Context& ctx) { return d->SetEngineOn(ctx, on); };
    };
    if (snap.engine_off) {
      do_(start(true), nullptr);
      return;
    }
    auto m = std::make_unique<Modal>();
    m->q = t("vpn.eng_q");
    m->note = t("vpn.eng_note");
    m->buttons = {t("vpn.ok"), t("vpn.cancel")};
    m->focus = 1;
    m->act = [this, call = start(false)] { do_(call, nullptr); };
    modal = std::move(m);
  } else if (p.cur == "offer_exit") {
    const bool on = !snap.offers_exit;
    offerSwitch("exit", "vpn.offer_exit", on,
                [d = d, on](const base::Context& ctx) { return d->SetOfferExit(ctx, on); });
  } else if (p.cur == "offer_files") {
    const bool on = !snap.offers_files.value_or(false);
    offerSwitch("files", "vpn.offer_files", on,
                [d = d, on](const base::Context& ctx) { return d->SetOfferFiles(ctx, on); });
  } else if (p.cur == "offer_sessions") {
    const bool on = !snap.offers_sessions.value_or(false);
    offerSwitch("sess", "vpn.offer_sessions", on,
                [d = d, on](const base::Context& ctx) { return d->SetOfferSessions(ctx, on); });
  }
}

void App::offerSwitch(const std::string& kind, std::string_view label_key, bool on,
                      std::function<base::Error(const base::Context&)> change) {
  std::vector<std::string> users;
  if (auto it = snap.offer_users.find(kind); it != snap.offer_users.end()) users = it->second;
  if (on || users.empty()) {
    do_(std::move(change), nullptr);
    return;
  }
  // Switching it off would cut somebody off: ask first, with Cancel in focus.
  auto m = std::make_unique<Modal>();
  m->q = tx("vpn.off_q", {{"what", t(label_key)}});
  m->note = tx("vpn.off_note", {{"who", joinNames(users)}});
  m->buttons = {t("vpn.ok"), t("vpn.cancel")};
  m->focus = 1;
  m->act = [this, change = std::move(change)] { do_(change, nullptr); };
  modal = std::move(m);
}

}  // namespace vantrel::settingstui
