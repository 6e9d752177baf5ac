#include "internal/updatewin/update_window.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/daemon/i18n/i18n.h"
#include "internal/updatesteps/updatesteps.h"

namespace vantrel::updatewin {

namespace {

std::string withVersion(std::string text, std::string_view version) {
  constexpr std::string_view kPlace = "{version}";
  for (size_t at = text.find(kPlace); at != std::string::npos;
       at = text.find(kPlace, at + version.size())) {
    text.replace(at, kPlace.size(), version);
  }
  return text;
}

}  // namespace

Words WordsFor(std::string_view lang, std::string_view version, bool keeps) {
  auto t = [lang](std::string_view key) { return i18n::Text(lang, key); };
  Words w;
  w.Title = withVersion(t("update.window_title"), version);
  w.TitleFailed = withVersion(t("update.window_title_failed"), version);
  w.Rows = {t("update.step_close"), t("update.step_install"), t("update.step_reopen")};
  w.RowsNow = {t("update.step_close_now"), t("update.step_install_now"),
               t("update.step_reopen_now")};
  w.Note = t(keeps ? "update.window_note_keep" : "update.window_note");
  w.Slow = t("update.window_slow");
  w.Failed = t("update.window_failed");
  w.Done = withVersion(t("update.done"), version);
  w.Close = t("update.window_close");
  return w;
}

View Decide(std::string_view step, std::string_view detail, base::Duration stood, bool appBack) {
  if (step == updatesteps::kFailed) return {SceneFailed, RowClose, std::string(detail)};
  if (step == "done") {
    if (appBack || stood > NoAppAfter) return {SceneDone, RowClose, ""};
    return {SceneSteps, RowReopen, ""};
  }
  const int row = step == "install" ? RowInstall : step == "start" ? RowReopen : RowClose;
  return {stood > SlowAfter ? SceneSlow : SceneSteps, row, ""};
}

bool lockHeld(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream in("/proc/locks");
  // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:56789 0 EOF"; a waiter's line has "->" after the
  // number and holds nothing.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind;
    if (kind != "FLOCK") continue;
    fields >> mode >> access >> pid >> where;
    if (where == id) return true;
  }
  return false;
}

bool appIsBack(const Options& o) { return lockHeld(o.GuiLock) || lockHeld(o.TrayLock); }

// --- The state ----------------------------------------------------------------------------------

progress::progress(Options o, base::Clock& clock, std::function<bool(const Options&)> appBack)
    : o_(std::move(o)), clock_(clock), app_back_(std::move(appBack)) {
  opened_ = changed_ = clock_.Now();
}

progress::Outcome progress::tick() {
  if (base::Result<std::string> bytes = updatesteps::Read(o_.StepsPath)) {
    updatesteps::Step last = updatesteps::Last(*bytes);
    if (last.step != step_) {
      step_ = std::move(last.step);
      detail_ = std::move(last.detail);
      changed_ = clock_.Now();
    }
  }
  const bool back = step_ == "done" && app_back_ && app_back_(o_);
  View v = Decide(step_, detail_, clock_.Since(changed_), back);
  if (v.scene == SceneDone && done_since_.IsZero()) done_since_ = clock_.Now();
  if ((!done_since_.IsZero() && clock_.Since(done_since_) > DoneFor) ||
      clock_.Since(opened_) > GiveUpAfter) {
    return {true, false};
  }
  if (v == view_) return {};
  view_ = std::move(v);
  return {false, true};
}

rect progress::closeBox(const canvas& c) const {
  return {c.px(366), c.px(6), c.px(392), c.px(32)};
}

rect progress::button(const canvas& c) const {
  double y0;
  if (view_.scene == SceneSlow) {
    y0 = 268;
  } else if (view_.scene == SceneFailed) {
    y0 = 240;
  } else {
    return {};
  }
  return {c.px(152), c.px(y0), c.px(152 + btnW), c.px(y0 + btnH)};
}

bool progress::closesAt(const canvas& c, int x, int y) const {
  return closeBox(c).has(x, y) || button(c).has(x, y);
}

// --- The scenes ---------------------------------------------------------------------------------

namespace {

rect at(const canvas& c, double l, double t, double r, double b) {
  return {c.px(l), c.px(t), c.px(r), c.px(b)};
}

constexpr unsigned kLine = kCenter | kVCenter | kSingleLine;
constexpr unsigned kWrapped = kCenter | kWordBreak;
constexpr unsigned kLeftLine = kVCenter | kSingleLine;

void rows(gfx& g, const Words& w, int current) {
  const canvas& c = g.c();
  const int x0 = (c.px(winW) - c.px(rowsW)) / 2;
  for (int i = 0; i < Rows; ++i) {
    const int top = c.px(rowsY + i * rowH);
    const double mx = x0 + c.px(8), my = top + c.px(rowH) / 2;
    std::string_view label = w.Rows[static_cast<size_t>(i)];
    Colour colour = colDimmer;
    if (i < current) {
      g.check(colGood, mx, my);
      colour = colDim;
    } else if (i == current) {
      for (int d : {-1, 0, 1}) g.dot(colAccent, mx + d * c.px(5), my, 1.6 * c.scale);
      label = w.RowsNow[static_cast<size_t>(i)];
      colour = colFG;
    } else {
      g.dot(colDimmer, mx, my, 1.6 * c.scale);
    }
    g.text(label, c.row, colour, {x0 + c.px(26), top, x0 + c.px(200) + c.px(60), top + c.px(rowH)},
           kLeftLine);
  }
}

void drawScene(gfx& g, const Options& o, const View& v) {
  const canvas& c = g.c();
  const Words& w = o.words;
  const double W = winW;
  // The close cross, crossing at the close box's centre.
  const rect box = {c.px(366), c.px(6), c.px(392), c.px(32)};
  const double cx = (box.L + box.R) / 2.0, cy = (box.T + box.B) / 2.0, h = c.px(5);
  const double width = 1.4 * c.scale;
  g.later([=](smooth& s) {
    s.lines(colDim, width, {cx - h, cy - h, cx + h, cy + h});
    s.lines(colDim, width, {cx - h, cy + h, cx + h, cy - h});
  });
  const std::string versions = o.From + " \u2192 " + o.To;
  switch (v.scene) {
    case SceneFailed:
      g.text(w.TitleFailed, c.title, colFG, at(c, 0, titleY, W, verY), kLine);
      g.text(versions, c.small, colDim, at(c, 0, verY, W, 124), kLine);
      g.text("! " + w.Failed, c.row, colFG, at(c, 0, 146, W, 170), kLine);
      g.text(v.detail, c.small, colDim, at(c, 20, 176, W - 20, 226), kWrapped);
      g.drawButton(at(c, 152, 240, 248, 272), w.Close, colAccent, colBtnFG);
      return;
    case SceneDone:
      g.text("vantrel", c.title, colFG, at(c, 0, 90, W, 116), kLine);
      g.checkedLine(w.Done, at(c, 0, 150, W, 176));
      return;
    case SceneSteps:
    case SceneSlow:
      g.text(w.Title, c.title, colFG, at(c, 0, titleY, W, verY), kLine);
      g.text(versions, c.small, colDim, at(c, 0, verY, W, 124), kLine);
      rows(g, w, v.current);
      if (v.scene == SceneSlow) {
        g.text(w.Slow, c.small, colDim, at(c, 30, 224, W - 30, 262), kWrapped);
        g.drawButton(at(c, 152, 268, 248, 300), w.Close, colAccent, colBtnFG);
      } else {
        g.text(w.Note, c.small, colDimmer, at(c, 30, noteY, W - 30, 276), kWrapped);
      }
      return;
  }
}

}  // namespace

paintPlan sceneSpec(const canvas&, const Options& o, const View& v) {
  return {winW, winH, logoY, logoSz, [&o, v](gfx& g) { drawScene(g, o, v); }};
}

}  // namespace vantrel::updatewin
