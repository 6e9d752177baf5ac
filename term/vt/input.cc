// The emulator's input encoders: legacy key sequences, X10 and SGR mouse reports and pastes,
// all written to the reply pipe for the child.
#include "term/vt/input.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "term/ansi/mode.h"
#include "term/vt/emulator.h"

namespace vantrel::vt {

namespace {

// The legacy bytes of a key with exactly these modifiers (alt already taken off), or nullopt
// when the table has no entry for it.
std::optional<std::string_view> LegacyKey(char32_t code, KeyMod mod, bool app_cursor,
                                          bool app_keypad) {
  if (mod == kModCtrl) {
    if (code == kKeySpace) return std::string_view("\x00", 1);
    if (code >= 'a' && code <= 'z') {
      static constexpr char kCtrlLetters[] =
          "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
          "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a";
      return std::string_view(kCtrlLetters + (code - 'a'), 1);
    }
    switch (code) {
      case '[':
        return "\x1b";
      case '\\':
        return "\x1c";
      case ']':
        return "\x1d";
      case '^':
        return "\x1e";
      case '_':
        return "\x1f";
      default:
        return std::nullopt;
    }
  }
  if (mod == kModShift) {
    if (code == kKeyTab) return "\x1b[Z";
    return std::nullopt;
  }
  if (mod != 0) return std::nullopt;
  if (code >= kKeyKp0 && code <= kKeyKp9) {
    static constexpr std::string_view kApp[] = {"\x1bOp", "\x1bOq", "\x1bOr", "\x1bOs", "\x1bOt",
                                                "\x1bOu", "\x1bOv", "\x1bOw", "\x1bOx", "\x1bOy"};
    static constexpr std::string_view kDigits = "0123456789";
    const size_t n = code - kKeyKp0;
    return app_keypad ? kApp[n] : kDigits.substr(n, 1);
  }
  switch (code) {
    case kKeyEnter:
      return "\r";
    case kKeyTab:
      return "\t";
    case kKeyBackspace:
      return "\x7f";
    case kKeyEscape:
      return "\x1b";
    case kKeyUp:
      return app_cursor ? "\x1bOA" : "\x1b[A";
    case kKeyDown:
      return app_cursor ? "\x1bOB" : "\x1b[B";
    case kKeyRight:
      return app_cursor ? "\x1bOC" : "\x1b[C";
    case kKeyLeft:
      return app_cursor ? "\x1bOD" : "\x1b[D";
    case kKeyInsert:
      return "\x1b[2~";
    case kKeyDelete:
      return "\x1b[3~";
    case kKeyHome:
      return "\x1b[H";
    case kKeyEnd:
      return "\x1b[F";
    case kKeyPgUp:
      return "\x1b[5~";
    case kKeyPgDown:
      return "\x1b[6~";
    case kKeyF1:
      return "\x1bOP";
    case kKeyF1 + 1:
      return "\x1bOQ";
    case kKeyF1 + 2:
      return "\x1bOR";
    case kKeyF1 + 3:
      return "\x1bOS";
    case kKeyF1 + 4:
      return "\x1b[15~";
    case kKeyF1 + 5:
      return "\x1b[17~";
    case kKeyF1 + 6:
      return "\x1b[18~";
    case kKeyF1 + 7:
      return "\x1b[19~";
    case kKeyF1 + 8:
      return "\x1b[20~";
    case kKeyF1 + 9:
      return "\x1b[21~";
    case kKeyF1 + 10:
      return "\x1b[23~";
    case kKeyF1 + 11:
      return "\x1b[24~";
    case kKeyKpEnter:
      return app_keypad ? "\x1bOM" : "\r";
    case kKeyKpEqual:
      return app_keypad ? "\x1bOX" : "=";
    case kKeyKpMultiply:
      return app_keypad ? "\x1bOj" : "*";
    case kKeyKpPlus:
      return app_keypad ? "\x1bOk" : "+";
    case kKeyKpComma:
      return app_keypad ? "\x1bOl" : ",";
    case kKeyKpMinus:
      return app_keypad ? "\x1bOm" : "-";
    case kKeyKpDecimal:
      return app_keypad ? "\x1bOn" : ".";
    default:
      return std::nullopt;
  }
}

int MouseButtonCode(MouseButton b) {
  const int n = static_cast<int>(b);
  if (b == MouseButton::kNone) return 3;
  if (n >= 1 && n <= 3) return n - 1;
  if (n >= 4 && n <= 7) return 0x40 + n - 4;
  if (n >= 8 && n <= 11) return 0x80 + n - 8;
  return 255;
}

// A code point for the X10 form: reduced into 0..255. Wide arithmetic, since coordinates come
// from the window and may be anything an int holds.
char32_t X10Byte(int64_t v) { return static_cast<char32_t>(((v % 256) + 256) % 256); }

// An SGR coordinate: the cell counted from 1, a negative one taken as its absolute value.
int64_t SgrCoord(int v) { return std::abs(static_cast<int64_t>(v)) + 1; }

}  // namespace

bool Emulator::MouseTracking() const {
  return modes_.IsSet(ansi::ModeMouseX10) || modes_.IsSet(ansi::ModeMouseNormal) ||
         modes_.IsSet(ansi::ModeMouseHighlight) || modes_.IsSet(ansi::ModeMouseButtonEvent) ||
         modes_.IsSet(ansi::ModeMouseAnyEvent);
}

bool Emulator::MouseAnyMotion() const { return modes_.IsSet(ansi::ModeMouseAnyEvent); }

void Emulator::SendKey(const KeyPressEvent& k) {
  std::string out;
  KeyMod mod = k.mod;
  if (mod & kModAlt) {
    out += '\x1b';
    mod &= static_cast<KeyMod>(~kModAlt);
  }
  // A held key repeats with the same bytes as its first press, so the repeat flag does not
  // keep a key out of the table (else a held arrow would send U+FFFD).
  std::optional<std::string_view> entry;
  if (k.text.empty()) {
    entry = LegacyKey(k.code, mod, modes_.IsSet(ansi::ModeCursorKeys),
                      modes_.IsSet(ansi::ModeNumericKeypad));
  }
  if (entry) {
    out += *entry;
  } else if (mod == 0) {
    base::text::AppendRune(out, k.code);
  } else {
    return;
  }
  Reply(out);
}

void Emulator::SendMouse(const MouseEvent& m) {
  if (!MouseTracking()) return;
  int code = MouseButtonCode(m.button);
  if (m.mod & kModShift) code += 4;
  if (m.mod & kModAlt) code += 8;
  if (m.mod & kModCtrl) code += 16;
  if (m.kind == MouseEventKind::kMotion) code += 32;
  if (modes_.IsSet(ansi::ModeMouseExtSgr)) {
    Reply(base::Sprintf("\x1b[<%d;%d;%d%c", code, SgrCoord(m.x), SgrCoord(m.y),
                        m.kind == MouseEventKind::kRelease ? 'm' : 'M'));
    return;
  }
  std::string out = "\x1b[M";
  base::text::AppendRune(out, X10Byte(code + 32));
  base::text::AppendRune(out, X10Byte(int64_t{m.x} + 33));
  base::text::AppendRune(out, X10Byte(int64_t{m.y} + 33));
  Reply(out);
}

void Emulator::SendPaste(std::string_view text) {
  std::string out;
  if (modes_.IsSet(ansi::ModeBracketedPaste)) {
    static constexpr std::string_view kEnd = "\x1b[201~";
    static constexpr std::string_view kStart = "\x1b[200~";
    out = kStart;
    // Removing the end marker keeps pasted text from ending the paste early and being run as
    // typed input. A marker that forms only once an inner one is gone is removed as well: the
    // check runs on what has been written so far.
    for (char c : text) {
      out += c;
      if (out.size() >= kStart.size() + kEnd.size() && out.ends_with(kEnd)) {
        out.resize(out.size() - kEnd.size());
      }
    }
    out += kEnd;
  } else {
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        out += '\r';
        ++i;
      } else if (text[i] == '\n') {
        out += '\r';
      } else {
        out += text[i];
      }
    }
  }
  Reply(out);
}

}  // namespace vantrel::vt
