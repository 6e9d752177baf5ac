// Keys as the terminal UIs read them, and the decoder that turns the bytes a terminal sends into
// keys: control characters, UTF-8 text, Alt as an ESC prefix and the xterm family's cursor,
// editing and function-key sequences with their modifiers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace vantrel::display {

// A key code. Ctrl with a letter or one of @ [ \ ] ^ _ arrives as the code of that character (the
// capital letter for letters) with kModCtrl; character keys are kKeyRune with the character.
enum Key : int32_t {
  kKeyBackspace = 8,  // terminals send either 8 or 127 for the Backspace key
  kKeyTab = 9,
  kKeyEnter = 13,
  kKeyEscape = 27,
  kKeyBackspace2 = 127,
  kKeyRune = 256,
  kKeyUp,
  kKeyDown,
  kKeyRight,
  kKeyLeft,
  kKeyHome,
  kKeyEnd,
  kKeyPgUp,
  kKeyPgDn,
  kKeyInsert,
  kKeyDelete,
  kKeyBacktab,
  kKeyF1,  // kKeyF1 + n - 1 is Fn, up to F24
  kKeyF24 = kKeyF1 + 23,
};

inline constexpr Key KeyF(int n) { return static_cast<Key>(kKeyF1 + n - 1); }

using ModMask = uint8_t;
inline constexpr ModMask kModNone = 0;
inline constexpr ModMask kModShift = 1;
inline constexpr ModMask kModCtrl = 2;
inline constexpr ModMask kModAlt = 4;

struct KeyEvent {
  Key key = kKeyRune;
  char32_t rune = 0;  // the character of a kKeyRune key; 0 for every other key
  ModMask mods = kModNone;
  base::Time when;

  // "F5", "Ctrl+B", "Shift+F6", "Alt+x", "Backtab", "Backspace", "Escape", "Space", "é".
  std::string Name() const;
  bool Is(Key k, ModMask m = kModNone) const { return key == k && mods == m; }
};

// The key decoder: a core fed bytes and the time, with a deadline for what it holds back. An
// ESC alone may start a sequence, so it becomes the Escape key only when nothing follows within
// kEscapeWait; a sequence or character cut short is dropped after the same wait, and sequences
// it does not know (mouse reports, pastes, focus notices) are dropped whole, so input never
// stalls.
class KeyDecoder {
 public:
  static constexpr base::Duration kEscapeWait = std::chrono::milliseconds(50);
  // A sequence longer than this without its final byte is garbage and is dropped.
  static constexpr size_t kMaxSequence = 64;

  // Decodes bytes read at now; appends the keys they complete.
  void Feed(std::string_view bytes, base::Time now, std::vector<KeyEvent>& out);
  // When Expire must run; nullopt while nothing is held back.
  std::optional<base::Time> Deadline() const;
  // Settles what is held back once its wait has passed: a lone ESC is the Escape key, ESC with
  // "[" or "O" is Alt with that character, anything else cut short is dropped.
  void Expire(base::Time now, std::vector<KeyEvent>& out);

 private:
  void Parse(base::Time now, std::vector<KeyEvent>& out);

  std::string held_;
  base::Time last_;
};

}  // namespace vantrel::display
