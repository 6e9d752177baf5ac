// The tray's menu as a plain value: which screen to show (unreachable, switched off, signed out
// or normal), the icon's look, and the rows with their numbered actions. Building it is a pure
// function of the status model, the exit state and the language.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// What the tray does on a click; unset fields make rows that do nothing.
struct Tray {
  std::function<void()> OpenSettings, Quit, Login, OpenApp, OpenDiag, OpenUpdate;
  std::function<void(const std::string&)> SetExit, OpenFiles, UseAccount, UseOrg, OpenOrg;

  // The callback for a row without sub-rows, or none.
  std::function<void()> actionFor(const Item& it) const;
};

}  // namespace vantrel::tray
