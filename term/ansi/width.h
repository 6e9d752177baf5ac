// Grapheme clusters and their display width in cells, by the Unicode text segmentation and East
// Asian width rules (utf8proc), with a switch that makes ambiguous-width characters wide.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::ansi {

// How a cluster's width is measured. Cells are measured with GraphemeWidth: it gives emoji
// sequences, flags and conjoining jamo the two cells that terminals draw them in, where summing
// their characters would give 4 or 6. WcWidth is there for counting as wcwidth does.
enum Method : uint8_t {
  // The sum of its characters' widths, as wcwidth would give them.
  WcWidth = 0,
  // The cluster as one unit: the widest of its characters, 2 for an emoji presentation selector
  // or a flag, never more than 2.
  GraphemeWidth = 1,
};

struct GraphemeCluster {
  std::string_view cluster;  // the first cluster of the text; empty for empty text
  int width = 0;
};

// The first grapheme cluster of text and its width in cells. Bytes that are not UTF-8 are
// clusters of their own, one cell wide (they print as U+FFFD).
GraphemeCluster FirstGraphemeCluster(std::string_view text, Method method);

// One character's width: 0 for controls, combining and other zero-width characters, 2 for wide
// and fullwidth ones (and for ambiguous ones while the switch is on), else 1.
int RuneWidth(char32_t r);

// The environment variable read at start-up; a true value ("1", "t", "true" in any of Go's
// spellings) makes ambiguous-width characters two cells wide under both methods.
inline constexpr const char* kAmbiguousWideEnv = "VANTREL_AMBIGUOUS_WIDE";
bool AmbiguousWide();
// Overrides the switch for the whole process (for tests and for owners with a setting of their
// own).
void SetAmbiguousWide(bool wide);

}  // namespace vantrel::ansi
