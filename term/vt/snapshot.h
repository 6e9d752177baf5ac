// An emulator's state outside the emulator: mode table entries and screen snapshots with their
// JSON forms, and the rendering of a row as terminal output that paints it back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "term/vt/cell.h"

namespace vantrel::vt {

// One entry of the mode table.
struct ModeEntry {
  int n = 0;         // the mode number
  bool dec = false;  // a DEC private mode; else an ANSI mode
  uint8_t set = 0;   // an ansi::ModeSetting: 0 not recognised, 1 set, 2 reset, 3 and 4 permanent

  // {"n":20,"set":1}; "dec" only when true.
  void WriteJson(base::json::Writer& w) const;
  static base::Result<ModeEntry> FromJson(const base::json::Json& v);

  friend bool operator==(const ModeEntry&, const ModeEntry&) = default;
};

// A snapshot of one screen.
struct ScreenSnap {
  std::vector<std::string> lines;  // each row rendered by RenderRow, top to bottom
  std::vector<bool> wrapped;       // the rows' wrap flags
  int x = 0, y = 0;                // the cursor
  bool hidden = false;             // the cursor is hidden

  // {"lines":[...],"wrapped":[...],"x":0,"y":0,"hidden":true}; "wrapped" only when not empty,
  // "hidden" only when true.
  void WriteJson(base::json::Writer& w) const;
  static base::Result<ScreenSnap> FromJson(const base::json::Json& v);

  friend bool operator==(const ScreenSnap&, const ScreenSnap&) = default;
};

// Both screens of an emulator and which one was shown.
struct ScreenSnaps {
  ScreenSnap main;
  ScreenSnap alt;
  bool alt_screen = false;
};

// The row as terminal output that the emulator's parser turns back into the same cells when it
// is printed from column 0: styles as SGR, hyperlinks as OSC 8, a cursor step after a cell that
// takes no width, trailing blank cells dropped and the default style restored at the end. A row
// of blank cells renders as "".
std::string RenderRow(std::span<const Cell> row);

}  // namespace vantrel::vt
