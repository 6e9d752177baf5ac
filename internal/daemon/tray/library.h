// What the tray driver needs of the desktop's notification area: an icon with a tooltip and a
// left click, and a menu of titled, checkable, enabled or disabled items and separators whose
// clicks arrive as queues of signals. The desktop's own is a StatusNotifierItem with a dbusmenu
// menu (statusnotifier.h); tests use a fake that counts calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/sync.h"
#include "internal/daemon/tray/icon.h"

namespace vantrel::tray {

// One menu item. Its setters may be called from any thread and never wait for the desktop.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetChecked(bool checked) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  // One signal per click, put in without waiting (a click while one waits is dropped). Closed
  // when the library goes away.
  virtual std::shared_ptr<base::Chan<bool>> Clicks() = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  // Runs the loop on the calling thread: onReady once the icon exists, onExit when the loop
  // ends. Returns when Quit is called (at once when it was called before).
  virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Ends the loop; callable from any thread, at any time, any number of times.
  virtual void Quit() = 0;
  // The icon's left click; runs on the loop's thread and must return at once.
  virtual void SetLeftClick(std::function<void()> fn) = 0;
  virtual void SetIcon(const Look& look, int frame) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Removes every menu item.
  virtual void ResetMenu() = 0;
  // A new item at the end of parent's items (the top level when parent is null); checkable and
  // checked when `checked` is set, else plain.
  virtual std::shared_ptr<MenuItem> AddItem(MenuItem* parent, const std::string& title,
                                            bool checked) = 0;
  virtual void AddSeparator(MenuItem* parent) = 0;
};

}  // namespace vantrel::tray
