// The records of what the panes do to files: the text viewer, a copy or move (picked up, asked
// for, under way), the one-line field editor with the rename that uses it, and the quick search.
// All of them belong to the UI task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/across/across.h"
#include "internal/vpntui/app.h"
#include "term/display/screen.h"

namespace vantrel::vpntui {

// --- Viewer -------------------------------------------------------------------------------------

// The largest file the viewer opens, and the read limit.
inline constexpr int64_t viewMax = 2097152;
// The top line that End asks for; the next drawing clamps it to the last page.
inline constexpr int viewEnd = 1073741824;

// The lower-cased extension of a name or path with its dot, or "" when it has none. A name
// ending in "." has the extension "."; a name that begins with its only dot is its own extension.
std::string viewExt(std::string_view name);
bool viewIsText(std::string_view ext);
bool viewIsPicture(std::string_view ext);
// The lines of a file's bytes as the viewer shows them: CR LF as LF, U+FFFD for each byte that
// does not decode, tab stops every 4 columns, other control characters as blanks, no empty last
// line after a final line break.
std::vector<std::string> textLines(std::string_view bytes);

struct Viewing {
  std::string dev;
  std::string id;
  std::string path;
  std::string name;
  std::vector<std::string> lines;
  bool loading = false;
  std::string err;
  int top = 0;
  int w = 0;
  std::optional<std::vector<std::string>> wrapped;

  // The lines cut to at most w columns, made once per width.
  const std::vector<std::string>& wrap(int w);
};

// --- The one-line field editor ------------------------------------------------------------------

struct field {
  std::u32string val;
  int pos = 0;         // the caret, 0..size; -1: drawn without one
  bool fresh = false;  // the selection (characters 0..sel-1) is live
  int sel = 0;

  static field Of(std::string_view text, int pos, int sel, bool fresh);
  std::string text() const;
  void key(const display::KeyEvent& ev);
  void draw(display::Screen& s, int x, int y, int w, const display::Style& base) const;
};

struct Renaming : field {
  std::string dev;
  std::string id;
  std::string dir;
  std::string name;
};

// --- Copy and move ------------------------------------------------------------------------------

struct Clip {
  bool move = false;
  std::string from;  // device id of the source, "local" for this machine
  std::string dev;   // its device name
  std::string dir;   // the source folder as the source device writes it
  std::vector<std::string> paths;
  std::string what;  // the label shown
};

struct Carrying {
  bool move = false;
  std::function<void()> stop;
  across::Progress prog;
  std::shared_ptr<across::Pusher> p;
  std::weak_ptr<Modal> question;  // the clash question open for this job, if any
};

struct Asking {
  std::shared_ptr<Clip> c;
  std::string to;
  std::string toDev;
  field f;
  int focus = 0;  // 0 the path field, 1 Copy or Move, 2 Cancel
};

// The answers of the clash question, in the order of its buttons.
inline const std::vector<across::Choice> clashChoices = {
    across::kOverwrite, across::kOverwriteAll, across::kSkip, across::kSkipAll, across::kCancel};

// Decimal digits grouped by three with ",".
std::string commas(int64_t n);
// Whether a destination is a whole path: "/" or "\" first, or ":" second.
bool absFar(std::string_view dst);

// --- Quick search -------------------------------------------------------------------------------

struct Search {
  Focus where = onTree;
  std::string q;
};

// A row the search sees: what the cursor is set to, and what is matched.
struct searchRow {
  std::string key;
  std::string label;
  bool operator==(const searchRow&) const = default;
};

}  // namespace vantrel::vpntui
