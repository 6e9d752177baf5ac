// Character sets that G0-G3 can hold: DEC special graphics and the British set. A set maps some
// single bytes to the text shown in their place; a null set is plain ASCII.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vantrel::vt {

class CharSet {
 public:
  constexpr CharSet() = default;
  // The text the byte stands for, or an empty view when the set leaves it alone.
  std::string_view Map(uint8_t b) const { return b < 128 ? map_[b] : std::string_view(); }
  constexpr void Set(uint8_t b, std::string_view text) { map_[b] = text; }

 private:
  std::array<std::string_view, 128> map_{};
};

// The DEC special graphics set (line drawing).
const CharSet& SpecialDrawing();
// The British set: # is the pound sign.
const CharSet& UK();

}  // namespace vantrel::vt
