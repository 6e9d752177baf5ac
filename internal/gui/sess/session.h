// One terminal session: a child program on a pseudo-terminal, a master emulator that sees every
// byte the child writes, the raw output log, the keyboard protocol state and the views through
// which windows watch it. The session sizes its terminal from the windows that watch, follows the
// child's folder and the program in front to title itself, offers itself to watch-only guests
// when shared, and tells its views and its manager when something changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/gui/pty/pty.h"
#include "internal/gui/sess/handoff.h"
#include "internal/gui/sess/keys.h"
#include "internal/gui/sess/rawlog.h"
#include "internal/gui/sess/records.h"
#include "term/vt/emulator.h"

namespace vantrel::sess {

class Manager;
class View;

// The largest clipboard text a child can set, in bytes.
inline constexpr size_t kClipMax = 1 << 20;

// The largest terminal a session makes, in columns and in rows (margin included): sizes come from
// windows, and the emulators hold a cell per column and row.
inline constexpr int kMaxGrid = 1000;
// The read size of the output reader.
inline constexpr size_t kReadSize = 32 << 10;
// The largest piece of the emulator's answers written to the child at once.
inline constexpr size_t kReplyPiece = 4096;
// How long after output the program in front is looked up; one lookup is pending at a time.
inline constexpr base::Duration kForegroundDelay = std::chrono::milliseconds(150);

// Programs that draw a board taller than a window, which the window pans through: while one is
// in front, the terminal grows by the largest margin a window asks for. The name is matched in
// lower case with a final ".exe" dropped.
bool BigBoard(std::string_view program);

// The folder a child reported (OSC 7): a file URL gives its path with percent escapes decoded,
// "/C:/..." losing its first slash; any other text, or a URL that does not parse, is kept as it
// came.
std::string DirFromReport(std::string_view reported);
// A session label as the person typed it: runs of characters joined by one blank, white space and
// control characters dropped, at most 64 characters.
std::string CleanLabel(std::string_view name);

// A view's change signal: room for one token, so signals coalesce and no sender waits.
struct Tick {};
using Eye = base::Chan<Tick>;

// What a session knows of one window's view.
class ViewHandle {
 public:
  virtual ~ViewHandle() = default;
  // Signalled after output and every change a frame shows.
  virtual std::shared_ptr<Eye> Notify() const = 0;
  // A guest view must stop watching: the session is no longer offered to guests. Called without
  // the session's lock.
  virtual void Leave() = 0;
};

// The part of the terminal a view asks for.
struct ViewGrid {
  int cols = 0;
  int rows = 0;        // the window's rows, without the margin
  int margin = 0;      // extra rows for a big board
  bool guest = false;  // watch-only: never sizes the terminal
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const std::string& ID() const { return id_; }
  // Raised once the session has ended: its reader saw the terminal fail.
  const base::Signal& Dead() const { return dead_; }

  sess::Info Info() const;

  // Writes the bytes to the child's input unchanged.
  base::Error Key(std::string_view bytes);
  // Encoded for the keyboard protocol the child asked for. Only a write straight to the terminal
  // can fail; keys that go through the emulator report none.
  base::Error KeyPress(const sess::KeyPress& k);
  // Bracketed when the child asked for it.
  void Paste(std::string_view text);
  // Reported while the child tracks the mouse; a button-less motion only under all-motion
  // tracking.
  void Mouse(const MousePress& m);

  // Forgets the output history: the raw log (its total and the size in force stay), the master's
  // screen and scrollback; raises the buffer generation so views rebuild; then asks the child to
  // redraw with Ctrl+L, whose write error is the result.
  base::Error ClearBuffer();
  RawDump Dump() const;

  // The person's name for the session: white space and control characters between runs become
  // one blank, at most 64 characters; empty removes it.
  void SetLabel(std::string_view name);
  void SetShared(bool on);
  // Shared, alive, and watched by at least one window that is not a guest.
  bool GuestOK() const;

  // A window's view of the session (sizes as View documents them).
  std::shared_ptr<View> NewViewMargin(int cols, int rows, int margin);
  // A watch-only view, while the session is offered to guests; kErrNotShared otherwise, also
  // when guests lost the offer while the view was being made.
  base::Result<std::shared_ptr<View>> NewGuestView(int cols, int rows);

  // The number of clipboard texts the child has set so far.
  int64_t ClipNow() const;
  // The newest clipboard text when its number is not seen; texts in between are not kept.
  std::optional<Clip> ClipAfter(int64_t seen) const;
  // Raw log bytes per scroll-back page: the manager's, or the default once it is gone.
  int64_t ScrollChunk() const;

  // For views. Each registration change recomputes the terminal size and guest admission.
  void AddView(const std::shared_ptr<ViewHandle>& view, ViewGrid grid);
  void DropView(const ViewHandle* view);
  void NoteViewSize(const ViewHandle* view, int cols, int rows, int margin);
  int64_t BufGen() const;
  std::pair<int, int> GridSize() const;
  // The program in front is on the big-board list.
  bool BigBoardNow() const;

 private:
  friend class Manager;
  friend class View;
  friend class SessionTestPeer;

  struct Private {};

 public:
  Session(Private, std::string id, std::string fallback, std::weak_ptr<Manager> mgr,
          std::shared_ptr<pty::Pty> pty, base::Clock& clock, int cols, int rows, std::string dir,
          int64_t raw_cap);

 private:
  struct ViewEntry {
    std::weak_ptr<ViewHandle> view;
    std::shared_ptr<Eye> eye;
    ViewGrid grid;
  };

  // Sets the master's callbacks and binds the keyboard to it; before the tasks start.
  void Wire();
  void WireCallbacks();
  // The session's record for the hand-over, once its reader has ended.
  HandoffSession HandoffRecord(pid_t pid, int64_t fd) const;
  // Starts the reply task and then the reader. With a marker, replies are dropped until a piece
  // equal to it comes through (the emulator's answers to a replay).
  void Start(std::optional<std::string> marker);
  void StartReplies(std::optional<std::string> marker);
  void StartReader();
  void ReadLoop();
  void ReplyLoop(std::optional<std::string> marker);
  void WriteOutputLocked(std::span<const uint8_t> p);
  void ScheduleForeground();
  void CheckForeground();
  void SetForeground(std::string name);
  void OnDirectory(std::string_view reported);  // under mu_
  void ApplyPtyGrid();
  void SetGridLocked(int cols, int rows);
  void RebuildEyesLocked();
  void Ping() const;
  // Takes the clipboard texts the child sets (OSC 52) on the master; the views' emulators never
  // get this handler.
  void WatchClip();
  void OnClip(std::string_view payload);  // under mu_
  bool GuestOKLocked() const;
  // After a change of guest admission: guest views to send away when it was lost.
  std::vector<std::shared_ptr<ViewHandle>> GuestsLocked() const;
  void Tell(std::string_view reason) const;
  std::string TitleLocked() const;

  const std::string id_;
  const std::string fallback_;
  const std::weak_ptr<Manager> mgr_;
  const std::shared_ptr<pty::Pty> pty_;
  base::Clock& clock_;
  const std::shared_ptr<Keyboard> kb_ = std::make_shared<Keyboard>();

  // Taken before mu_ and held across the terminal's resize, so resizes reach the terminal in the
  // order their grids were set. Lock order: a view's lock, grid_mu_, mu_, the manager's mu_.
  std::mutex grid_mu_;

  // The session lock. Lock order: a view's lock, then this, then the manager's mu_; never the
  // reverse. Not held while the terminal resizes or reports its foreground program. The
  // keyboard's lock and the big-board list's lock are leaves below it.
  mutable std::mutex mu_;
  std::unique_ptr<vt::Emulator> em_;  // the master, always the grid's size
  int alt_flips_ = 0;                 // screen switches during the write in progress
  RawLog raw_;
  int64_t bufgen_ = 0;
  std::string cmd_name_;  // the program in front; "" while the shell is
  bool fg_pending_ = false;
  std::shared_ptr<base::Timer> fg_timer_;
  std::string label_;
  std::string dir_;
  int cols_;
  int rows_;
  bool alive_ = true;
  bool cur_vis_ = true;
  std::map<const ViewHandle*, ViewEntry> views_;
  bool shared_ = false;
  int64_t clip_n_ = 0;  // clipboard texts taken; only grows
  std::string clip_;    // the last one

  base::Signal dead_;
  // The views' change signals, replaced whole whenever a view comes or goes, read without a lock.
  base::AtomicSharedPtr<const std::vector<std::shared_ptr<Eye>>> eyes_{
      std::make_shared<const std::vector<std::shared_ptr<Eye>>>()};
};

}  // namespace vantrel::sess
