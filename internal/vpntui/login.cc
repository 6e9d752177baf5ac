// The login screen: signs this machine in, or adds a further account beside the one in use, by
// e-mail and password or through Google in a browser. The screen talks only to the daemon: the
// password sign-in is one call, and a Google sign-in is started by the daemon, which answers with
// the address to open; its outcome arrives in a later snapshot. The password shows only as
// bullets, goes nowhere but to the daemon, and leaves the form whenever the screen closes.
#include <string>

#include "base/text.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/tui/text.h"
#include "internal/vpntui/app.h"

namespace vantrel::vpntui {

namespace {

constexpr int loginMin = 40;    // the narrowest box
constexpr int loginLabel = 12;  // the label column of a field row
constexpr int loginValue = 33;  // the value of a field row, after one blank
constexpr int loginRow = loginLabel + 1 + loginValue;  // a field row; the buttons centre in it
constexpr std::string_view kCaret = "▏";

bool isBackspace(const display::KeyEvent& ev) {
  return ev.key == display::kKeyBackspace || ev.key == display::kKeyBackspace2;
}

std::string trimmed(const std::string& s) { return std::string(base::text::TrimSpace(s)); }

// The field value as shown: the password as one bullet per code point, the focused value with
// the caret, and its first characters dropped while it is wider than the column.
std::string shown(const std::string& value, bool secret, bool focused) {
  std::string v;
  if (secret) {
    for (std::string_view rest = value; !rest.empty();) {
      const size_t n = base::text::DecodeRune(rest).size;
      rest.remove_prefix(n == 0 ? 1 : n);
      v += "•";
    }
  } else {
    v = value;
  }
  if (focused) v += kCaret;
  while (tui::Width(v) > loginValue && !v.empty()) {
    const size_t n = base::text::DecodeRune(v).size;
    v.erase(0, n == 0 ? 1 : n);
  }
  return v;
}

std::string blanks(int n) { return std::string(static_cast<size_t>(n < 1 ? 0 : n), ' '); }

}  // namespace

std::string* loginForm::loginField() {
  switch (at < fields() ? at : -1) {
    case 0:
      return &email;
    case 1:
      return &password;
    case 2:
      return &name;
    default:
      return nullptr;
  }
}

loginForm App::newLoginForm() const {
  loginForm f;
  if (signedOut() && !snap.model.registered) {
    f.naming = true;
    f.name = snap.model.suggested_name;
  }
  f.google = true;
  return f;
}

void App::openLogin() {
  login = newLoginForm();
  login.from = scr;
  scr = scrLogin;
}

void App::closeLogin() {
  scr = scrMain;
  login = loginForm{};
}

void App::drawLogin(display::Screen& s) {
  drawMain(s);
  mute(s);
  tui::Frame f;
  f.Title = t("vpn.login");
  f.Over = true;
  f.Min = loginMin;
  f.Area = boxArea();

  display::Style focusedButton = st.Sel;
  focusedButton.attrs |= ansi::kBold;
  const std::string labels[3] = {t("vpn.email"), t("vpn.password"), t("phone.settings.name")};
  const std::string* values[3] = {&login.email, &login.password, &login.name};
  for (int i = 0; i < login.fields(); ++i) {
    if (i > 0) f.Line("");
    const bool on = login.at == i;
    f.Segs({{tui::Pad(labels[i], loginLabel), st.Text},
            {" ", st.Text},
            {tui::Pad(shown(*values[i], i == 1, on), loginValue), on ? st.Sel : st.Field}});
  }

  f.Line("");
  if (login.busy) {
    f.Styled(t("vpn.logging_in"), st.Dim);
  } else if (!login.err.empty()) {
    f.Styled(login.err, st.Warn);
  } else if (!login.link.empty()) {
    f.Styled(t("vpn.google_wait"), st.Dim);
  } else {
    f.Line("");
  }

  f.Rule();
  auto button = [&](std::string_view key, int stop) {
    return tui::Seg{"[ " + t(key) + " ]", login.at == stop ? focusedButton : st.Text};
  };
  const int fields = login.fields();
  tui::Seg ok = button("vpn.login", fields);
  tui::Seg cancel = button("vpn.cancel", fields + 1);
  const int pair = tui::Width(ok.Text) + tui::Width(cancel.Text);
  f.Segs({{blanks((loginRow - 3 - pair) / 2), st.Text}, ok, {"   ", st.Text}, cancel});

  if (login.google) {
    f.Line("");
    tui::Seg g = button("vpn.google", fields + 2);
    f.Segs({{blanks((loginRow - tui::Width(g.Text)) / 2), st.Text}, g});
  }
  if (!login.link.empty()) {
    f.Line("");
    f.Styled(t("vpn.google_open"), st.Dim);
    f.Line(login.link);
  }
  if (snap.model.web) {
    f.Line("");
    f.Styled(tui::Pad(t("vpn.signup"), loginLabel) + " " + snap.model.web->signup, st.Dim);
    f.Styled(tui::Pad(t("vpn.reset"), loginLabel) + " " + snap.model.web->reset, st.Dim);
  }
  f.Draw(s, st);
}

void App::loginKey(const display::KeyEvent& ev) {
  // One call at a time: while it runs, no key acts, Escape included.
  if (login.busy) return;
  const int fields = login.fields();
  const int stops = fields + (login.google ? 3 : 2);
  std::string* field = login.loginField();
  if (isBackspace(ev)) {
    if (field != nullptr && !field->empty()) {
      field->resize(field->size() - base::text::DecodeLastRune(*field).size);
    }
    return;
  }
  switch (ev.key) {
    case display::kKeyRune:
      if (field != nullptr) base::text::AppendRune(*field, ev.rune);
      return;
    case display::kKeyTab:
    case display::kKeyDown:
      login.at = (login.at + 1) % stops;
      return;
    case display::kKeyBacktab:
    case display::kKeyUp:
      login.at = (login.at + stops - 1) % stops;
      return;
    case display::kKeyLeft:
    case display::kKeyRight:
      if (login.at == fields) {
        login.at = fields + 1;
      } else if (login.at == fields + 1) {
        login.at = fields;
      }
      return;
    case display::kKeyEnter:
      if (login.at < fields - 1) {
        ++login.at;
      } else if (login.at == fields - 1 || login.at == fields) {
        submitLogin();
      } else if (login.at == fields + 1) {
        scr = login.from;
        login = loginForm{};
      } else {
        startGoogle();
      }
      return;
    case display::kKeyEscape:
      // The typed password does not wait in memory for the next opening.
      scr = login.from;
      login = loginForm{};
      return;
    default:
      return;
  }
}

void App::submitLogin() {
  const std::string email = trimmed(login.email);
  const std::string name = trimmed(login.name);
  const std::string password = login.password;
  const bool out = signedOut();
  login.busy = true;
  login.err.clear();
  // The task holds copies; the form is touched again only on the UI task.
  App* ui = this;
  async([daemon = dShared, clock = clock, post = post, ui, email, password, name, out] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    base::Error err = doors::LogIn(ctx, *daemon, out, email, password, name);
    cancel();
    post([ui, err] {
      loginForm& f = ui->login;
      f.busy = false;
      if (!err) {
        ui->closeLogin();
      } else if (base::Is(err, ipc::ErrBadCredentials)) {
        f.err = ui->t("vpn.login_fail");
        f.password.clear();
        f.at = 1;
      } else if (base::Is(err, ipc::ErrNameTaken)) {
        f.err = ui->t("phone.login.name_taken");
        if (f.naming) f.at = 2;
      } else if (base::Is(err, ipc::ErrCurrentAccount)) {
        f.err = ui->t("vpn.login_current");
      } else {
        f.err = ui->tx("vpn.failed", {{"detail", err.Message()}});
      }
      auto [rctx, rcancel] = base::WithTimeout(base::Background(), actionTimeout, *ui->clock);
      ui->Refresh(rctx);
      rcancel();
    });
  });
}

void App::startGoogle() {
  const std::string name = trimmed(login.name);
  login.busy = true;
  login.err.clear();
  login.flow = 0;
  App* ui = this;
  async([daemon = dShared, clock = clock, post = post, ui, name] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    base::Result<ipc::GoogleStart> got = daemon->LoginGoogle(ctx, name);
    cancel();
    base::Error err = got ? base::Error{} : got.error();
    ipc::GoogleStart g = got ? *got : ipc::GoogleStart{};
    post([ui, err, g] {
      loginForm& f = ui->login;
      f.busy = false;
      if (!err) {
        if (g.url.empty()) return ui->useGoogle(g.email);
        f.link = g.url;
        f.flow = g.flow;
        return;
      }
      f.link.clear();
      if (base::Is(err, ipc::ErrNameTaken)) {
        f.err = ui->t("phone.login.name_taken");
      } else if (base::Is(err, ipc::ErrGoogleOff)) {
        f.err = ui->t("vpn.google_off");
      } else {
        f.err = ui->tx("vpn.failed", {{"detail", err.Message()}});
      }
    });
  });
}

void App::googleDone() {
  // While the daemon is still signed out, the sign-in is not done.
  if (login.link.empty() || signedOut() || scr != scrLogin) return;
  if (login.flow == 0) return closeLogin();
  const std::optional<screen::GoogleEnd>& g = snap.model.google;
  if (!g || g->flow != login.flow) return;
  login.link.clear();
  login.flow = 0;
  if (g->result == "ok") return useGoogle(g->email);
  if (g->result == "current") {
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
  doCall([email](const base::Context& ctx, doors::Daemon& dm) { return dm.UseAccount(ctx, email); });
}

}  // namespace vantrel::vpntui
