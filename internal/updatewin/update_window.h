// The update progress window: while the installer replaces the system, a small window on the
// desktop user's screen follows the step file through three steps (close the app, install,
// reopen) and ends with "updated to {version}", or with the failure and its reason. It decides
// from the last step and from how long that step has stood, and closes itself once the app is
// back, or after a long while whatever it shows. Closing it never stops the installer.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "internal/updatewin/kit.h"

namespace vantrel::updatewin {

// All texts of the window, in the language chosen.
struct Words {
  std::string Title, TitleFailed;
  std::array<std::string, 3> Rows, RowsNow;
  std::string Note, Slow, Failed, Done, Close;
};

// The texts for a language code (English where it has none of its own), with the version being
// installed filled in; the note that sessions stay open when `keeps`.
Words WordsFor(std::string_view lang, std::string_view version, bool keeps);

struct Options {
  std::string From, To;
  Words words;
  std::string StepsPath;
  // The single-instance lock files of the tray icon and the app window; the app is back when
  // either is held.
  std::string TrayLock, GuiLock;
  bool Korean = false;
};

enum Scene { SceneSteps = 0, SceneSlow = 1, SceneFailed = 2, SceneDone = 3 };
inline constexpr int RowClose = 0, RowInstall = 1, RowReopen = 2, Rows = 3;

struct View {
  Scene scene = SceneSteps;
  int current = RowClose;
  std::string detail;
  friend bool operator==(const View&, const View&) = default;
};

inline constexpr base::Duration kTick = std::chrono::milliseconds(250);
inline constexpr base::Duration SlowAfter = std::chrono::seconds(120);
inline constexpr base::Duration NoAppAfter = std::chrono::seconds(30);
inline constexpr base::Duration DoneFor = std::chrono::milliseconds(1500);
inline constexpr base::Duration GiveUpAfter = std::chrono::minutes(15);

// Layout in units.
inline constexpr double winW = 400, winH = 316, logoY = 26, logoSz = 44, titleY = 80, verY = 106,
                        rowsY = 140, rowH = 26, rowsW = 200, noteY = 232, btnW = 96, btnH = 32;

// What to show for the last step, its detail, how long it has stood and whether the app is back.
View Decide(std::string_view step, std::string_view detail, base::Duration stood, bool appBack);

// Whether a process holds an flock on the file at `path`, asked without taking one (a lock
// taken to test would make the tray or the app window starting that moment think another copy
// runs). False when the file does not exist or the kernel's lock table cannot be read.
bool lockHeld(const std::string& path);
// Whether the app window or the tray icon is back.
bool appIsBack(const Options& o);

// The window's state apart from the screen: the step file read on each tick, the view decided,
// and when to close.
class progress {
 public:
  progress(Options o, base::Clock& clock,
           std::function<bool(const Options&)> appBack = appIsBack);

  struct Outcome {
    bool close = false;    // destroy the window now
    bool repaint = false;  // the view changed
  };
  Outcome tick();

  const Options& options() const { return o_; }
  const View& view() const { return view_; }

  // The hot areas in pixels for a scale: the close box, and the button where the scene shows
  // one (an empty rectangle otherwise).
  rect closeBox(const canvas& c) const;
  rect button(const canvas& c) const;
  // Whether a release at (x, y) closes the window; whether a press there drags it.
  bool closesAt(const canvas& c, int x, int y) const;

 private:
  Options o_;
  base::Clock& clock_;
  std::function<bool(const Options&)> app_back_;
  View view_;
  std::string step_, detail_;
  base::Time changed_, opened_, done_since_;
};

// The scene's drawing for the paint pass.
paintPlan sceneSpec(const canvas& c, const Options& o, const View& v);

// Makes the window and runs it until it closes. An error when the window cannot be made (no
// display); none when it closes.
base::Error Run(Options o);

}  // namespace vantrel::updatewin
