#include "internal/tui/border.h"

#include <algorithm>

#include "internal/tui/text.h"

namespace vantrel::tui::border {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

void Top(display::Screen& screen, const Styles& st, int x0, int y0, int d,
         std::string_view title) {
  screen.PutString(x0, y0, "┌─", st.Frame);
  const std::string t = " " + Cut(title, d - 4) + " ";
  const int tw = Width(t);
  screen.PutString(x0 + 2, y0, t, st.Title);
  screen.PutString(x0 + 2 + tw, y0, Repeat("─", std::max(d - tw - 1, 0)) + "┐", st.Frame);
}

}  // namespace vantrel::tui::border
