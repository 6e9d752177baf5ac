// Splitting pending printed text into grapheme clusters with their display width in cells.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel::vt {

struct Cluster {
  size_t size = 0;  // bytes of the first cluster (at least 1 for non-empty text)
  int width = 0;    // cells it takes
};

// The first grapheme cluster of text, measured as one unit.
Cluster FirstCluster(std::string_view text);

}  // namespace vantrel::vt
