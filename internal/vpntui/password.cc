// The password screen: the shared change-password form in a box over the dimmed main screen. The
// change goes to the daemon as typed; a refusal becomes the form's error line, a success clears
// the form and says so over the settings screen. The typed passwords are shown only as bullets,
// never put in the strip, and the form is cleared on every way out.
#include "internal/vpntui/app.h"

namespace vantrel::vpntui {

namespace {

constexpr int passwordMin = 40;  // the narrowest box

}  // namespace

void App::drawPassword(display::Screen& s) {
  drawMain(s);
  mute(s);
  tui::Frame f;
  f.Title = t("phone.password.title");
  f.Over = true;
  f.Min = passwordMin;
  f.Area = boxArea();
  pw.Body(f, st, [this](std::string_view k) { return t(k); });
  f.Draw(s, st);
}

void App::passwordKey(const display::KeyEvent& ev) {
  switch (pw.Key(ev, [this](std::string_view k) { return t(k); })) {
    case pwform::Submit:
      return submitPassword();
    case pwform::Cancel:
      pw = pwform::Form{};
      scr = scrSettings;
      return;
    case pwform::None:
      return;
  }
}

void App::submitPassword() {
  std::string current = pw.Current;
  std::string next = pw.New;
  const bool endAll = pw.EndAll;
  pw.Busy = true;
  pw.Err.clear();
  // The task holds copies of the values; the form is touched again only on the UI task.
  App* ui = this;
  async([daemon = dShared, clock = clock, post = post, ui, current = std::move(current),
         next = std::move(next), endAll] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    base::Error err = daemon->ChangePassword(ctx, current, next, endAll);
    cancel();
    post([ui, err, endAll] {
      auto tr = [ui](std::string_view k) { return ui->t(k); };
      if (err) {
        ui->pw.Refused(err, tr);
        return;
      }
      ui->pw = pwform::Form{};
      if (ui->scr == scrPassword) ui->scr = scrSettings;
      auto m = std::make_shared<Modal>();
      m->q = ui->t("phone.password.title");
      m->note = ui->t(endAll ? "phone.password.done_ended" : "phone.password.done");
      m->buttons = {ui->t("vpn.ok")};
      m->focus = 0;
      ui->modal = std::move(m);
    });
  });
}

}  // namespace vantrel::vpntui
