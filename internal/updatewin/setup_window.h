// The setup window: what a person sees when they run the setup program without "/S". A small
// borderless dark window with the product mark, name and version (old → new on an upgrade) and
// one action at a time: ready (the folder and an Install button), installing (a bar that moves
// by time within each installer step, the step file read every 100 ms), done (a checked line, a
// note and a button that opens the app) and failed (the reason and a Close button). The outcome
// is the installer's exit code, except that a failed code still counts as done when the new
// version is already installed and its service runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/updatewin/kit.h"

namespace vantrel::updatewin {

enum SetupScene { SetupReady = 0, SetupWorking = 1, SetupDone = 2, SetupFailed = 3 };

struct SetupWords {
  std::string Install, Change, PickFolder, Done, DoneNote, Open, Failed, Launch, Close;
  // The caption shown while a step runs, by step word ("" before the first step).
  std::map<std::string, std::string, std::less<>> Now;
};

// The installer's exit code, put once by the task that waits for it.
using ExitSlot = std::shared_ptr<base::Chan<int>>;

struct SetupOptions {
  std::string Title, Version, Installed, Dir;
  SetupWords Words;
  bool Korean = false;
  std::string StepsPath;
  // Unpacks and starts the installer for a folder.
  std::function<base::Result<ExitSlot>(const std::string& dir)> Start;
  // The failure text of an exit code.
  std::function<std::string(int code)> Failure;
  // Opens the app (its error is ignored).
  std::function<base::Error()> Open;
  // The installed version and whether the service runs or starts.
  std::function<std::pair<std::string, bool>()> Landed;
  // Starts the tray (its error is ignored); may be absent.
  std::function<base::Error()> Tray;
};

// The catalogue's texts for a language, {title} filled in.
SetupWords SetupWordsFor(std::string_view lang, std::string_view title);
// The failure text of an installer's exit code.
std::string SetupFailure(std::string_view lang, int code);
// The bar's place for a step that has stood `elapsed`: from + (toward - from) x 0.9 x
// (1 - e^(-elapsed/tau)) of the step's phase, on the upgrade's table when `upgrade`.
double SetupBar(std::string_view step, base::Duration elapsed, bool upgrade);

// A chosen folder with the product's own folder below it: `title` is appended unless it is
// already the last element (in any case).
std::string WithTitleFolder(std::string_view path, std::string_view title);
// Shortens `text` around its middle, one "…" marking the cut, until `fits` says it fits or it
// has 8 characters or fewer.
std::string MiddleEllipsis(std::string text, const std::function<bool(std::string_view)>& fits);

// Layout in units.
inline constexpr double sW = 420, sH = 300, sLogoY = 40, sLogoSz = 64, sNameY = 114, sVerY = 146,
                        sBtnY = 190, sBtnW = 120, sWhereY = 240, sWhereMaxW = 320, sBarY = 198,
                        sBarW = 260, sBarH = 4, sDoneY = 176, sDoneNoteY = 204, sDoneBtnY = 236,
                        sBtnWWide = 150, sFailY = 176, sFailWhyY = 202, sFailBtnY = 244,
                        sFailBtnW = 96;
inline constexpr base::Duration kSetupTick = std::chrono::milliseconds(100);

// What a release of the mouse button asks the window to do.
enum class SetupAction { None, Close, PickFolder, Install, Open };

// The window's state apart from the screen: the scenes, the bar on a clock, the installer's
// outcome and the mouse.
class setupState {
 public:
  setupState(SetupOptions o, base::Clock& clock);

  const SetupOptions& options() const { return o_; }
  SetupScene scene() const { return scene_; }
  const std::string& dir() const { return dir_; }
  void setDir(std::string d) { dir_ = std::move(d); }
  const std::string& detail() const { return detail_; }
  const std::string& step() const { return step_; }
  double bar() const { return bar_; }
  bool hover() const { return hover_; }
  bool pressed() const { return pressed_; }
  bool upgrade() const { return !o_.Installed.empty(); }

  // The Install button: the step file removed and the installing scene set (which the window
  // paints at once), then the installer started. install() is the two in a row.
  void beginInstall();
  void startInstaller();
  void install() {
    beginInstall();
    startInstaller();
  }
  // One timer tick; true when the window must repaint.
  bool tick();

  // Hot areas in pixels. The button of the scene (empty while installing), the close box, and
  // the folder link (set by the last paint of the ready scene; only on a fresh install).
  rect button(const canvas& c) const;
  rect closeBox(const canvas& c) const;
  rect link() const { return link_; }
  void setLink(rect r) const { link_ = r; }
  bool linkShown() const { return scene_ == SetupReady && !upgrade(); }
  // Whether (x, y) is one the window handles itself: a press elsewhere drags the window.
  bool hot(const canvas& c, int x, int y) const;
  // Whether the hand cursor shows at (x, y).
  bool handAt(const canvas& c, int x, int y) const;
  // Whether closing the window is allowed (never while installing).
  bool closable() const { return scene_ != SetupWorking; }

  // Mouse events; each returns true when the window must repaint.
  bool move(const canvas& c, int x, int y);
  bool press(const canvas& c, int x, int y);
  bool leave();
  // The release, and what it asks for; `repaint` is set when the look changed.
  SetupAction release(const canvas& c, int x, int y, bool* repaint);

 private:
  bool readSteps();
  bool landed();

  SetupOptions o_;
  base::Clock& clock_;
  SetupScene scene_ = SetupReady;
  std::string dir_, detail_, step_;
  base::Time changed_;
  double bar_ = 0;
  ExitSlot exit_;
  mutable rect link_;
  bool hover_ = false, pressed_ = false;
};

// The scene's drawing for the paint pass (it also records the folder link's place).
paintPlan setupSpec(const setupState& s);

// Makes the window and runs it until it closes. An error when it cannot be made.
base::Error RunSetup(SetupOptions o);

// An error box with the title and the text and one OK button; nothing when there is no display.
void Message(const std::string& title, const std::string& text);

}  // namespace vantrel::updatewin
