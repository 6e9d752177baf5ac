// One window's view of a session: a twin emulator of its own, fed the session's raw output, from
// which frames and scroll-back pages are folded to the window's width and height. The twin can be
// rebuilt at any time from the master or from the raw log: after a cleared buffer, a new terminal
// size, or a request for older pages. A slow window never holds up the session: the twin parses
// and folds under the view's lock alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sync.h"
#include "internal/gui/sess/fold.h"
#include "internal/gui/sess/records.h"
#include "internal/gui/sess/session.h"
#include "term/vt/emulator.h"

namespace vantrel::sess {

// Bytes of output replayed per cell of the terminal when a view rebuilds its live screen.
inline constexpr int64_t kReplayPerCell = 8;
// The piece size in which a twin's answers are drained and thrown away.
inline constexpr size_t kTwinDrainPiece = 256;

class View final : public ViewHandle, public std::enable_shared_from_this<View> {
  struct Private {};

 public:
  // Made by the session (NewViewMargin, NewGuestView): sizes below 1 take the session's grid, a
  // negative margin counts as 0, and every size is held within the terminal's bound.
  static std::shared_ptr<View> Make(std::shared_ptr<sess::Session> s, int cols, int rows,
                                    int margin, bool guest);
  View(Private, std::shared_ptr<sess::Session> s, bool guest);
  ~View() override;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The change signal: room for one token.
  std::shared_ptr<Eye> Notify() const override { return notify_; }
  // Guest views: raised once the guest must stop watching.
  const base::Signal& Gone() const { return gone_; }
  bool Guest() const { return guest_; }
  std::shared_ptr<sess::Session> Session() const { return s_; }

  // What the window sees now. After the session ended, the last screen.
  sess::Frame Frame();
  // Scroll-back page `back` (0 the live one; a negative page counts as 0).
  sess::Scroll Scroll(int64_t back);
  // The session's newest clipboard text, once per view.
  std::optional<Clip> TakeClip();
  // A new window size; whether anything changed. Sizes below 1 change nothing.
  bool ResizeMargin(int cols, int rows, int margin);
  // A gesture at a frame cell, mapped through the alternate screen's crop, to the session.
  void Mouse(MousePress m);
  // Moves the alternate screen's crop by dy rows.
  void Pan(int64_t dy);
  // Drops the view from the session and closes the twin.
  void Close();

  // The session no longer takes guests (guest views only).
  void Leave() override;

 private:
  // Below: under mu_.
  void NewTwinLocked(int cols, int rows);
  // Rebuilds the twin: copied from the master when fresh (or regrid on the alternate screen) and
  // the sizes agree on the live page; otherwise replayed from the raw log.
  void ResetLocked(bool fresh, bool regrid);
  // Feeds the twin what the session wrote since cur_.
  void FollowLocked();
  void CompareLocked(const std::string& session_text, size_t fed, bool refeed);
  int64_t TwinPushed() const;

  const std::shared_ptr<sess::Session> s_;
  const bool guest_;
  const std::shared_ptr<Eye> notify_ = std::make_shared<Eye>(1);
  base::Signal gone_;

  // The view lock: taken before the session's, never after.
  std::mutex mu_;
  std::shared_ptr<vt::Emulator> em_;  // the twin
  int em_cols_ = 0;
  int em_rows_ = 0;
  int64_t gen_ = 0;
  int64_t clip_seen_ = 0;
  int cols_ = 0;
  int rows_ = 0;  // the window's rows plus margin_
  int margin_ = 0;
  bool cur_vis_ = true;
  Crop crop_;
  int64_t cur_ = 0;
  bool twin_ = false;
  bool drift_ = false;
  int64_t back_ = 0;
  int64_t origin_ = 0;
  bool at_top_ = false;
  bool closed_ = false;
};

}  // namespace vantrel::sess
