// The tray's menu as a plain value: which screen to show (unreachable, switched off, signed out
// or normal), the icon's look, and the rows with their numbered actions. Building it is a pure
// function of the status model, the exit state and the language.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "internal/daemon/screen/model.h"
#include "internal/daemon/tray/icon.h"

namespace vantrel::tray {

enum Action : int {
  ActNone = 0,
  ActOpenSettings = 1,
  ActQuit = 2,
  ActSetExit = 3,
  ActOpenFiles = 4,
  ActUseAccount = 5,
  ActLogin = 6,
  ActOpenApp = 7,
  ActOpenDiag = 8,
  ActUseOrg = 9,
  ActOpenOrg = 10,
  ActOpenUpdate = 11,
};

// One row. A tab in the label splits it into the text and a second column.
struct Item {
  bool separator = false;
  std::string label;
  bool enabled = false;
  Action action = ActNone;
  std::string arg;
  bool checked = false;
  std::vector<Item> items;  // sub-rows; a row with sub-rows carries ActNone

  friend bool operator==(const Item&, const Item&) = default;
};

struct Menu {
  std::string tooltip;
  std::vector<Item> items;

  // The same tooltip and the same rows, flags, actions and arguments.
  bool same(const Menu& other) const;
  friend bool operator==(const Menu&, const Menu&) = default;
};

bool sameItems(const std::vector<Item>& a, const std::vector<Item>& b);
// The same tree of rows and separators, whatever the rows say or do.
bool sameShape(const std::vector<Item>& a, const std::vector<Item>& b);

// The exit as the tray shows it.
struct Exit {
  std::string device;  // the chosen exit device; empty for none
  bool on = false;
  bool suspended = false;
  std::string pending;  // a device the exit is being switched to
  std::string failed;   // the device the last switch failed for
  bool lost = false;

  friend bool operator==(const Exit&, const Exit&) = default;
};

using Model = screen::Model;

// The look and the menu: unreachable when unreached holds an error, else switched off, else the
// signed-out or the normal screen.
void ScreenOf(const base::Error& unreached, const Model& m, std::string_view lang, const Exit& exit,
              bool engineOff, Look* look, Menu* menu);
State StateOf(const Model& m);
Menu MenuOf(const Model& m, std::string_view lang, const Exit& exit);
Menu offMenu(const Model& m, std::string_view lang);
Menu unreachableMenu(std::string_view lang, const base::Error& why);
std::string_view unreachableKey(const base::Error& why);

Item accountLine(const Model& m, std::string_view lang, bool engineOff);
Item accountRow(const Model& m, std::string_view lang, bool engineOff, const Exit& exit);
std::string selfName(const Model& m);
Item deviceRow(const screen::Device& d, std::string_view lang);
// The exit row and the tooltip that names the way out.
Item exitRow(const Model& m, std::string_view lang, const Exit& exit, std::string* tooltip);

// Organisation rows of the account submenu, the console row and the organisation line.
std::string orgName(std::string_view lang, std::string_view name);
std::string orgTwin(const screen::Orgs& o, std::string_view lang, const screen::Seat& s);
std::string orgLabel(const screen::Orgs& o, std::string_view lang, const screen::Seat& s);
std::string requestsWord(std::string_view lang, int64_t n);
bool exitCut(const Model& m, const Exit& exit);
std::vector<Item> orgRows(const Model& m, std::string_view lang, const Exit& exit);
std::vector<Item> consoleRow(const Model& m, std::string_view lang);
std::string orgLine(const Model& m, std::string_view lang);

class Library;
struct driver;

// What the tray asks and does. Callbacks are called from several threads at once and must be
// safe for that; every one but Model may be left unset (rows whose callback is unset do nothing).
struct Callbacks {
  std::function<screen::Model()> Model;    // required; called on every redraw
  std::function<base::Error()> Unreached;  // why the daemon cannot be reached
  std::function<void()> OpenSettings;
  std::function<void()> OpenApp;  // also the icon's left click
  std::function<void()> Quit;
  std::function<std::string()> Lang;
  std::function<tray::Exit()> Exit;
  std::function<void(const std::string&)> SetExit;
  std::function<void(const std::string&)> OpenFiles;
  std::function<void(const std::string&)> UseAccount;
  std::function<void()> Login;
  std::function<void()> OpenDiag;
  std::function<void(const std::string&)> UseOrg;
  std::function<void(const std::string&)> OpenOrg;
  std::function<void()> OpenUpdate;
  std::function<bool()> EngineOff;
  std::function<void(const std::string& line)> Log;

  // The callback for a row without sub-rows, or none.
  std::function<void()> actionFor(const Item& it) const;
};

// The tray driver: puts the icon and the menu on the desktop through the tray library, redraws
// them from the status model on request, animates the connecting spinner, and runs a row's
// callback when it is clicked.
struct Tray : Callbacks {
  // The library to draw with: the desktop's StatusNotifierItem when unset. The spinner's ticks
  // come from clock (the real one when unset).
  std::shared_ptr<Library> lib;
  base::Clock* clock = nullptr;

  Tray();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the library's loop on this thread until Stop; the callbacks are read once, here.
  base::Error Run();
  // Ends the loop; from any thread, and only the first call does anything.
  void Stop();
  // Asks for a redraw without waiting; requests made before the draw loop wakes give one.
  void Refresh();

 private:
  std::shared_ptr<driver> d_;
};

}  // namespace vantrel::tray
