// The terminal emulator: takes a child program's output, keeps the main and alternate screens
// with their cursors, modes and character sets, and hands the bytes the terminal answers with
// (replies, keys, mouse reports, pastes) to its owner through an unbuffered reply pipe.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/logger.h"
#include "term/ansi/color.h"
#include "term/ansi/mode.h"
#include "term/ansi/parser.h"
#include "term/vt/callbacks.h"
#include "term/vt/cell.h"
#include "term/vt/charset.h"
#include "term/vt/geometry.h"
#include "term/vt/input.h"
#include "term/vt/reply_pipe.h"
#include "term/vt/screen.h"
#include "term/vt/snapshot.h"

namespace vantrel::vt {

// A handler returns true when it took the sequence; the dispatcher then stops looking.
using CcHandler = std::function<bool()>;
using CsiHandler = std::function<bool(const ansi::Params& params)>;
using EscHandler = std::function<bool()>;
using DcsHandler = std::function<bool(const ansi::Params& params, std::string_view data)>;
using OscHandler = std::function<bool(std::string_view data)>;
using ApcHandler = std::function<bool(std::string_view data)>;
using SosHandler = std::function<bool(std::string_view data)>;
using PmHandler = std::function<bool(std::string_view data)>;

// The text of a CSI or DCS in unhandled-sequence notes: prefix, parameters (a missing one as -1,
// each followed by ':' when a sub-parameter follows and ';' otherwise), intermediate, final.
std::string SequenceTextFor(ansi::Cmd cmd, const ansi::Params& params);

// The emulator's string buffer bound: string controls longer than this are cut.
inline constexpr int kStringDataSize = 4 << 20;
// The most bytes of one grapheme cluster a cell keeps; the rest of an overlong cluster is dropped.
inline constexpr size_t kMaxClusterBytes = 64;

// Not safe for concurrent use: the owner serialises Write, Resize and every read of screen
// state. Read and Close only touch the reply pipe and may run on any task; Read must keep
// draining while the owner's lock is held, because a Write that answers waits for it.
class Emulator : private ansi::Handler {
 public:
  Emulator(int width, int height);
  ~Emulator() override;
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Parses the bytes into the screens; a grapheme cluster still pending at the end is printed.
  // Fails with base::kErrClosedPipe after Close, without parsing.
  base::Result<size_t> Write(std::span<const uint8_t> p);
  base::Result<size_t> WriteString(std::string_view s);
  // The next bytes the terminal sends to the child: waits for a reply write and returns as much
  // of it as fits. base::kEOF after Close.
  base::Result<size_t> Read(std::span<uint8_t> p);
  // Ends the emulator; a reply write waiting in the pipe fails. Later calls do nothing.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // The writing end of the reply pipe, for the owner's own input.
  base::Writer& InputPipe() { return pipe_; }

  void SetCallbacks(Callbacks cb) { cb_ = std::move(cb); }
  // The logger gets the notes on sequences no handler takes; null turns them off.
  void SetLogger(std::shared_ptr<const base::Logger> logger) { logger_ = std::move(logger); }
  void SetIndexedColor(int index, ansi::Color color);

  // The current screen as text: each row without its trailing blanks, joined by line feeds.
  std::string String() const;
  Rect Bounds() const { return scr().Bounds(); }
  const Cell* CellAt(int x, int y) const { return scr().CellAt(x, y); }
  int Width() const { return scr().Width(); }
  int Height() const { return scr().Height(); }
  Point CursorPosition() const { return scr().CursorPosition(); }
  bool CursorHidden() const { return scr().cursor().hidden; }
  bool IsAltScreen() const { return scr_ == 1; }
  // True while the cursor waits behind the last column for the next character to wrap.
  bool AtPhantom() const { return at_phantom_; }

  // Lines pushed into the active screen's scrollback since it was made; 0 when it has none.
  int64_t ScrolledOff() const;
  // The active screen's wrap flag of row y (false outside the grid).
  bool Wrapped(int y) const { return scr().Wrapped(y); }
  // The main screen's scrollback.
  const Scrollback* GetScrollback() const { return scrs_[0]->scrollback(); }
  void ClearScrollback();
  void DisableAltScrollback() { scrs_[1]->DisableScrollback(); }

  // Resizes both screens; see the .cc for the order of the steps.
  void Resize(int width, int height);

  // Input for the child, encoded by the modes in force and written to the reply pipe (so they
  // wait, like replies, for the pipe's reader). A key or event without an encoding writes
  // nothing.
  // Legacy key sequences; alt sends ESC first.
  void SendKey(const KeyPressEvent& k);
  // Mouse reports in the SGR or X10 form, while a mouse reporting mode is set.
  void SendMouse(const MouseEvent& m);
  // Bracketed when the child asked for it, else with line ends turned into CR.
  void SendPaste(std::string_view text);
  // Any mouse reporting mode is set (DEC 9, 1000, 1001, 1002, 1003).
  bool MouseTracking() const;
  // All-motion reporting (DEC 1003) is set.
  bool MouseAnyMotion() const;

  // Owner-added handlers, tried before the defaults (the latest first).
  void RegisterCsiHandler(ansi::Cmd cmd, CsiHandler h);
  void RegisterEscHandler(ansi::Cmd cmd, EscHandler h);
  void RegisterOscHandler(int cmd, OscHandler h);
  void RegisterApcHandler(ApcHandler h);

  // The mode table.
  ansi::ModeSetting GetMode(ansi::Mode m) const { return modes_.Get(m); }
  bool IsModeSet(ansi::Mode m) const { return modes_.IsSet(m); }
  // Sets a mode with its full effect: log line, table entry, screen effects, callbacks.
  void SetMode(ansi::Mode m, ansi::ModeSetting s);
  // Forces the alternate screen on or off without log lines or mode callbacks.
  void SetAltScreen(bool on);

  // Tab stops of the current width, in column order.
  std::vector<int> TabStops() const;

  // Access for the screens' owners (views, snapshots) and tests.
  const Screen& MainScreen() const { return *scrs_[0]; }
  const Screen& AltScreen() const { return *scrs_[1]; }
  const Screen& ActiveScreen() const { return scr(); }

  // Mode tables, screen copies and snapshots (snapshot.cc); none of them fails. The mode table's
  // ANSI and DEC entries, in no particular order.
  std::vector<ModeEntry> ModeTable() const;
  // Writes each entry into the table without effects or callbacks, then shows the alternate
  // screen exactly when DEC 1047 or 1049 is set.
  void SetModeTable(std::span<const ModeEntry> entries);
  // Copies src's table entries over this one's (others stay) without effects, then switches to
  // the alternate screen when DEC 1047 or 1049 is now set. Nothing for null or this.
  void CopyModesFrom(const Emulator* src);
  // Copies both screens' grids, cursors, scroll regions and wrap flags, the active screen, the
  // character sets and shift state, the OSC colours, title, icon name and directory, and the
  // printing state. Not copied: scrollback, modes, default colours, palette, tab stops (this
  // emulator keeps its own; columns a wider copy adds get a stop every 8), parser state and
  // callbacks. Nothing for null or this.
  void CopyScreenFrom(const Emulator* src);
  // Both screens rendered row by row, with flags, cursors and which screen is shown.
  ScreenSnaps SnapScreens() const;
  // Repaints each screen from its snapshot through the parser (one with no lines stays as it
  // is), restores flags and cursors, then shows the screen alt_screen names, without callbacks.
  // Replies the rendered text provokes go into the reply pipe like any others.
  void PaintScreens(const ScreenSnap& main, const ScreenSnap& alt, bool alt_screen);

 private:
  // ansi::Handler
  void Print(char32_t r) override;
  void PrintAscii(std::string_view run) override;
  void Execute(uint8_t code) override;
  void HandleCsi(ansi::Cmd cmd, ansi::Params params) override;
  void HandleEsc(ansi::Cmd cmd) override;
  void HandleDcs(ansi::Cmd cmd, ansi::Params params, std::string_view data) override;
  void HandleOsc(int cmd, std::string_view data) override;
  void HandlePm(std::string_view data) override;
  void HandleApc(std::string_view data) override;
  void HandleSos(std::string_view data) override;

  Screen& scr() { return *scrs_[static_cast<size_t>(scr_)]; }
  const Screen& scr() const { return *scrs_[static_cast<size_t>(scr_)]; }

  // Printing.
  void FlushGrapheme();
  void HandleGrapheme(std::string_view content, int width);
  // Prints printable ASCII bytes, each a cluster of width 1, as HandleGrapheme would one by one.
  void PrintRun(std::string_view bytes);

  // Operations shared by the control functions.
  void Index();
  void ReverseIndex();
  void LineFeed();
  void CarriageReturn();
  void Backspace();
  void HorizontalTab(int n);
  void SetTabStop(int col);
  void ResetTabStops(int width);
  void FullReset();
  void Reply(std::string_view bytes);
  void ResetModes();
  void StoreMode(ansi::Mode m, ansi::ModeSetting s);
  void SetAltScreenMode(bool on);
  static ScreenSnap SnapScreen(const Screen& s);
  void PaintScreen(int index, const ScreenSnap& snap);
  void ApplyModeEffect(ansi::Mode m, bool on);
  void ResizeKeepingLines(Screen& s, int width, int height, int& cursor_row);

  // Control functions.
  // Moves to (x, y) in screen coordinates: clamped to the screen, or with origin mode on into
  // the scroll region. Clears the phantom state.
  void MoveCursorOriginAware(int x, int y);
  void BackTab(int n);
  void EraseCharacters(int n);
  bool EraseInDisplay(int how);
  bool EraseInLine(int how);
  bool SetTopBottomMargins(const ansi::Params& p);
  bool SetLeftRightMargins(const ansi::Params& p);
  void Repeat(int n);
  void RegisterDefaultCsiHandlers();
  void RegisterDefaultOscHandlers();
  bool HandleTitleOsc(int cmd, std::string_view data);
  bool HandleColorOsc(int cmd, std::string_view data);

  void RegisterDefaultHandlers();
  void RegisterCcHandler(uint8_t code, CcHandler h);
  void LogUnhandled(std::string_view format, const std::string& a, const std::string* b = nullptr);

  struct Handlers {
    std::array<std::vector<CcHandler>, 256> cc;
    std::unordered_map<ansi::Cmd, std::vector<CsiHandler>> csi;
    std::unordered_map<ansi::Cmd, std::vector<EscHandler>> esc;
    std::unordered_map<ansi::Cmd, std::vector<DcsHandler>> dcs;
    std::unordered_map<int, std::vector<OscHandler>> osc;
    std::vector<ApcHandler> apc;
    std::vector<SosHandler> sos;
    std::vector<PmHandler> pm;
  };

  Handlers handlers_;
  std::array<ansi::Color, 256> colors_{};
  std::array<std::unique_ptr<Screen>, 2> scrs_;
  int scr_ = 0;
  std::array<const CharSet*, 4> charsets_{};
  std::shared_ptr<const base::Logger> logger_;
  ansi::Color default_fg_ = ansi::Color::Rgb(0xFF, 0xFF, 0xFF);
  ansi::Color default_bg_ = ansi::Color::Rgb(0, 0, 0);
  ansi::Color default_cur_ = ansi::Color::Rgb(0xFF, 0xFF, 0xFF);
  ansi::Color fg_color_, bg_color_, cur_color_;
  ansi::Modes modes_;
  // Modes read on every character or line, kept in step with modes_ by StoreMode.
  bool autowrap_ = true;
  bool origin_ = false;
  bool newline_ = false;
  char32_t last_char_ = 0;
  std::string grapheme_;
  ansi::Parser parser_;
  Callbacks cb_;
  std::string icon_name_, title_, cwd_;
  std::vector<bool> tabstops_;
  ReplyPipe pipe_;
  int gl_ = 0, gr_ = 0, gsingle_ = 0;
  std::atomic<bool> closed_{false};
  bool at_phantom_ = false;
};

}  // namespace vantrel::vt
