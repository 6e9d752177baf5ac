#include "internal/updatewin/setup_window.h"

#include <unistd.h>

#include <cmath>

#include "base/text.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/updatesteps/updatesteps.h"

namespace vantrel::updatewin {

namespace {

struct phase {
  double from, toward;
  base::Duration tau;
};

using std::chrono::seconds;

phase phaseOf(std::string_view step, bool upgrade) {
  if (step == "start") return {0.85, 0.97, seconds(3)};
  if (step == "done") return {0.97, 1.0, seconds(1)};
  if (!upgrade) return {0.03, 0.85, seconds(25)};
  if (step == "close") return {0.15, 0.4, seconds(3)};
  if (step == "install") return {0.4, 0.85, seconds(10)};
  return {0.03, 0.15, seconds(3)};
}

// The code points of a UTF-8 text, as byte offsets of their starts.
std::vector<size_t> codePoints(std::string_view s) {
  std::vector<size_t> at;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
  }
  return at;
}

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

SetupWords SetupWordsFor(std::string_view lang, std::string_view title) {
  auto t = [lang](std::string_view key) { return i18n::Text(lang, key); };
  const i18n::Values title_value = {{"title", std::string(title)}};
  SetupWords w;
  w.Install = t("setup.install");
  w.Change = t("setup.change");
  w.PickFolder = t("setup.pick_folder");
  w.Done = t("setup.done");
  w.DoneNote = i18n::Expand(t("setup.done_note"), title_value);
  w.Open = i18n::Expand(t("setup.open"), title_value);
  w.Failed = t("setup.failed");
  w.Launch = t("setup.failed_launch");
  w.Close = t("update.window_close");
  w.Now = {{"", t("update.step_install_now")},
           {"close", t("update.step_close_now")},
           {"install", t("update.step_install_now")},
           {"start", t("setup.step_start_now")},
           {"done", t("setup.step_start_now")}};
  return w;
}

std::string SetupFailure(std::string_view lang, int code) {
  if (code == 2) return i18n::Text(lang, "setup.failed_64bit");
  if (code == 3) return i18n::Text(lang, "setup.failed_windows");
  return i18n::Expand(i18n::Text(lang, "setup.failed_code"), {{"code", std::to_string(code)}});
}

double SetupBar(std::string_view step, base::Duration elapsed, bool upgrade) {
  const phase p = phaseOf(step, upgrade);
  const double x = static_cast<double>(std::chrono::nanoseconds(elapsed).count()) /
                   static_cast<double>(std::chrono::nanoseconds(p.tau).count());
  return p.from + (p.toward - p.from) * 0.9 * (1 - std::exp(-x));
}

std::string WithTitleFolder(std::string_view path, std::string_view title) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (base::text::EqualFold(last, title)) return std::string(trimmed);
  std::string out(trimmed);
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(title);
}

std::string MiddleEllipsis(std::string text, const std::function<bool(std::string_view)>& fits) {
  while (!fits(text)) {
    std::vector<size_t> at = codePoints(text);
    if (at.size() <= 8) break;
    if (const size_t mark = text.find(kEllipsis); mark != std::string::npos) {
      text.erase(mark, kEllipsis.size());
      at = codePoints(text);
    }
    const size_t n = at.size(), m = n / 2;
    at.push_back(text.size());
    // The characters before m - 1, the mark, and the characters from m + 1 on.
    text = text.substr(0, at[m - 1]) + std::string(kEllipsis) + text.substr(at[m + 1]);
  }
  return text;
}

// --- The state ----------------------------------------------------------------------------------

setupState::setupState(SetupOptions o, base::Clock& clock)
    : o_(std::move(o)), clock_(clock), dir_(o_.Dir) {
  changed_ = clock_.Now();
}

bool setupState::readSteps() {
  base::Result<std::string> bytes = updatesteps::Read(o_.StepsPath);
  if (!bytes) return false;
  std::string last = updatesteps::Last(*bytes).step;
  if (last != step_) {
    step_ = std::move(last);
    changed_ = clock_.Now();
  }
  return true;
}

void setupState::beginInstall() {
  (void)::unlink(o_.StepsPath.c_str());
  scene_ = SetupWorking;
  step_.clear();
  changed_ = clock_.Now();
  bar_ = 0;
  hover_ = pressed_ = false;
}

void setupState::startInstaller() {
  base::Result<ExitSlot> slot =
      o_.Start ? o_.Start(dir_)
               : base::Result<ExitSlot>(base::Fail(base::NewError("no installer")));
  if (!slot) {
    scene_ = SetupFailed;
    detail_ = o_.Words.Launch + "\n" + slot.error().Message();
    return;
  }
  exit_ = std::move(*slot);
}

bool setupState::landed() {
  if (!o_.Landed) return false;
  readSteps();
  const auto [version, running] = o_.Landed();
  return (step_ == "start" || step_ == "done") && version == o_.Version && running;
}

bool setupState::tick() {
  if (scene_ != SetupWorking) return false;
  readSteps();
  std::optional<int> code = exit_ ? exit_->TryRecv() : std::nullopt;
  if (code && *code == 0) {
    scene_ = SetupDone;
  } else if (code && landed()) {
    if (step_ != "done" && o_.Tray) (void)o_.Tray();
    scene_ = SetupDone;
  } else if (code) {
    scene_ = SetupFailed;
    detail_ = o_.Failure ? o_.Failure(*code) : std::to_string(*code);
  } else {
    bar_ = std::max(bar_, SetupBar(step_, clock_.Since(changed_), upgrade()));
  }
  return true;
}

rect setupState::button(const canvas& c) const {
  switch (scene_) {
    case SetupReady:
      return {c.px(150), c.px(sBtnY), c.px(270), c.px(sBtnY + 36)};
    case SetupDone:
      return {c.px(135), c.px(sDoneBtnY), c.px(285), c.px(sDoneBtnY + 36)};
    case SetupFailed:
      return {c.px(162), c.px(sFailBtnY), c.px(258), c.px(sFailBtnY + 36)};
    case SetupWorking:
      break;
  }
  return {};
}

rect setupState::closeBox(const canvas& c) const {
  return {c.px(386), c.px(6), c.px(412), c.px(32)};
}

bool setupState::hot(const canvas& c, int x, int y) const {
  return (closable() && closeBox(c).has(x, y)) || button(c).has(x, y) ||
         (linkShown() && link_.has(x, y));
}

bool setupState::handAt(const canvas& c, int x, int y) const {
  return button(c).has(x, y) || (linkShown() && link_.has(x, y));
}

bool setupState::move(const canvas& c, int x, int y) {
  const bool on = button(c).has(x, y);
  if (on == hover_) return false;
  hover_ = on;
  return true;
}

bool setupState::press(const canvas& c, int x, int y) {
  if (!button(c).has(x, y)) return false;
  pressed_ = true;
  return true;
}

bool setupState::leave() {
  if (!hover_ && !pressed_) return false;
  hover_ = pressed_ = false;
  return true;
}

SetupAction setupState::release(const canvas& c, int x, int y, bool* repaint) {
  *repaint = pressed_;
  pressed_ = false;
  if (closable() && closeBox(c).has(x, y)) return SetupAction::Close;
  if (linkShown() && link_.has(x, y)) return SetupAction::PickFolder;
  if (!button(c).has(x, y)) return SetupAction::None;
  switch (scene_) {
    case SetupReady:
      return SetupAction::Install;
    case SetupDone:
      return SetupAction::Open;
    case SetupFailed:
      return SetupAction::Close;
    case SetupWorking:
      break;
  }
  return SetupAction::None;
}

// --- The scenes ---------------------------------------------------------------------------------

namespace {

constexpr unsigned kLine = kCenter | kVCenter | kSingleLine;

rect at(const canvas& c, double l, double t, double r, double b) {
  return {c.px(l), c.px(t), c.px(r), c.px(b)};
}

void drawBtn(gfx& g, const setupState& s, rect b, std::string_view label) {
  const canvas& c = g.c();
  Colour face = colAccent;
  if (s.pressed()) {
    b.T += c.px(1);
    b.B += c.px(1);
    face = colAccentDown;
  } else if (s.hover()) {
    face = colAccentHover;
  }
  g.drawButton(b, label, face, colBtnFG);
}

void where(gfx& g, const setupState& s) {
  const canvas& c = g.c();
  const bool fresh = !s.upgrade();
  const std::string sep = fresh ? " \u00b7 " : "";
  const std::string change = fresh ? s.options().Words.Change : "";
  const int W = c.px(sW);
  const int cw = g.measure(sep + change, c.small);
  const std::string shown = MiddleEllipsis(
      s.dir(), [&](std::string_view t) { return g.measure(t, c.small) <= c.px(sWhereMaxW) - cw; });
  const int wd = g.measure(shown, c.small), ws = g.measure(sep, c.small),
            wc = g.measure(change, c.small);
  const int x = (W - wd - ws - wc) / 2, top = c.px(sWhereY), bottom = c.px(sWhereY + 18);
  constexpr unsigned kOne = kVCenter | kSingleLine;
  g.text(shown, c.small, colDimmer, {x, top, x + wd + 2, bottom}, kOne);
  g.text(sep, c.small, colDimmer, {x + wd, top, x + wd + ws + 2, bottom}, kOne);
  s.setLink({x + wd + ws - c.px(2), top - c.px(3), x + wd + ws + wc + c.px(2), bottom + c.px(3)});
  if (!fresh) return;
  g.text(change, c.small, colDim, {x + wd + ws, top, x + wd + ws + wc + 2, bottom}, kOne);
  g.fill({x + wd + ws, bottom - c.px(1), x + wd + ws + wc, bottom}, colDim);
}

void drawSetup(gfx& g, const setupState& s) {
  const canvas& c = g.c();
  const SetupOptions& o = s.options();
  const SetupWords& w = o.Words;
  const int W = c.px(sW);
  if (s.closable()) {
    const double cx = (c.px(386) + c.px(412)) / 2.0, cy = (c.px(6) + c.px(32)) / 2.0;
    const double r = c.px(5), width = 1.4 * c.scale;
    g.later([=](smooth& m) {
      m.lines(colDim, width, {cx - r, cy - r, cx + r, cy + r});
      m.lines(colDim, width, {cx - r, cy + r, cx + r, cy - r});
    });
  }
  g.text(o.Title, c.name, colFG, {0, c.px(sNameY), W, c.px(144)}, kLine);
  const std::string version = !o.Installed.empty() && o.Installed != o.Version
                                  ? o.Installed + " \u2192 " + o.Version
                                  : o.Version;
  g.text(version, c.small, colDim, {0, c.px(sVerY), W, c.px(164)}, kLine);
  switch (s.scene()) {
    case SetupReady:
      drawBtn(g, s, s.button(c), w.Install);
      where(g, s);
      return;
    case SetupWorking: {
      const int d = c.px(sBarW), x = (W - d) / 2, y = c.px(sBarY);
      g.fill({x, y, x + d, y + c.px(sBarH)}, colLine);
      g.fill({x, y, x + static_cast<int>(d * s.bar()), y + c.px(sBarH)}, colAccent);
      const auto now = w.Now.find(s.step());
      const std::string caption = (now != w.Now.end() ? now->second : "") + "\u2026";
      g.text(caption, c.body, colDim, {0, y + c.px(12), W, y + c.px(32)}, kLine);
      return;
    }
    case SetupDone:
      g.checkedLine(w.Done, at(c, 0, sDoneY, sW, 200));
      g.text(w.DoneNote, c.small, colDim, {c.px(20), c.px(sDoneNoteY), W - c.px(20), c.px(224)},
             kLine);
      drawBtn(g, s, s.button(c), w.Open);
      return;
    case SetupFailed:
      g.text("! " + w.Failed, c.row, colFG, at(c, 0, sFailY, sW, 200), kLine);
      g.text(s.detail(), c.small, colDim, {c.px(24), c.px(sFailWhyY), W - c.px(24), c.px(240)},
             kCenter | kWordBreak);
      drawBtn(g, s, s.button(c), w.Close);
      return;
  }
}

}  // namespace

paintPlan setupSpec(const setupState& s) {
  return {sW, sH, sLogoY, sLogoSz, [&s](gfx& g) { drawSetup(g, s); }};
}

}  // namespace vantrel::updatewin
