// The clipboard's text, watched, read and written for one process. A watcher owns a hidden window
// on an X connection and a thread of its own; every clipboard access runs on that thread. It
// tells its owner about every change of clipboard text that it did not make itself, so a text
// written on behalf of the other side of a remote desktop is never echoed back.
//
// The clipboard is the X selection CLIPBOARD. Changes are learnt from XFixes' selection-owner
// notices; a text is read by converting the selection to UTF8_STRING (large ones arrive in
// increments); a write makes the watcher's window the selection's owner, and the watcher then
// answers other programs' requests for the text on its thread, in increments for large texts.
// A change is the watcher's own while its window owns the selection: the owner the notice
// names, or the owner at the moment the notice is handled, which is what the latest change left.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"

namespace vantrel::cliptext {

// The largest text, counted in UTF-8 bytes, that viewer and host pass to each other. The watcher
// itself reads and writes text of any length; its users apply the cap.
inline constexpr size_t MaxBytes = 1048576;

// Work waiting for the window thread.
inline constexpr size_t kQueue = 8;

// What Read, Write and the calls waiting for them give once the watcher has ended.
VANTREL_SENTINEL(ErrClosed, "cliptext: 닫혔다");

// The clipboard text message of the remote desktop: {"text": ...}.
struct Msg {
  std::string Text;
};
base::Result<std::string> MarshalMsg(const Msg& m);
// The object's "text" (absent: empty); anything but an object with a string there fails.
base::Result<Msg> ParseMsg(std::string_view json);

class Watcher {
 public:
  // Called, on a task of its own, with the new non-empty text of each change made by another
  // program. Two quick changes may reach it in either order and at the same time.
  using OnChange = std::function<void(const std::string& text)>;

  // Starts the window thread on the X display (empty: $DISPLAY) and waits until it listens, or
  // gives why it could not.
  static base::Result<std::shared_ptr<Watcher>> Start(OnChange on_change,
                                                      std::string display = "");
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The clipboard's text now; empty, without an error, when it holds none.
  base::Result<std::string> Read();
  // Puts the text on the clipboard as the watcher's own.
  base::Error Write(std::string_view text);
  // Ends the watcher and waits for its thread; later calls do nothing.
  void Close();
  // Raised once the window thread has ended (closed, or the display went away).
  const base::Signal& Done() const;

  struct Core;

 private:
  explicit Watcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace vantrel::cliptext
