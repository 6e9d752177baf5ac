// The device detail screen: one device's status, addresses and recent attempts in a box over the
// dimmed main screen, the attempts in words or as the daemon's raw lines ("v" switches). The
// device is found by its exact name, so one that leaves the account or is renamed elsewhere
// closes the screen at the next draw.
#include "internal/settingstui/app.h"
#include "internal/vpntui/app.h"

namespace vantrel::vpntui {

namespace {

constexpr int detailMin = 40;  // the narrowest box

}  // namespace

std::vector<tui::Key> App::drawDetail(display::Screen& s) {
  const auto [dev, found] = device(detail);
  if (!found) {
    scr = scrMain;
    return drawMain(s);
  }
  drawMain(s);
  mute(s);
  const std::string lang = snap.language.empty() ? "en" : snap.language;

  // The box is as wide as the wider of the two forms, so "v" never makes it jump.
  tui::Frame scratch;
  scratch.Min = detailMin;
  settingstui::DetailBody(scratch, st, lang, now(), dev, !raw);

  tui::Frame f;
  f.Title = dev.name;
  f.Over = true;
  f.Wrap = true;
  f.Min = scratch.Inner();
  f.Area = boxArea();
  settingstui::DetailBody(f, st, lang, now(), dev, raw);
  f.Min = std::max(f.Min, f.Inner());
  const std::string toRaw = "v " + t("vpn.k_raw");
  const std::string toPlain = "v " + t("vpn.k_plain");
  f.Desc = raw ? toPlain : toRaw;
  f.Descs = {toRaw, toPlain};
  f.Draw(s, st);
  return {};
}

void App::detailKey(const display::KeyEvent& ev) {
  if (ev.key == display::kKeyEscape) {
    scr = scrMain;
  } else if (ev.key == display::kKeyRune && ev.rune == U'v') {
    raw = !raw;
  }
}

}  // namespace vantrel::vpntui
