// Where an app window opens: the geometry remembered in window.json (one file for all windows,
// the last one moved wins), the checks a remembered rectangle must pass, the centred default and
// the cascade of a further window. Sizes are the toolkit's logical pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace vantrel::gui {

inline constexpr int kMinWidth = 960;
inline constexpr int kMinHeight = 600;
inline constexpr int kDefaultWidth = 1200;
inline constexpr int kDefaultHeight = 800;
// A further window opens this far right and down of the last active one.
inline constexpr int kCascade = 48;
// window.json is a few dozen bytes; anything longer is not one.
inline constexpr size_t kMaxGeometryFile = 4096;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// window.json: the normal (restored) rectangle and whether the window was maximised.
struct Geometry {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool max = false;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// "window.json" in the per-user folder.
base::Result<std::string> geometryPath();
// The remembered geometry; nothing when the file is missing, unreadable, not JSON of that shape
// (numbers outside 32 bits included), or has a width or height of 0 or less.
std::optional<Geometry> loadGeometry(const std::string& path);
// Compact JSON, mode 0600, the folder made 0700 when missing.
base::Error saveGeometry(const std::string& path, const Geometry& g);
std::string geometryJSON(const Geometry& g);

// Whether a rectangle can be used as it is: at least the minimum size, no larger than the
// monitors together span, and touching one of them.
bool sane(const Rect& r, std::span<const Rect> monitors);
// A rectangle of that size centred on the monitor.
Rect centered(int w, int h, const Rect& monitor);

struct Placement {
  Rect rect;
  bool max = false;
};
// Where a new window goes: right and down of the last active window when there is one (never
// maximised), else the remembered geometry; a rectangle that is not sane becomes the default
// size centred on the primary monitor, keeping the remembered maximised flag.
Placement place(const std::optional<Rect>& last_active, const std::optional<Geometry>& saved,
                std::span<const Rect> monitors, const Rect& primary);

}  // namespace vantrel::gui
