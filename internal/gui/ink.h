// The ink overlay's plain parts: the orders that main windows and the ink page send it (a tool
// or a rectangle in CSS pixels of the sending page), the conversion of such a rectangle to
// screen pixels against a window, and the process-wide queue through which those orders reach
// the window thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantrel::gui {

// A tool or copy order: the tool, a rectangle in CSS pixels of the sending page's viewport and
// that page's document client width in CSS pixels.
struct inkOrder {
  std::string tool;
  double x = 0, y = 0, w = 0, h = 0, cw = 0;
};
// Decodes an order; absent members keep their zero value, a member of the wrong kind fails.
base::Result<inkOrder> decodeInkOrder(std::string_view text);

// A rectangle in screen pixels, right and bottom exclusive.
struct screenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const screenRect&, const screenRect&) = default;
};

// What a window shows of itself: its client area's origin on the screen (nothing when it cannot
// be mapped) and its size in pixels (nothing when it cannot be read).
struct clientArea {
  std::optional<std::pair<int, int>> origin;
  std::optional<std::pair<int, int>> size;
};

// A page rectangle in screen pixels: the rectangle, or the error text, and the scale used.
struct cssPlace {
  screenRect rect;
  std::string err;
  double scale = 0;
};
// Converts the order's rectangle against the window (null: none), scaled by the client width in
// pixels over the page's client width, rounded outwards so that all of it is inside.
cssPlace cssToScreen(const clientArea* win, const inkOrder& order);

// The orders waiting for the window thread, in the order they came; one list for the process.
class inkQueue {
 public:
  struct op {
    std::string name, arg;
  };
  void push(std::string name, std::string arg);
  // The whole list, leaving it empty.
  std::vector<op> take();

 private:
  std::mutex mu_;
  std::vector<op> ops_;  // guarded by mu_
};
inkQueue& overlayQueue();

}  // namespace vantrel::gui
