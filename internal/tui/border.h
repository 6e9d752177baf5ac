// Pieces of the boxes that frames and overlays share.
#pragma once

#include <string>
#include <string_view>

#include "internal/tui/styles.h"
#include "term/display/screen.h"

namespace vantrel::tui::border {

std::string Repeat(std::string_view s, int n);

// The top border of a box with inner width d: "┌─", the title (cut to d - 4) between two blanks,
// then "─" up to the corner "┐".
void Top(display::Screen& screen, const Styles& st, int x0, int y0, int d,
         std::string_view title);

}  // namespace vantrel::tui::border
