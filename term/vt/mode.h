// Terminal modes as the emulator's table keeps them: an ANSI or DEC (private) mode number and
// its setting.
#pragma once

#include <cstdint>

namespace vantrel::vt {

struct Mode {
  bool dec = false;
  int number = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
  friend auto operator<=>(const Mode&, const Mode&) = default;
};

inline constexpr Mode DECMode(int n) { return Mode{true, n}; }
inline constexpr Mode ANSIMode(int n) { return Mode{false, n}; }

enum class ModeSetting : uint8_t {
  kNotRecognized = 0,
  kSet = 1,
  kReset = 2,
  kPermanentlySet = 3,
  kPermanentlyReset = 4,
};

inline constexpr bool IsOn(ModeSetting s) {
  return s == ModeSetting::kSet || s == ModeSetting::kPermanentlySet;
}

}  // namespace vantrel::vt
