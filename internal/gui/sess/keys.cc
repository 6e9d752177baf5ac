#include "internal/gui/sess/keys.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "internal/gui/sess/log.h"
#include "internal/gui/sess/trace.h"

namespace vantrel::sess {

namespace {

using ansi::Cmd;

// A navigation key: its code, and the final byte (ESC [ 1 ; m final) or the number
// (ESC [ number ; m ~) of its modified form.
struct NavKey {
  std::string_view name;
  char32_t code;
  char final;
  int number;
};

constexpr NavKey kNavKeys[] = {
    {"ArrowUp", vt::kKeyUp, 'A', 0},       {"ArrowDown", vt::kKeyDown, 'B', 0},
    {"ArrowRight", vt::kKeyRight, 'C', 0}, {"ArrowLeft", vt::kKeyLeft, 'D', 0},
    {"End", vt::kKeyEnd, 'F', 0},          {"Home", vt::kKeyHome, 'H', 0},
    {"Insert", vt::kKeyInsert, 0, 2},      {"Delete", vt::kKeyDelete, 0, 3},
    {"PageUp", vt::kKeyPgUp, 0, 5},        {"PageDown", vt::kKeyPgDown, 0, 6},
};

// F1 to F4 end in P, Q, R, S; F5 to F12 are numbered.
constexpr NavKey kFKeys[] = {
    {"F1", vt::kKeyF1 + 0, 'P', 0},  {"F2", vt::kKeyF1 + 1, 'Q', 0},
    {"F3", vt::kKeyF1 + 2, 'R', 0},  {"F4", vt::kKeyF1 + 3, 'S', 0},
    {"F5", vt::kKeyF1 + 4, 0, 15},   {"F6", vt::kKeyF1 + 5, 0, 17},
    {"F7", vt::kKeyF1 + 6, 0, 18},   {"F8", vt::kKeyF1 + 7, 0, 19},
    {"F9", vt::kKeyF1 + 8, 0, 20},   {"F10", vt::kKeyF1 + 9, 0, 21},
    {"F11", vt::kKeyF1 + 10, 0, 23}, {"F12", vt::kKeyF1 + 11, 0, 24},
};

struct NamedKey {
  std::string_view name;
  char32_t code;
};

constexpr NamedKey kNamedKeys[] = {
    {"Enter", vt::kKeyEnter},   {"Tab", vt::kKeyTab}, {"Backspace", vt::kKeyBackspace},
    {"Escape", vt::kKeyEscape}, {" ", vt::kKeySpace},
};

template <typename T, size_t N>
const T* Find(const T (&table)[N], std::string_view name) {
  for (const T& e : table) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The code point of a key named by one character.
std::optional<char32_t> OneChar(std::string_view k) {
  if (k.empty()) return std::nullopt;
  const base::text::DecodedRune r = base::text::DecodeRune(k);
  if (r.size != k.size()) return std::nullopt;
  return r.rune;
}

// The key's code as the emulator knows it; none for a name we do not know.
std::optional<char32_t> CodeOf(std::string_view k) {
  if (const NamedKey* n = Find(kNamedKeys, k)) return n->code;
  if (const NavKey* n = Find(kNavKeys, k)) return n->code;
  if (const NavKey* n = Find(kFKeys, k)) return n->code;
  return OneChar(k);
}

char32_t Unshift(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The code the kitty and win32 forms carry.
char32_t KeyCode(std::string_view k) { return Unshift(CodeOf(k).value_or(0)); }

int ModBits(bool ctrl, bool alt, bool shift) {
  return 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);
}

std::string ModifiedForm(const NavKey& key, int m) {
  if (key.final != 0) return base::Sprintf("\x1b[1;%d%c", m, key.final);
  return base::Sprintf("\x1b[%d;%d~", key.number, m);
}

// The classic sequences would lose the modifiers.
bool LosesModifiers(std::string_view k, bool ctrl, bool alt, bool shift) {
  if (!ctrl && !shift) return false;
  if (Find(kNamedKeys, k) != nullptr) {
    // Shift+Tab has its own classic form (ESC [ Z).
    return !(k == "Tab" && shift && !ctrl && !alt);
  }
  return ctrl && shift && OneChar(k).has_value();
}

std::string Win32Bytes(std::string_view k, bool ctrl, bool alt, bool shift) {
  const char32_t code = KeyCode(k);
  int vk = 0;
  if (k == " ") {
    vk = 32;
  } else if (k == "Tab") {
    vk = 9;
  } else if (k == "Enter") {
    vk = 13;
  } else if (k == "Escape") {
    vk = 27;
  } else if (k == "Backspace") {
    vk = 8;
  } else if (code >= 'a' && code <= 'z') {
    vk = static_cast<int>(code - 'a') + 65;
  } else if (code >= '0' && code <= '9') {
    vk = static_cast<int>(code);
  }
  const uint32_t ch = ctrl && k == "Enter" ? 10 : static_cast<uint32_t>(code);
  int state = ctrl && shift ? 24 : ctrl ? 8 : shift ? 16 : 0;
  if (alt) state += 2;
  return base::Sprintf("\x1b[%d;0;%d;1;%d;1_", vk, ch, state);
}

KeyPlan Direct(std::string bytes) {
  KeyPlan p;
  p.kind = KeyPlan::Kind::kDirect;
  p.bytes = std::move(bytes);
  return p;
}

constexpr Cmd CsiKey(uint8_t final, uint8_t prefix) { return Cmd::Make(prefix, 0, final); }

}  // namespace

std::string_view KeyFormName(KeyForm f) {
  switch (f) {
    case KeyForm::kKitty:
      return "kitty";
    case KeyForm::kWin32:
      return "win32";
    case KeyForm::kLegacy:
      break;
  }
  return "legacy";
}

// --- Keyboard protocol state ---------------------------------------------------------------------

template <typename... A>
void Keyboard::Say(std::string_view format, const A&... args) const {
  if (sid_.empty()) {
    internal::Log(format, args...);
  } else {
    internal::Log("sid=%s " + std::string(format), sid_, args...);
  }
}

void Keyboard::Attach(std::string sid, vt::Emulator& em, std::shared_ptr<base::Writer> out) {
  sid_ = std::move(sid);
  {
    std::lock_guard lock(mu_);
    out_ = std::move(out);
  }
  // The emulator owns its handlers; they keep this keyboard alive with it.
  std::shared_ptr<Keyboard> self = shared_from_this();
  em.RegisterCsiHandler(CsiKey('u', '>'),
                        [self](const ansi::Params& p) { return self->KittyPush(p); });
  em.RegisterCsiHandler(CsiKey('u', '<'),
                        [self](const ansi::Params& p) { return self->KittyPop(p); });
  em.RegisterCsiHandler(CsiKey('u', '='),
                        [self](const ansi::Params& p) { return self->KittySet(p); });
  em.RegisterCsiHandler(CsiKey('u', '?'),
                        [self](const ansi::Params&) { return self->KittyQuery(); });
  em.RegisterCsiHandler(CsiKey('m', '>'),
                        [self](const ansi::Params& p) { return self->ModifyOtherKeys(p); });
  em.RegisterCsiHandler(CsiKey('h', '?'),
                        [self](const ansi::Params& p) { return self->Win32Mode(p, true); });
  em.RegisterCsiHandler(CsiKey('l', '?'),
                        [self](const ansi::Params& p) { return self->Win32Mode(p, false); });
}

bool Keyboard::KittyPush(const ansi::Params& p) {
  const int flags = p.Param(0, 0).value;
  size_t depth;
  {
    std::lock_guard lock(mu_);
    if (kitty_.size() < kKittyStackMax) kitty_.push_back(flags);
    depth = kitty_.size();
  }
  Say("keys: kitty push flags=%d depth=%d", flags, depth);
  return true;
}

bool Keyboard::KittyPop(const ansi::Params& p) {
  int n = p.Param(0, 0).value;
  if (n <= 0) n = 1;
  size_t depth;
  {
    std::lock_guard lock(mu_);
    kitty_.resize(kitty_.size() - std::min(kitty_.size(), static_cast<size_t>(n)));
    depth = kitty_.size();
  }
  Say("keys: kitty pop n=%d depth=%d", n, depth);
  return true;
}

bool Keyboard::KittySet(const ansi::Params& p) {
  const int flags = p.Param(0, 0).value;
  int mode = p.Param(1, 1).value;
  if (mode < 1 || mode > 3) mode = 1;
  std::lock_guard lock(mu_);
  if (kitty_.empty()) kitty_.push_back(0);
  int& top = kitty_.back();
  if (mode == 1) {
    top = flags;
  } else if (mode == 2) {
    top |= flags;
  } else {
    top &= ~flags;
  }
  return true;
}

bool Keyboard::KittyQuery() {
  int flags;
  std::shared_ptr<base::Writer> out;
  {
    std::lock_guard lock(mu_);
    flags = kitty_.empty() ? 0 : kitty_.back();
    out = out_;
  }
  if (!out) {
    Say("keys: kitty query seen, no door to answer through flags=%d", flags);
    return true;
  }
  const std::string reply = base::Sprintf("\x1b[?%du", flags);
  const base::Error err = out->Write(reply);
  Say("keys: kitty query seen, answered flags=%d n=%d/%d err=%v", flags,
      err ? size_t{0} : reply.size(), reply.size(), err);
  return true;
}

bool Keyboard::ModifyOtherKeys(const ansi::Params& p) {
  if (p.Param(0, -1).value != 4) return false;
  int level = p.Param(1, 0).value;
  if (level > 2 || level < 0) level = 0;
  {
    std::lock_guard lock(mu_);
    other_ = level;
  }
  Say("keys: modifyOtherKeys=%d", level);
  return true;
}

bool Keyboard::Win32Mode(const ansi::Params& p, bool on) {
  bool seen = false;
  p.ForEach(0, [&](size_t, int v, bool) { seen = seen || v == 9001; });
  if (seen) {
    {
      std::lock_guard lock(mu_);
      win32_ = on;
    }
    Say("keys: win32-input-mode=%v", on);
  }
  return false;  // the emulator records the mode as well
}

KeyForm Keyboard::Form() {
  KeyForm f;
  size_t depth;
  int other;
  bool win32;
  {
    std::lock_guard lock(mu_);
    depth = kitty_.size();
    other = other_;
    win32 = win32_;
    f = !kitty_.empty() && kitty_.back() != 0 ? KeyForm::kKitty
        : win32_                              ? KeyForm::kWin32
                                              : KeyForm::kLegacy;
    if (noted_ok_ && noted_ == f) return f;
    noted_ = f;
    noted_ok_ = true;
  }
  Say("keys: form=%s (kitty stack=%d, modifyOther=%d, win32=%v)", KeyFormName(f), depth, other,
      win32);
  return f;
}

Keyboard::State Keyboard::Snapshot() const {
  std::lock_guard lock(mu_);
  return State{kitty_, other_, win32_};
}

void Keyboard::Resume(const State& s) {
  std::lock_guard lock(mu_);
  kitty_ = s.kitty;
  other_ = s.other;
  win32_ = s.win32;
}

// --- Encoding ----------------------------------------------------------------------------------

bool AltEnterNewline(std::string_view program) { return program == "claude"; }

KeyPlan PlanKey(const KeyPress& kp, const std::function<TmuxPane()>& inner,
                const std::function<KeyForm()>& form) {
  const std::string_view k = kp.k;
  bool ctrl = kp.ctrl, alt = kp.alt, shift = kp.shift;

  // A line break: a program inside tmux may want it as Alt+Enter; for any other program inside
  // tmux a soft Enter is a plain Enter.
  if (k == "Enter" && !alt && (kp.soft || ctrl != shift)) {
    const TmuxPane pane = inner();
    if (pane.found) {
      if (AltEnterNewline(pane.inner)) return Direct("\x1b\r");
      if (kp.soft) ctrl = alt = shift = false;
    }
  }

  if (const NavKey* nav = Find(kNavKeys, k); nav != nullptr && (ctrl || alt || shift)) {
    return Direct(ModifiedForm(*nav, ModBits(ctrl, alt, shift)));
  }
  if (const NavKey* fk = Find(kFKeys, k); fk != nullptr && (ctrl || shift)) {
    return Direct(ModifiedForm(*fk, ModBits(ctrl, alt, shift)));
  }

  std::optional<KeyForm> current;
  auto form_now = [&] {
    if (!current) current = form();
    return *current;
  };
  // A modified Enter as the protocol in force spells a line break.
  if (k == "Enter" && !alt && ctrl != shift) {
    if (form_now() == KeyForm::kKitty) {
      ctrl = false;
      shift = true;
    } else if (form_now() == KeyForm::kWin32) {
      ctrl = true;
      shift = false;
    }
  }
  if (LosesModifiers(k, ctrl, alt, shift)) {
    if (form_now() == KeyForm::kKitty) {
      return Direct(base::Sprintf("\x1b[%d;%du", static_cast<uint32_t>(KeyCode(k)),
                                  ModBits(ctrl, alt, shift)));
    }
    if (form_now() == KeyForm::kWin32) return Direct(Win32Bytes(k, ctrl, alt, shift));
  }

  const std::optional<char32_t> code = CodeOf(k);
  if (!code) return {};
  KeyPlan p;
  p.kind = KeyPlan::Kind::kEmulator;
  p.event.code = ctrl ? Unshift(*code) : *code;
  if (ctrl) p.event.mod |= vt::kModCtrl;
  if (alt) p.event.mod |= vt::kModAlt;
  if (shift && k == "Tab") p.event.mod |= vt::kModShift;
  if (!ctrl && !alt && !shift && OneChar(k)) p.event.text = std::string(k);
  return p;
}

std::optional<vt::MouseEvent> MouseEventOf(const MousePress& m) {
  static constexpr std::pair<std::string_view, vt::MouseButton> kButtons[] = {
      {"none", vt::MouseButton::kNone},           {"left", vt::MouseButton::kLeft},
      {"middle", vt::MouseButton::kMiddle},       {"right", vt::MouseButton::kRight},
      {"wheelup", vt::MouseButton::kWheelUp},     {"wheeldown", vt::MouseButton::kWheelDown},
      {"wheelleft", vt::MouseButton::kWheelLeft}, {"wheelright", vt::MouseButton::kWheelRight},
  };
  const auto* b = std::find_if(std::begin(kButtons), std::end(kButtons),
                               [&](const auto& e) { return e.first == m.b; });
  if (b == std::end(kButtons)) return std::nullopt;
  vt::MouseEvent e;
  e.button = b->second;
  e.kind = m.k == "motion"    ? vt::MouseEventKind::kMotion
           : m.k == "release" ? vt::MouseEventKind::kRelease
                              : vt::MouseEventKind::kPress;
  e.x = m.x;
  e.y = m.y;
  if (m.ctrl) e.mod |= vt::kModCtrl;
  if (m.alt) e.mod |= vt::kModAlt;
  if (m.shift) e.mod |= vt::kModShift;
  return e;
}

// --- Emulators ---------------------------------------------------------------------------------

const std::array<ansi::Color, 16>& SessionPalette() {
  static const std::array<ansi::Color, 16> palette = [] {
    constexpr ansi::Color kBase[9] = {
        ansi::Color::Rgb(0x28, 0x2c, 0x34), ansi::Color::Rgb(0xe0, 0x6c, 0x75),
        ansi::Color::Rgb(0x98, 0xc3, 0x79), ansi::Color::Rgb(0xe5, 0xc0, 0x7b),
        ansi::Color::Rgb(0x61, 0xaf, 0xef), ansi::Color::Rgb(0xc6, 0x78, 0xdd),
        ansi::Color::Rgb(0x56, 0xb6, 0xc2), ansi::Color::Rgb(0xdc, 0xdf, 0xe4),
        ansi::Color::Rgb(0x5a, 0x63, 0x74),
    };
    std::array<ansi::Color, 16> p{};
    for (int i = 0; i < 16; ++i) p[static_cast<size_t>(i)] = kBase[i <= 8 ? i : i - 8];
    return p;
  }();
  return palette;
}

std::unique_ptr<vt::Emulator> NewEmulator(std::string_view name, int cols, int rows) {
  auto em = std::make_unique<vt::Emulator>(cols, rows);
  em->DisableAltScrollback();
  const auto& palette = SessionPalette();
  for (int i = 0; i < 16; ++i) em->SetIndexedColor(i, palette[static_cast<size_t>(i)]);
  auto trace = std::make_shared<SeqTrace>(std::string(name));
  em->SetLogger(SeqTrace::LoggerFor(trace));
  em->RegisterApcHandler([trace](std::string_view data) {
    if (!data.starts_with("G")) return false;
    trace->Say(
        "kitty graphics APC ignored - we do not draw images (TERM_PROGRAM=kitty is for the "
        "keyboard protocol)");
    return true;
  });
  return em;
}

}  // namespace vantrel::sess
