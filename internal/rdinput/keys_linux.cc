// Scan codes and virtual keys as Linux input key codes, which the X server's keyboard map is
// laid out by (X key code = input key code + 8).
#include <linux/input-event-codes.h>

#include "internal/rdinput/rdinput.h"

namespace vantrel::rdinput {

uint16_t EvdevKey(uint16_t scan, bool extended, uint16_t vk) {
  if (vk != 0) {
    switch (vk) {
      case 0x13:
        return KEY_PAUSE;
      case 0x90:
        return KEY_NUMLOCK;
      case 0x15:
        return KEY_HANGEUL;  // Hangul/English and Kana mode
      case 0x19:
        return KEY_HANJA;
      default:
        return 0;
    }
  }
  if (extended) {
    switch (scan) {
      case 0x1C:
        return KEY_KPENTER;
      case 0x1D:
        return KEY_RIGHTCTRL;
      case 0x35:
        return KEY_KPSLASH;
      case 0x37:
        return KEY_SYSRQ;
      case 0x38:
        return KEY_RIGHTALT;
      case 0x47:
        return KEY_HOME;
      case 0x48:
        return KEY_UP;
      case 0x49:
        return KEY_PAGEUP;
      case 0x4B:
        return KEY_LEFT;
      case 0x4D:
        return KEY_RIGHT;
      case 0x4F:
        return KEY_END;
      case 0x50:
        return KEY_DOWN;
      case 0x51:
        return KEY_PAGEDOWN;
      case 0x52:
        return KEY_INSERT;
      case 0x53:
        return KEY_DELETE;
      case 0x5B:
        return KEY_LEFTMETA;
      case 0x5C:
        return KEY_RIGHTMETA;
      case 0x5D:
        return KEY_COMPOSE;
      default:
        return 0;
    }
  }
  // From Escape to F12 the input key codes are the set-1 scan codes themselves.
  if (scan >= 0x01 && scan <= 0x58 && scan != 0x54 && scan != 0x55) return scan;
  if (scan >= 0x64 && scan <= 0x6E) return KEY_F13 + (scan - 0x64);
  switch (scan) {
    case 0x73:
      return KEY_RO;
    case 0x76:
      return KEY_F24;
    case 0x7D:
      return KEY_YEN;
    default:
      return 0;
  }
}

}  // namespace vantrel::rdinput
