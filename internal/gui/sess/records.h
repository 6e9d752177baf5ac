// The session records that cross the session link: a session's summary, what one window sees of
// a session (frames, their lines and spans, scroll-back pages), the keys and mouse gestures a
// window sends, and the copy of a raw log. Their JSON is the system's: written by explicit code
// in a fixed key order, with members left out where they are empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/gui/sess/rawlog.h"

namespace vantrel::sess {

// A session summary.
struct Info {
  std::string id;    // "s" and a number
  std::string name;  // the title as shown
  std::string dir;   // the child's current folder; left out when empty
  int cols = 0;      // the console grid
  int rows = 0;
  bool alive = false;   // the child still runs
  bool shared = false;  // offered to watch-only guests; left out when false
  friend bool operator==(const Info&, const Info&) = default;
};

// {"id","name","dir","cols","rows","alive","shared"}.
void WriteInfo(base::json::Writer& w, const Info& info);
std::string InfoJSON(const Info& info);

// A run of cells with one style.
struct Span {
  std::string t;  // the cells' characters; an empty cell gives a blank
  int w = 0;      // width in cells
  bool d = false;  // every cell of the run is double width; left out when false
  // Colours as "#rrggbb" in lower case; empty (left out) for the default.
  std::string f;
  std::string b;
  // Attribute bits (bold 1, faint 2, italic 4, blink 8, rapid blink 16, reverse 32, conceal 64,
  // strike-through 128) and the underline style (0 none, 1 single, 2 double, 3 curly, 4 dotted,
  // 5 dashed); left out when 0.
  uint8_t a = 0;
  uint8_t u = 0;
  std::string l;  // the hyperlink the cells carry; left out when empty
  friend bool operator==(const Span&, const Span&) = default;
};

// One row of a frame or of a scroll-back page.
struct Line {
  std::vector<Span> s;  // the row's runs, left to right
  bool w = false;       // the row continues the row above (a soft wrap); left out when false
  friend bool operator==(const Line&, const Line&) = default;
};

// What one window sees.
struct Frame {
  int cols = 0;  // the window's width in cells
  int rows = 0;  // rows in the frame; l has exactly this many
  std::vector<Line> l;
  int64_t gen = 0;   // the session's buffer generation: a change means the history was cleared
  int cur_x = 0;     // the cursor in the frame; the row may lie outside it
  int cur_y = 0;
  bool cur_v = false;  // the cursor is to be drawn: visible and inside the frame
  bool alt = false;    // the alternate screen is current
  bool mouse = false;  // alternate screen only: the child tracks the mouse; left out when false
  // Main screen: the session-wide number of the top line, counting every line ever pushed into
  // the session's scroll-back; 0 on the alternate screen.
  int64_t base = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// One scroll-back page: the lines above the screen, folded to the window's width.
struct Scroll {
  int64_t base = 0;     // session-wide number of the first line of l
  std::vector<Line> l;  // oldest first
  bool top = false;     // no older lines exist (always so on the alternate screen)
  int64_t back = 0;     // the page these lines were rebuilt for
  int64_t chunk = 0;    // raw output bytes per page
  friend bool operator==(const Scroll&, const Scroll&) = default;
};

// {"t","w","d","f","b","a","u","l"}.
void WriteSpan(base::json::Writer& w, const Span& span);
// {"s":[...],"w"}.
void WriteLine(base::json::Writer& w, const Line& line);
// {"c","r","l":[...],"g","x","y","v","alt","mo","b"}.
void WriteFrame(base::json::Writer& w, const Frame& frame);
std::string FrameJSON(const Frame& frame);
// {"b","l":[...],"top","back","chunk"}.
void WriteScroll(base::json::Writer& w, const Scroll& scroll);
std::string ScrollJSON(const Scroll& scroll);

// A clipboard text a child set, with its number in the session.
struct Clip {
  int64_t n = 0;
  std::string t;
  friend bool operator==(const Clip&, const Clip&) = default;
};

// One key from a window, named as a browser names it: a character ("a", "A", " ") or a name
// ("Enter", "Tab", "Backspace", "Escape", "ArrowUp", "F5", ...).
struct KeyPress {
  std::string k;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  // An Enter meant as a line break inside the program's input rather than a submit.
  bool soft = false;
  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

// {"k","c","a","s","n"}, members matched as the session link's other end writes them (names
// case-insensitively, the last of repeated names winning). A member of the wrong kind is an
// error; null or an absent member leaves the field empty.
base::Result<KeyPress> DecodeKeyPress(const base::json::OrderedJson& v);
base::Result<KeyPress> ParseKeyPress(std::string_view text);

// One mouse gesture from a window, at a cell of its frame.
struct MousePress {
  int x = 0;
  int y = 0;
  // "left", "middle", "right", "none", "wheelup", "wheeldown", "wheelleft" or "wheelright".
  std::string b;
  // "motion", "release", or anything else (empty) for a press.
  std::string k;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  friend bool operator==(const MousePress&, const MousePress&) = default;
};

// {"x","y","b","k","c","a","s"}, read as DecodeKeyPress reads. Positions beyond the range of an
// int are held at its ends.
base::Result<MousePress> DecodeMousePress(const base::json::OrderedJson& v);
base::Result<MousePress> ParseMousePress(std::string_view text);

// A copy of a session's raw log.
struct RawDump {
  int64_t total = 0;       // bytes the child has written since the session began
  int64_t start = 0;       // offset of the first kept byte
  bool start_alt = false;  // the oldest kept chunk began on the alternate screen
  std::vector<SizeMark> sizes;
  int cols = 0;  // the grid now
  int rows = 0;
  std::string b;  // the kept bytes
};

// {"total","start","startAlt","sizes":[{"at","cols","rows"}],"cols","rows","b"}, "b" in Base64.
void WriteRawDump(base::json::Writer& w, const RawDump& dump);
std::string RawDumpJSON(const RawDump& dump);

}  // namespace vantrel::sess
