// Test helpers: reading back what the kit drew on an in-memory screen.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "term/display/screen.h"

namespace vantrel::tui::tui_testing {

// An initialised in-memory screen.
inline std::unique_ptr<display::Screen> MemoryScreen(int w, int h) {
  auto s = display::Screen::NewMemory(w, h);
  (void)s->Init();
  return s;
}

// The text of cells [x, x + n) of row y, the right halves of wide clusters left out.
inline std::string Text(const display::Screen& s, int y, int x = 0, int n = -1) {
  if (n < 0) n = s.Width() - x;
  std::string out;
  for (int i = x; i < x + n; ++i) {
    display::Content c = s.GetContent(i, y);
    if (c.width != 0) out += c.text;
  }
  return out;
}

inline std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace vantrel::tui::tui_testing

namespace vantrel::tui::tui_testing {

// A picture (plain PBM, P1) of QR lines as the screen shows them: each cell one module wide and
// two high ("█" both dark, "▀" the upper, "▄" the lower), scale pixels per module.
inline std::string QrPicture(const std::vector<std::string>& lines, int scale) {
  std::vector<std::vector<bool>> rows;
  for (const std::string& line : lines) {
    std::vector<bool> up, down;
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, 3, "█") == 0) {
        up.push_back(true), down.push_back(true), i += 3;
      } else if (line.compare(i, 3, "▀") == 0) {
        up.push_back(true), down.push_back(false), i += 3;
      } else if (line.compare(i, 3, "▄") == 0) {
        up.push_back(false), down.push_back(true), i += 3;
      } else {
        up.push_back(false), down.push_back(false), i += 1;
      }
    }
    rows.push_back(up);
    rows.push_back(down);
  }
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  std::string pbm = "P1\n" + std::to_string(width * static_cast<size_t>(scale)) + " " +
                    std::to_string(rows.size() * static_cast<size_t>(scale)) + "\n";
  for (const auto& r : rows) {
    std::string line;
    for (size_t x = 0; x < width; ++x) {
      const char bit = x < r.size() && r[x] ? '1' : '0';
      for (int i = 0; i < scale; ++i) (line += bit) += ' ';
    }
    line += '\n';
    for (int i = 0; i < scale; ++i) pbm += line;
  }
  return pbm;
}

}  // namespace vantrel::tui::tui_testing
