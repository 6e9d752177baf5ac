// Input events that the emulator encodes for the child: key presses with their codes and
// modifiers, mouse events and their buttons. Sessions build these from what a window sends.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel::vt {

// Modifier bits of keys and mouse events.
using KeyMod = uint16_t;
inline constexpr KeyMod kModShift = 1;
inline constexpr KeyMod kModAlt = 2;
inline constexpr KeyMod kModCtrl = 4;
inline constexpr KeyMod kModMeta = 8;

// Keys that are characters carry their code point. Special keys have codes above the Unicode
// range: kKeyExtended plus an index. Indexes not named here belong to keys we never encode.
inline constexpr char32_t kKeyExtended = 0x110000;

inline constexpr char32_t kKeyUp = kKeyExtended + 0x01;
inline constexpr char32_t kKeyDown = kKeyExtended + 0x02;
inline constexpr char32_t kKeyRight = kKeyExtended + 0x03;
inline constexpr char32_t kKeyLeft = kKeyExtended + 0x04;
inline constexpr char32_t kKeyInsert = kKeyExtended + 0x07;
inline constexpr char32_t kKeyDelete = kKeyExtended + 0x08;
inline constexpr char32_t kKeyPgUp = kKeyExtended + 0x0A;
inline constexpr char32_t kKeyPgDown = kKeyExtended + 0x0B;
inline constexpr char32_t kKeyHome = kKeyExtended + 0x0C;
inline constexpr char32_t kKeyEnd = kKeyExtended + 0x0D;

// The keypad keys sit between the navigation and the function keys.
inline constexpr char32_t kKeyKpEnter = kKeyExtended + 0x0E;
inline constexpr char32_t kKeyKpEqual = kKeyExtended + 0x0F;
inline constexpr char32_t kKeyKpMultiply = kKeyExtended + 0x10;
inline constexpr char32_t kKeyKpPlus = kKeyExtended + 0x11;
inline constexpr char32_t kKeyKpComma = kKeyExtended + 0x12;
inline constexpr char32_t kKeyKpMinus = kKeyExtended + 0x13;
inline constexpr char32_t kKeyKpDecimal = kKeyExtended + 0x14;
inline constexpr char32_t kKeyKp0 = kKeyExtended + 0x16;  // kKeyKp0 + n is keypad digit n
inline constexpr char32_t kKeyKp9 = kKeyKp0 + 9;

inline constexpr char32_t kKeyF1 = kKeyExtended + 0x2C;  // kKeyF1 + n - 1 is Fn
inline constexpr char32_t kKeyF12 = kKeyF1 + 11;

// Keys that are control characters carry that character as their code.
inline constexpr char32_t kKeyTab = 0x09;
inline constexpr char32_t kKeyEnter = 0x0D;
inline constexpr char32_t kKeyEscape = 0x1B;
inline constexpr char32_t kKeySpace = 0x20;
inline constexpr char32_t kKeyBackspace = 0x7F;

// One key press. text is what the key types, when it types something plainly (no modifiers);
// shifted_code and base_code (the key with shift, the key on a US layout) are informative only.
struct KeyPressEvent {
  std::string text;
  KeyMod mod = 0;
  char32_t code = 0;
  char32_t shifted_code = 0;
  char32_t base_code = 0;
  bool is_repeat = false;
};

// Mouse buttons by number; any other value reports as button code 255.
enum class MouseButton : uint8_t {
  kNone = 0,
  kLeft = 1,
  kMiddle = 2,
  kRight = 3,
  kWheelUp = 4,
  kWheelDown = 5,
  kWheelLeft = 6,
  kWheelRight = 7,
  kBackward = 8,
  kForward = 9,
  kButton10 = 10,
  kButton11 = 11,
};

enum class MouseEventKind : uint8_t { kPress, kRelease, kMotion };

// A mouse event at a cell: x is the column and y the row, both from 0.
struct MouseEvent {
  MouseEventKind kind = MouseEventKind::kPress;
  int x = 0;
  int y = 0;
  MouseButton button = MouseButton::kNone;
  KeyMod mod = 0;
};

}  // namespace vantrel::vt
