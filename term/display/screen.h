// The terminal cell screen both terminal UIs draw on: a grid of styled cells shown on the
// terminal in raw mode on its alternate screen, and one queue of events (keys, resizes and
// interrupts posted by other tasks) read by the task that owns the screen.
#pragma once

#include <any>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "term/display/cells.h"
#include "term/display/keys.h"
#include "term/display/render.h"

struct termios;

namespace vantrel::display {

// The terminal changed its size; the screen has taken the new size when PollEvent returns it.
struct ResizeEvent {
  int width = 0;
  int height = 0;
  base::Time when;
};

// Whatever another task handed to the owner of the screen.
struct InterruptEvent {
  std::any data;
  base::Time when;
};

using Event = std::variant<KeyEvent, ResizeEvent, InterruptEvent>;

// Drawing, Show, Sync, PollEvent, Init and Fini belong to the one task that owns the screen;
// PostEvent may be called from any task.
class Screen {
 public:
  // A screen on the controlling terminal (/dev/tty); fails with a clear error without one.
  static base::Result<std::unique_ptr<Screen>> NewTerminal();
  // A screen on the terminal open on fd, which stays the caller's (tests hand it a pty).
  static std::unique_ptr<Screen> NewOnTerminal(int fd, ColorMode mode);
  // A screen without a terminal: its output collects in memory (TakeOutput) and SetSize stands
  // in for the terminal's resizes. For tests and tools.
  static std::unique_ptr<Screen> NewMemory(int width, int height,
                                           ColorMode mode = ColorMode::kTrueColor);

  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Puts the terminal in raw mode on its alternate screen with the cursor hidden, and starts
  // reading keys and resizes. Fini, returning from the program, SIGTERM, SIGHUP, SIGINT,
  // SIGQUIT and crash signals put the terminal back as it was.
  base::Error Init();
  // Restores the terminal and ends the events: PollEvent returns nothing from now on, and
  // what is posted later is dropped. Later calls do nothing.
  void Fini();

  int Width() const { return cells_.Width(); }
  int Height() const { return cells_.Height(); }
  // The style of the cells that nothing else paints: Clear fills the screen with it.
  void SetStyle(const Style& style) { default_ = style; }
  const Style& DefaultStyle() const { return default_; }
  // Every cell a blank in the default style.
  void Clear() { cells_.Fill(default_); }
  // Draws s from (x, y) cluster by cluster, wide clusters taking two cells; returns the cells
  // it spans. Writes outside the screen are ignored.
  int PutString(int x, int y, std::string_view s, const Style& style) {
    return cells_.Put(x, y, s, style);
  }
  // Draws the first cluster of text at (x, y).
  void SetContent(int x, int y, std::string_view text, const Style& style) {
    cells_.Set(x, y, text, style);
  }
  Content GetContent(int x, int y) const { return cells_.Get(x, y); }

  // Sends the cells changed since the last Show.
  void Show();
  // Clears the terminal and sends every cell.
  void Sync();

  // Waits for the next event; nothing once the screen is finalised or the terminal hung up.
  std::optional<Event> PollEvent();
  // Queues an event after every event queued before it. Never blocks and never drops: the queue
  // has no bound, because a lost post could leave a page waiting for an answer for good.
  void PostEvent(Event ev);
  // Posts an InterruptEvent carrying data, stamped now.
  void PostInterrupt(std::any data);

  // Memory screens only: the output so far, handed over and forgotten.
  std::string TakeOutput();
  // Memory screens only: the terminal now has this size; a ResizeEvent follows.
  void SetSize(int width, int height);

 private:
  struct Inbox;
  Screen(int fd, bool owns_fd, ColorMode mode, int width, int height);
  // The terminal half of Init and Fini (screen_linux.cc).
  base::Error StartTerminal();
  void StopTerminal();
  void Flush();

  int fd_;  // -1 for a memory screen
  bool owns_fd_;
  bool started_ = false;
  bool finished_ = false;
  CellBuffer cells_;
  Style default_;
  Renderer renderer_;
  std::string pending_;  // output being built; a memory screen keeps it until TakeOutput
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<struct termios> saved_;
  int stop_pipe_[2] = {-1, -1};
  int winch_pipe_[2] = {-1, -1};
  base::TaskHandle reader_;
};

}  // namespace vantrel::display
