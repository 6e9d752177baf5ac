#include "term/display/keys.h"

#include <array>

#include "base/text.h"

namespace vantrel::display {
namespace {

struct Parsed {
  bool need_more = false;  // the bytes so far may start a longer key
  size_t used = 0;         // bytes taken, key or not
  bool has_key = false;
  Key key = kKeyRune;
  char32_t rune = 0;
  ModMask mods = kModNone;
};

Parsed NeedMore() { return Parsed{.need_more = true}; }
Parsed Drop(size_t n) { return Parsed{.used = n}; }
Parsed Make(size_t n, Key key, ModMask mods = kModNone, char32_t rune = 0) {
  return Parsed{.used = n, .has_key = true, .key = key, .rune = rune, .mods = mods};
}

// The xterm modifier parameter: 1 + a bit mask of Shift 1, Alt 2, Ctrl 4 and Meta 8 (read as
// Alt).
ModMask ModsFromParam(int p) {
  if (p <= 1) return kModNone;
  const int m = p - 1;
  ModMask mods = kModNone;
  if ((m & 1) != 0) mods |= kModShift;
  if ((m & (2 | 8)) != 0) mods |= kModAlt;
  if ((m & 4) != 0) mods |= kModCtrl;
  return mods;
}

// A control byte as a key: the named keys, else Ctrl with the character 0x40 above it.
Parsed ControlKey(unsigned char c, size_t used) {
  switch (c) {
    case 0x08:
      return Make(used, kKeyBackspace);
    case 0x09:
      return Make(used, kKeyTab);
    case 0x0D:
      return Make(used, kKeyEnter);
    case 0x1B:
      return Make(used, kKeyEscape);
    case 0x7F:
      return Make(used, kKeyBackspace2);
    default:
      return Make(used, static_cast<Key>(c + 0x40), kModCtrl);
  }
}

// A key given by its character code with modifiers (CSI u and xterm's modifyOtherKeys form).
Parsed CodeKey(int code, ModMask mods, size_t used) {
  if (code < 0 || code > 0x10FFFF) return Drop(used);
  if (code < 0x20 || code == 0x7F) {
    Parsed p = ControlKey(static_cast<unsigned char>(code), used);
    p.mods |= mods;
    if (p.key == kKeyTab && (mods & kModShift) != 0) {
      p.key = kKeyBacktab;
      p.mods &= static_cast<ModMask>(~kModShift);
    }
    return p;
  }
  auto r = static_cast<char32_t>(code);
  if ((mods & kModCtrl) != 0) {
    if (r >= 'a' && r <= 'z') return Make(used, static_cast<Key>(r - 'a' + 'A'), mods);
    if ((r >= 'A' && r <= 'Z') || r == '@' || (r >= '[' && r <= '_')) {
      return Make(used, static_cast<Key>(r), mods);
    }
  }
  // The character already says what Shift did to it.
  if ((mods & kModShift) != 0 && r >= 'a' && r <= 'z') r = r - 'a' + 'A';
  return Make(used, kKeyRune, static_cast<ModMask>(mods & ~kModShift), r);
}

Parsed Utf8Key(std::string_view b, bool final) {
  const auto lead = static_cast<unsigned char>(b[0]);
  size_t len = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  }
  if (len == 0) return Drop(1);
  if (b.size() < len) {
    for (size_t i = 1; i < b.size(); ++i) {
      if ((static_cast<unsigned char>(b[i]) & 0xC0) != 0x80) return Drop(1);
    }
    return final ? Drop(b.size()) : NeedMore();
  }
  base::text::DecodedRune d = base::text::DecodeRune(b.substr(0, len));
  if (d.rune == base::text::kRuneError && d.size <= 1) return Drop(1);
  return Make(d.size, kKeyRune, kModNone, d.rune);
}

// Everything that does not start with ESC.
Parsed PlainKey(std::string_view b, bool final) {
  const auto c = static_cast<unsigned char>(b[0]);
  if (c < 0x20 || c == 0x7F) return ControlKey(c, 1);
  if (c < 0x80) return Make(1, kKeyRune, kModNone, c);
  return Utf8Key(b, final);
}

// "~" codes of the VT220 editing and function keys.
std::optional<Key> TildeKey(int code) {
  switch (code) {
    case 1:
    case 7:
      return kKeyHome;
    case 2:
      return kKeyInsert;
    case 3:
      return kKeyDelete;
    case 4:
    case 8:
      return kKeyEnd;
    case 5:
      return kKeyPgUp;
    case 6:
      return kKeyPgDn;
  }
  static constexpr std::array<std::pair<int, int>, 20> kFunction = {{
      {11, 1},  {12, 2},  {13, 3},  {14, 4},  {15, 5},  {17, 6},  {18, 7},
      {19, 8},  {20, 9},  {21, 10}, {23, 11}, {24, 12}, {25, 13}, {26, 14},
      {28, 15}, {29, 16}, {31, 17}, {32, 18}, {33, 19}, {34, 20},
  }};
  for (auto [c, n] : kFunction) {
    if (c == code) return KeyF(n);
  }
  return std::nullopt;
}

std::optional<Key> LetterKey(char f) {
  switch (f) {
    case 'A':
      return kKeyUp;
    case 'B':
      return kKeyDown;
    case 'C':
      return kKeyRight;
    case 'D':
      return kKeyLeft;
    case 'H':
      return kKeyHome;
    case 'F':
      return kKeyEnd;
    case 'P':
      return kKeyF1;
    case 'Q':
      return KeyF(2);
    case 'R':
      return KeyF(3);
    case 'S':
      return KeyF(4);
  }
  return std::nullopt;
}

// b starts with ESC [.
Parsed CsiKey(std::string_view b, bool final) {
  // The Linux console's F1 to F5: ESC [ [ A to E.
  if (b.size() >= 3 && b[2] == '[') {
    if (b.size() < 4) return final ? Drop(b.size()) : NeedMore();
    if (b[3] >= 'A' && b[3] <= 'E') return Make(4, KeyF(b[3] - 'A' + 1));
    return Drop(4);
  }
  constexpr size_t kMax = KeyDecoder::kMaxSequence;
  size_t i = 2;
  while (i < b.size() && i < kMax && b[i] >= 0x30 && b[i] <= 0x3F) ++i;
  const size_t params_end = i;
  // '$' ends rxvt's shifted keys, although it is an intermediate byte elsewhere.
  while (i < b.size() && i < kMax && b[i] >= 0x20 && b[i] <= 0x2F && b[i] != '$') ++i;
  if (i >= kMax) return Drop(i);  // the same cut however the bytes arrived
  if (i >= b.size()) return final ? Drop(b.size()) : NeedMore();
  const char f = b[i];
  if (!(f == '$' || (f >= 0x40 && f <= 0x7E))) return Drop(i);  // cut by a stray byte
  const size_t used = i + 1;
  if (i != params_end) return Drop(used);  // intermediates: nothing a key sends
  std::string_view ps = b.substr(2, params_end - 2);
  if (!ps.empty() && (ps[0] == '<' || ps[0] == '=' || ps[0] == '>' || ps[0] == '?')) {
    return Drop(used);  // private forms: mouse reports and answers, not keys
  }
  // Up to three numeric parameters; sub-parameters after ':' are ignored.
  int p[3] = {-1, -1, -1};
  int n = 0;
  bool in_sub = false;
  for (char c : ps) {
    if (c == ';') {
      if (++n >= 3) return Drop(used);
      in_sub = false;
    } else if (c == ':') {
      in_sub = true;
    } else if (c >= '0' && c <= '9' && !in_sub) {
      p[n] = (p[n] < 0 ? 0 : p[n]) * 10 + (c - '0');
      if (p[n] > 0x10FFFF) return Drop(used);
    }
  }
  const ModMask mods = ModsFromParam(p[1]);
  switch (f) {
    case 'Z':
      return Make(used, kKeyBacktab, mods);
    case 'u':
      return CodeKey(p[0], mods, used);
    case '~':
    case '^':
    case '$':
    case '@': {
      if (f == '~' && p[0] == 27) return CodeKey(p[2], mods, used);
      std::optional<Key> k = TildeKey(p[0]);
      if (!k) return Drop(used);
      ModMask m = mods;
      if (f == '^') m |= kModCtrl;
      if (f == '$') m |= kModShift;
      if (f == '@') m |= kModCtrl | kModShift;
      return Make(used, *k, m);
    }
    default: {
      // Keys send no first parameter but 1; anything else is a report (a cursor position
      // report looks like Ctrl+F3 otherwise).
      std::optional<Key> k = p[0] <= 1 ? LetterKey(f) : std::nullopt;
      if (!k) return Drop(used);  // focus notices, cursor reports and the like
      return Make(used, *k, mods);
    }
  }
}

// b starts with ESC O.
Parsed Ss3Key(std::string_view b, bool final) {
  size_t i = 2;
  int mod = -1;
  // Some terminals put the modifier between O and the final byte.
  while (i < b.size() && b[i] >= '0' && b[i] <= '9') {
    mod = (mod < 0 ? 0 : mod) * 10 + (b[i] - '0');
    if (mod > 99) return Drop(i + 1);
    ++i;
  }
  if (i >= b.size()) return final ? Drop(b.size()) : NeedMore();
  const char f = b[i];
  if (f == 'M') return Make(i + 1, kKeyEnter, ModsFromParam(mod));
  std::optional<Key> k = LetterKey(f);
  if (!k) return Drop(i + 1);
  return Make(i + 1, *k, ModsFromParam(mod));
}

Parsed ParseOne(std::string_view b, bool final, bool allow_alt) {
  if (static_cast<unsigned char>(b[0]) != 0x1B) return PlainKey(b, final);
  if (b.size() == 1) return final ? Make(1, kKeyEscape) : NeedMore();
  const char n = b[1];
  if (n == '[' || n == 'O') {
    if (b.size() == 2 && final) return Make(2, kKeyRune, kModAlt, static_cast<char32_t>(n));
    return n == '[' ? CsiKey(b, final) : Ss3Key(b, final);
  }
  if (!allow_alt) return Make(1, kKeyEscape);
  // Alt: ESC before the key, a sequence included.
  Parsed inner = ParseOne(b.substr(1), final, false);
  if (inner.need_more) return inner;
  inner.used += 1;
  inner.mods |= kModAlt;
  return inner;
}

}  // namespace

std::string KeyEvent::Name() const {
  std::string s;
  if ((mods & kModCtrl) != 0) s += "Ctrl+";
  if ((mods & kModAlt) != 0) s += "Alt+";
  if ((mods & kModShift) != 0) s += "Shift+";
  if (key >= kKeyF1 && key <= kKeyF24) return s + "F" + std::to_string(key - kKeyF1 + 1);
  switch (key) {
    case kKeyBackspace:
    case kKeyBackspace2:
      return s + "Backspace";
    case kKeyTab:
      return s + "Tab";
    case kKeyEnter:
      return s + "Enter";
    case kKeyEscape:
      return s + "Escape";
    case kKeyUp:
      return s + "Up";
    case kKeyDown:
      return s + "Down";
    case kKeyRight:
      return s + "Right";
    case kKeyLeft:
      return s + "Left";
    case kKeyHome:
      return s + "Home";
    case kKeyEnd:
      return s + "End";
    case kKeyPgUp:
      return s + "PgUp";
    case kKeyPgDn:
      return s + "PgDn";
    case kKeyInsert:
      return s + "Insert";
    case kKeyDelete:
      return s + "Delete";
    case kKeyBacktab:
      return s + "Backtab";
    case kKeyRune:
      if (rune == ' ') return s + "Space";
      base::text::AppendRune(s, rune);
      return s;
    default:
      break;
  }
  if (key > 0x20 && key < 0x7F) return s + static_cast<char>(key);
  return s + "Key(" + std::to_string(static_cast<int>(key)) + ")";
}

void KeyDecoder::Feed(std::string_view bytes, base::Time now, std::vector<KeyEvent>& out) {
  if (bytes.empty()) return;
  held_.append(bytes);
  last_ = now;
  Parse(now, out);
}

std::optional<base::Time> KeyDecoder::Deadline() const {
  if (held_.empty()) return std::nullopt;
  return last_ + kEscapeWait;
}

void KeyDecoder::Expire(base::Time now, std::vector<KeyEvent>& out) {
  if (held_.empty() || now.Before(last_ + kEscapeWait)) return;
  size_t at = 0;
  while (at < held_.size()) {
    Parsed p = ParseOne(std::string_view(held_).substr(at), true, true);
    if (p.has_key) out.push_back(KeyEvent{p.key, p.rune, p.mods, now});
    at += p.used == 0 ? 1 : p.used;
  }
  held_.clear();
}

void KeyDecoder::Parse(base::Time now, std::vector<KeyEvent>& out) {
  size_t at = 0;
  while (at < held_.size()) {
    Parsed p = ParseOne(std::string_view(held_).substr(at), false, true);
    if (p.need_more) break;
    if (p.has_key) out.push_back(KeyEvent{p.key, p.rune, p.mods, now});
    at += p.used == 0 ? 1 : p.used;
  }
  held_.erase(0, at);
}

}  // namespace vantrel::display
