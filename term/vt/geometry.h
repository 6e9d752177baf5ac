// Positions and rectangles on a cell grid: columns and rows from zero, rectangles with an
// inclusive minimum and an exclusive maximum.
#pragma once

#include <string>

namespace vantrel::vt {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  // "(x,y)", the form log lines use.
  std::string String() const { return "(" + std::to_string(x) + "," + std::to_string(y) + ")"; }
};

struct Rect {
  Point min;
  Point max;
  int Dx() const { return max.x - min.x; }
  int Dy() const { return max.y - min.y; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline Rect MakeRect(int x0, int y0, int x1, int y1) { return Rect{{x0, y0}, {x1, y1}}; }

}  // namespace vantrel::vt
