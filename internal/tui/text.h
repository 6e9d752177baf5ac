// Text measured in display cells: width by grapheme cluster (a wide one two cells, combining
// marks none, as the screen draws them), filling with blanks, cutting at cluster boundaries and
// word wrapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::tui {

// The cells s takes on the screen.
int Width(std::string_view s);
// s followed by blanks up to width n; s itself, never cut, when it is n wide or wider.
std::string Pad(std::string_view s, int n);
// The longest prefix of s made of whole grapheme clusters that is at most n cells wide.
std::string Cut(std::string_view s, int n);
// s broken into lines at most n cells wide: words (runs without white space) joined by one
// blank while they fit, a word wider than n broken at cluster boundaries. A cluster wider than
// n takes a line alone. No words, no lines.
std::vector<std::string> Wrap(std::string_view s, int n);

}  // namespace vantrel::tui
