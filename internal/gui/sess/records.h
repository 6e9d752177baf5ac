// The session records that cross the session link: a session's summary, the keys and mouse
// gestures a window sends, and the copy of a raw log. Their JSON is the system's: written by
// explicit code in a fixed key order, with members left out where they are empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One key from a window, named as a browser names it: a character ("a", "A", " ") or a name
// ("Enter", "Tab", "Backspace", "Escape", "ArrowUp", "F5", ...).
struct KeyPress {
  std::string k;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  // An Enter meant as a line break inside the program's input rather than a submit.
  bool soft = false;
};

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
};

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
