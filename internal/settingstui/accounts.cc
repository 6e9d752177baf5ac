// The accounts page (the account in use with its organisation rows and password row, the other
// accounts saved here, and a row to log in), the sign-in page with its Google flow, and the
// password page.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/settingstui/app.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {

namespace {

constexpr std::string_view kPrefix = "vantrel config › ";

// Drops the last code point of s.
void dropLast(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

// Drops the first code point of s.
void dropFirst(std::string& s) {
  const base::text::DecodedRune r = base::text::DecodeRune(s);
  s.erase(0, std::max<size_t>(r.size, 1));
}

bool typed(const display::KeyEvent& ev) {
  return ev.key == display::kKeyRune &&
         (ev.mods == display::kModNone || ev.mods == display::kModShift);
}

}  // namespace

// --- accounts page ---------------------------------------------------------------------------

std::vector<std::string> App::accountRows() const {
  std::vector<std::string> mails;
  if (!snap.model.email.empty()) mails.push_back(snap.model.email);
  for (const screen::Account& a : snap.model.accounts) mails.push_back(a.email);
  std::stable_sort(mails.begin(), mails.end(), [](const std::string& a, const std::string& b) {
    return base::text::ToLower(a) < base::text::ToLower(b);
  });
  std::vector<std::string> rows;
  bool placed = false;
  for (const std::string& m : mails) {
    rows.push_back(m);
    if (!placed && isCurrent(m)) {
      placed = true;
      for (std::string& r : orgRows()) rows.push_back(std::move(r));
      if (!signedOut()) rows.push_back("password");
    }
  }
  rows.push_back("login");
  return rows;
}

bool App::selectableAccountRow(const std::string& row) { return !row.starts_with("pend:"); }

bool App::isCurrent(const std::string& email) const {
  return base::text::EqualFold(email, snap.model.email);
}

std::string App::nameIn(const std::string& email) const {
  if (isCurrent(email)) {
    for (const screen::Device& dv : snap.model.devices) {
      if (dv.self) return dv.name;
    }
    return "";
  }
  for (const screen::Account& a : snap.model.accounts) {
    if (base::text::EqualFold(a.email, email)) return a.device_name;
  }
  return "";
}

bool App::canForget(const std::string& key) const {
  return key.find('@') != std::string::npos && !isCurrent(key);
}

void App::drawAccounts(tui::Frame& f, Page& p) {
  f.Title = std::string(kPrefix) + t("vpn.accounts");
  const std::vector<std::string> rows = accountRows();
  p.cur = settle(rows, p.cur, selectableAccountRow);
  for (const std::string& key : rows) {
    const bool sel = key == p.cur;
    if (drawOrgRow(f, key, sel)) continue;
    if (key == "password") {
      row(f, "      " + t("phone.password.title") + "…", sel, false);
    } else if (key == "login") {
      f.Rule();
      row(f, "  " + (signedOut() ? t("vpn.login") + "…" : t("vpn.other_login")), sel, false);
    } else {
      const std::string mark = isCurrent(key) ? "✓ " : "  ";
      const std::string mail = tui::Width(key) > 32 ? tui::Cut(key, 31) + "…" : key;
      const std::string left = tui::Pad(mark + mail, colAccName);
      if (sel) {
        f.Styled(left + nameIn(key), st.Sel);
      } else {
        f.Segs({{left, st.Text}, {nameIn(key), st.Dim}});
      }
    }
  }
}

void App::accountsKey(const display::KeyEvent& ev, Page& p) {
  if (ev.key == display::kKeyUp || ev.key == display::kKeyDown) {
    p.cur = move(accountRows(), p.cur, ev.key == display::kKeyUp ? -1 : +1, selectableAccountRow);
    return;
  }
  if (ev.key == display::kKeyDelete || ev.key == display::KeyF(8)) {
    if (!canForget(p.cur)) return;
    auto m = std::make_unique<Modal>();
    m->q = tx("vpn.forget_q", {{"email", p.cur}});
    m->note = t("vpn.forget_note");
    m->buttons = {t("vpn.yes"), t("vpn.cancel")};
    m->focus = 1;
    m->act = [this, email = p.cur] {
      do_([d = d, email](const base::Context& ctx) { return d->ForgetAccount(ctx, email); },
          nullptr);
    };
    modal = std::move(m);
    return;
  }
  if (!isEnter(ev)) return;
  if (orgEnter(p.cur)) return;
  if (p.cur == "password") {
    pw = pwform::Form{};
    stack.push_back(Page{scrPassword, "", ""});
  } else if (p.cur == "login") {
    login = newLoginForm();
    stack.push_back(Page{scrLogin, "", ""});
  } else if (!p.cur.empty() && selectableAccountRow(p.cur) && !isCurrent(p.cur)) {
    auto m = std::make_unique<Modal>();
    m->q = tx("vpn.sw_q", {{"email", p.cur}});
    m->note = t("vpn.sw_note");
    m->buttons = {t("vpn.ok"), t("vpn.cancel")};
    m->focus = 1;
    m->act = [this, email = p.cur] {
      do_([d = d, email](const base::Context& ctx) { return d->UseAccount(ctx, email); },
          nullptr);
    };
    modal = std::move(m);
  }
}

// --- sign-in page ----------------------------------------------------------------------------

loginForm App::newLoginForm() const {
  loginForm l;
  l.google = true;
  if (signedOut() && !snap.model.registered) {
    l.naming = true;
    l.name = snap.model.suggested_name;
  }
  return l;
}

void App::drawLogin(tui::Frame& f) {
  f.Title = std::string(kPrefix) + t("vpn.login");
  const loginForm& l = login;
  const int n = l.fields();
  const std::string labels[3] = {t("vpn.email"), t("vpn.password"), t("phone.settings.name")};
  for (int j = 0; j < n; ++j) {
    std::string value;
    if (j == 0) {
      value = l.email;
    } else if (j == 1) {
      for (size_t i = 0; i < base::text::RuneCount(l.password); ++i) value += "•";
    } else {
      value = l.name;
    }
    display::Style style = st.Field;
    if (j == l.at) {
      value += "▏";
      style = st.Sel;
    }
    while (tui::Width(value) > loginFieldWidth - 1) dropFirst(value);
    if (j > 0) f.Line("");
    f.Segs(
        {{tui::Pad(labels[j], 12), st.Text}, {" " + tui::Pad(value, loginFieldWidth - 1), style}});
  }
  f.Line("");
  if (l.busy) {
    f.Styled(t("vpn.logging_in"), st.Dim);
  } else if (!l.err.empty()) {
    f.Styled(l.err, st.Warn);
  } else if (!l.link.empty()) {
    f.Styled(t("vpn.google_wait"), st.Dim);
  } else {
    f.Line("");
  }
  f.Rule();
  display::Style on = st.Sel;
  on.attrs |= ansi::kBold;
  const std::string b1 = "[ " + t("vpn.login") + " ]";
  const std::string b2 = "[ " + t("vpn.cancel") + " ]";
  const int gap = std::max(0, (43 - tui::Width(b1) - tui::Width(b2)) / 2);
  f.Segs({{std::string(static_cast<size_t>(gap), ' '), st.Text},
          {b1, l.at == n ? on : st.Text},
          {"   ", st.Text},
          {b2, l.at == n + 1 ? on : st.Text}});
  if (l.google) {
    const std::string g = "[ " + t("vpn.google") + " ]";
    const int lead = std::max(0, (46 - tui::Width(g)) / 2);
    f.Line("");
    f.Segs({{std::string(static_cast<size_t>(lead), ' '), st.Text},
            {g, l.at == n + 2 ? on : st.Text}});
    if (!l.link.empty()) {
      f.Line("");
      f.Styled(t("vpn.google_open"), st.Dim);
      f.Line(l.link);
    }
  }
  if (snap.model.web) {
    f.Line("");
    f.Styled(tui::Pad(t("vpn.signup"), 12) + " " + snap.model.web->signup, st.Dim);
    f.Styled(tui::Pad(t("vpn.reset"), 12) + " " + snap.model.web->reset, st.Dim);
  }
}

void App::loginKey(const display::KeyEvent& ev) {
  loginForm& l = login;
  if (l.busy) return;
  const int n = l.fields();
  const int stops = l.stops();
  std::string* field = nullptr;
  if (l.at == 0) field = &l.email;
  if (l.at == 1) field = &l.password;
  if (l.at == 2 && l.naming) field = &l.name;
  switch (ev.key) {
    case display::kKeyBackspace:
    case display::kKeyBackspace2:
      if (field != nullptr) dropLast(*field);
      return;
    case display::kKeyTab:
    case display::kKeyDown:
      l.at = (l.at + 1) % stops;
      return;
    case display::kKeyBacktab:
    case display::kKeyUp:
      l.at = (l.at + stops - 1) % stops;
      return;
    case display::kKeyLeft:
    case display::kKeyRight:
      if (l.at == n || l.at == n + 1) l.at = 2 * n + 1 - l.at;
      return;
    case display::kKeyEscape:
      leaveLogin();
      return;
    case display::kKeyEnter:
      if (l.at < n - 1) {
        ++l.at;
      } else if (l.at == n - 1 || l.at == n) {
        submitLogin();
      } else if (l.at == n + 1) {
        leaveLogin();
      } else if (l.at == n + 2 && l.google) {
        startGoogle();
      }
      return;
    default:
      if (typed(ev) && field != nullptr) base::text::AppendRune(*field, ev.rune);
      return;
  }
}

void App::submitLogin() {
  const std::string email(base::text::TrimSpace(login.email));
  const std::string name(base::text::TrimSpace(login.name));
  const std::string password = login.password;
  const bool out = signedOut();
  login.busy = true;
  login.err.clear();
  async([this, post = post, d = d, email, password, name, out] {
    auto [ctx, release] = base::WithTimeout(base::Background(), actionTimeout);
    base::Error err = doors::LogIn(ctx, *d, out, email, password, name);
    release();
    post([this, err] {
      login.busy = false;
      if (!err) {
        closeLogin();
      } else if (base::Is(err, ipc::ErrBadCredentials)) {
        login.err = t("vpn.login_fail");
        login.password.clear();
        login.at = 1;
      } else if (base::Is(err, ipc::ErrNameTaken)) {
        login.err = t("phone.login.name_taken");
        if (login.naming) login.at = 2;
      } else if (base::Is(err, ipc::ErrCurrentAccount)) {
        login.err = t("vpn.login_current");
      } else {
        login.err = tx("vpn.failed", {{"detail", err.Message()}});
      }
      auto [rctx, rrelease] = base::WithTimeout(base::Background(), actionTimeout);
      Refresh(rctx);
      rrelease();
    });
  });
}

void App::startGoogle() {
  const std::string name = login.naming ? std::string(base::text::TrimSpace(login.name)) : "";
  login.busy = true;
  login.err.clear();
  login.flow = 0;
  async([this, post = post, d = d, name] {
    auto [ctx, release] = base::WithTimeout(base::Background(), actionTimeout);
    base::Result<ipc::GoogleStart> got = d->LoginGoogle(ctx, name);
    release();
    post([this, got = std::move(got)] {
      login.busy = false;
      if (got && got->url.empty()) {
        useGoogle(got->email);
        return;
      }
      if (got) {
        login.link = got->url;
        login.flow = got->flow;
        return;
      }
      const base::Error& err = got.error();
      if (base::Is(err, ipc::ErrNameTaken)) {
        login.err = t("phone.login.name_taken");
      } else if (base::Is(err, ipc::ErrGoogleOff)) {
        login.err = t("vpn.google_off");
      } else {
        login.err = tx("vpn.failed", {{"detail", err.Message()}});
      }
      login.link.clear();
    });
  });
}

void App::googleDone() {
  if (login.link.empty() || signedOut() || stack.back().kind != scrLogin) return;
  if (login.flow == 0) {
    closeLogin();
    return;
  }
  const std::optional<screen::GoogleEnd>& g = snap.model.google;
  if (!g || g->flow != login.flow) return;
  login.link.clear();
  login.flow = 0;
  if (g->result == "ok") {
    useGoogle(g->email);
  } else if (g->result == "current") {
    login.err = t("vpn.login_current");
  } else if (g->result == "name_taken") {
    login.err = t("phone.login.name_taken");
  } else {
    login.err = t("vpn.google_failed");
  }
}

void App::useGoogle(const std::string& email) {
  closeLogin();
  if (email.empty()) return;
  do_([d = d, email](const base::Context& ctx) { return d->UseAccount(ctx, email); }, nullptr);
}

void App::closeLogin() {
  login = loginForm{};
  stack.resize(1);
}

void App::leaveLogin() {
  // The typed password does not wait in memory for the next opening, which starts from a fresh
  // form anyway.
  login = loginForm{};
  stack.pop_back();
}

// --- password page ---------------------------------------------------------------------------

void App::drawPassword(tui::Frame& f) {
  pw.Body(f, st, [this](std::string_view k) { return t(k); });
}

void App::passwordKey(const display::KeyEvent& ev) {
  switch (pw.Key(ev, [this](std::string_view k) { return t(k); })) {
    case pwform::Submit:
      submitPassword();
      break;
    case pwform::Cancel:
      pw = pwform::Form{};
      stack.pop_back();
      break;
    case pwform::None:
      break;
  }
}

void App::submitPassword() {
  const std::string current = pw.Current;
  const std::string password = pw.New;
  const bool end_all = pw.EndAll;
  pw.Busy = true;
  pw.Err.clear();
  async([this, post = post, d = d, current, password, end_all] {
    auto [ctx, release] = base::WithTimeout(base::Background(), actionTimeout);
    base::Error err = d->ChangePassword(ctx, current, password, end_all);
    release();
    post([this, err, end_all] {
      if (err) {
        pw.Refused(err, [this](std::string_view k) { return t(k); });
        return;
      }
      const std::string done = t(end_all ? "phone.password.done_ended" : "phone.password.done");
      pw = pwform::Form{};
      if (stack.back().kind == scrPassword) stack.pop_back();
      auto m = std::make_unique<Modal>();
      m->q = t("phone.password.title");
      m->note = done;
      m->buttons = {t("vpn.ok")};
      m->focus = 0;
      modal = std::move(m);
    });
  });
}

}  // namespace vantrel::settingstui
