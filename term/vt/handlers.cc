// The dispatchers that hand parsed controls and sequences to the emulator's handler tables, and
// the handlers every emulator starts with.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "term/ansi/reply.h"
#include "term/ansi/style.h"
#include "term/vt/emulator.h"

namespace vantrel::vt {

namespace {

using ansi::Cmd;

constexpr Cmd CsiKey(uint8_t final, uint8_t prefix = 0, uint8_t intermediate = 0) {
  return Cmd::Make(prefix, intermediate, final);
}
constexpr Cmd EscKey(uint8_t final, uint8_t intermediate = 0) {
  return Cmd::Make(0, intermediate, final);
}

// The fields of an OSC string, split at every ';'.
std::vector<std::string_view> SplitFields(std::string_view data) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t semi = data.find(';');
    out.push_back(data.substr(0, semi));
    if (semi == std::string_view::npos) return out;
    data.remove_prefix(semi + 1);
  }
}

bool IsPrintableAsciiByte(char c) { return c >= 0x20 && c <= 0x7E; }

template <typename List, typename... A>
bool TryHandlers(const List& list, const A&... args) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it && (*it)(args...)) return true;
  }
  return false;
}

}  // namespace

// --- Dispatchers -------------------------------------------------------------------------------

void Emulator::Execute(uint8_t code) {
  if (!grapheme_.empty()) FlushGrapheme();
  if (TryHandlers(handlers_.cc[code])) return;
  if (logger_) logger_->Infof("unhandled sequence: ControlCode %q", code);
}

void Emulator::HandleCsi(Cmd cmd, ansi::Params params) {
  if (!grapheme_.empty()) FlushGrapheme();
  auto it = handlers_.csi.find(cmd);
  if (it != handlers_.csi.end() && TryHandlers(it->second, params)) return;
  if (logger_) logger_->Infof("unhandled sequence: CSI %q", SequenceTextFor(cmd, params));
}

void Emulator::HandleEsc(Cmd cmd) {
  if (!grapheme_.empty()) FlushGrapheme();
  // The string terminator after every string that ESC ended.
  if (cmd.Final() == '\\' && cmd.Intermediate() == 0) return;
  auto it = handlers_.esc.find(cmd);
  if (it != handlers_.esc.end() && TryHandlers(it->second)) return;
  if (logger_) {
    std::string text;
    if (cmd.Intermediate() != 0) {
      text += static_cast<char>(cmd.Intermediate());
      text += ' ';
    }
    text += static_cast<char>(cmd.Final());
    logger_->Infof("unhandled sequence: ESC %q", text);
  }
}

void Emulator::HandleDcs(Cmd cmd, ansi::Params params, std::string_view data) {
  if (!grapheme_.empty()) FlushGrapheme();
  auto it = handlers_.dcs.find(cmd);
  if (it != handlers_.dcs.end() && TryHandlers(it->second, params, data)) return;
  if (logger_) {
    logger_->Infof("unhandled sequence: DCS %q %q", SequenceTextFor(cmd, params),
                   std::string(data));
  }
}

void Emulator::HandleOsc(int cmd, std::string_view data) {
  if (!grapheme_.empty()) FlushGrapheme();
  auto it = handlers_.osc.find(cmd);
  if (it != handlers_.osc.end() && TryHandlers(it->second, data)) return;
  if (logger_) logger_->Infof("unhandled sequence: OSC %q", std::string(data));
}

void Emulator::HandleApc(std::string_view data) {
  if (!grapheme_.empty()) FlushGrapheme();
  if (TryHandlers(handlers_.apc, data)) return;
  if (logger_) logger_->Infof("unhandled sequence: APC %q", std::string(data));
}

void Emulator::HandleSos(std::string_view data) {
  if (!grapheme_.empty()) FlushGrapheme();
  if (TryHandlers(handlers_.sos, data)) return;
  if (logger_) logger_->Infof("unhandled sequence: SOS %q", std::string(data));
}

void Emulator::HandlePm(std::string_view data) {
  if (!grapheme_.empty()) FlushGrapheme();
  if (TryHandlers(handlers_.pm, data)) return;
  if (logger_) logger_->Infof("unhandled sequence: PM %q", std::string(data));
}

// --- Registration ------------------------------------------------------------------------------

void Emulator::RegisterCcHandler(uint8_t code, CcHandler h) {
  handlers_.cc[code].push_back(std::move(h));
}
void Emulator::RegisterCsiHandler(Cmd cmd, CsiHandler h) {
  handlers_.csi[cmd].push_back(std::move(h));
}
void Emulator::RegisterEscHandler(Cmd cmd, EscHandler h) {
  handlers_.esc[cmd].push_back(std::move(h));
}
void Emulator::RegisterOscHandler(int cmd, OscHandler h) {
  handlers_.osc[cmd].push_back(std::move(h));
}
void Emulator::RegisterApcHandler(ApcHandler h) { handlers_.apc.push_back(std::move(h)); }

// --- Defaults --------------------------------------------------------------------------------

void Emulator::RegisterDefaultHandlers() {
  // Control codes.
  RegisterCcHandler(0x00, [] { return true; });
  RegisterCcHandler(0x07, [this] {
    if (cb_.Bell) cb_.Bell();
    return true;
  });
  RegisterCcHandler(0x08, [this] {
    Backspace();
    return true;
  });
  RegisterCcHandler(0x09, [this] {
    HorizontalTab(1);
    return true;
  });
  for (uint8_t lf : {0x0A, 0x0B, 0x0C}) {
    RegisterCcHandler(lf, [this] {
      LineFeed();
      return true;
    });
  }
  RegisterCcHandler(0x0D, [this] {
    CarriageReturn();
    return true;
  });
  RegisterCcHandler(0x0E, [this] {
    gl_ = 1;
    return true;
  });
  RegisterCcHandler(0x0F, [this] {
    gl_ = 0;
    return true;
  });
  RegisterCcHandler(0x84, [this] {
    Index();
    return true;
  });
  RegisterCcHandler(0x88, [this] {
    SetTabStop(scr().CursorPosition().x);
    return true;
  });
  RegisterCcHandler(0x8D, [this] {
    ReverseIndex();
    return true;
  });
  RegisterCcHandler(0x8E, [this] {
    gsingle_ = 2;
    return true;
  });
  RegisterCcHandler(0x8F, [this] {
    gsingle_ = 3;
    return true;
  });

  RegisterDefaultCsiHandlers();

  // ESC sequences.
  RegisterEscHandler(EscKey('7'), [this] {
    scr().SaveCursor();
    return true;
  });
  RegisterEscHandler(EscKey('8'), [this] {
    scr().RestoreCursor();
    // A wrap left pending at the last column would otherwise carry the next character from the
    // restored place to the start of the row below it.
    at_phantom_ = false;
    return true;
  });
  RegisterEscHandler(EscKey('='), [this] {
    SetMode(ansi::ModeNumericKeypad, ansi::ModeSet);
    return true;
  });
  RegisterEscHandler(EscKey('>'), [this] {
    SetMode(ansi::ModeNumericKeypad, ansi::ModeReset);
    return true;
  });
  const uint8_t designators[] = {'(', ')', '*', '+'};
  for (int g = 0; g < 4; ++g) {
    const uint8_t inter = designators[g];
    RegisterEscHandler(EscKey('0', inter), [this, g] {
      charsets_[static_cast<size_t>(g)] = &SpecialDrawing();
      return true;
    });
    RegisterEscHandler(EscKey('A', inter), [this, g] {
      charsets_[static_cast<size_t>(g)] = &UK();
      return true;
    });
    RegisterEscHandler(EscKey('B', inter), [this, g] {
      charsets_[static_cast<size_t>(g)] = nullptr;
      return true;
    });
  }
  RegisterEscHandler(EscKey('D'), [this] {
    Index();
    return true;
  });
  RegisterEscHandler(EscKey('H'), [this] {
    SetTabStop(scr().CursorPosition().x);
    return true;
  });
  RegisterEscHandler(EscKey('M'), [this] {
    ReverseIndex();
    return true;
  });
  RegisterEscHandler(EscKey('c'), [this] {
    FullReset();
    return true;
  });
  RegisterEscHandler(EscKey('n'), [this] {
    gl_ = 2;
    return true;
  });
  RegisterEscHandler(EscKey('o'), [this] {
    gl_ = 3;
    return true;
  });
  RegisterEscHandler(EscKey('~'), [this] {
    gr_ = 1;
    return true;
  });
  RegisterEscHandler(EscKey('}'), [this] {
    gr_ = 2;
    return true;
  });
  RegisterEscHandler(EscKey('|'), [this] {
    gr_ = 3;
    return true;
  });

  RegisterDefaultOscHandlers();
}

void Emulator::RegisterDefaultCsiHandlers() {
  // Relative moves. Counts are cut to the screen's size first: the clamp gives the same place
  // and the sums cannot overflow.
  const auto relative = [this](uint8_t final, int dx, int dy, bool cr) {
    RegisterCsiHandler(CsiKey(final), [this, dx, dy, cr](const ansi::Params& p) {
      Screen& s = scr();
      const int n = std::min(p.Param(0, 1).value, std::max(s.Width(), s.Height()));
      s.MoveCursor(dx * n, dy * n);
      if (cr) CarriageReturn();
      at_phantom_ = false;
      return true;
    });
  };
  relative('A', 0, -1, false);
  relative('B', 0, 1, false);
  relative('C', 1, 0, false);
  relative('D', -1, 0, false);
  relative('E', 0, 1, true);
  relative('F', 0, -1, true);

  RegisterCsiHandler(CsiKey('@'), [this](const ansi::Params& p) {
    scr().InsertCell(p.Param(0, 1).value);
    return true;
  });
  RegisterCsiHandler(CsiKey('G'), [this](const ansi::Params& p) {
    Screen& s = scr();
    s.SetCursor(std::min(p.Param(0, 1).value, s.Width()) - 1, s.CursorPosition().y, false);
    at_phantom_ = false;
    return true;
  });
  RegisterCsiHandler(CsiKey('H'), [this](const ansi::Params& p) {
    Screen& s = scr();
    int row = std::min(std::max(p.Param(0, 1).value, 1), s.Height()) - 1;
    int col = std::min(std::max(p.Param(1, 1).value, 1), s.Width()) - 1;
    if (origin_) {
      row += s.ScrollRegion().min.y;
      col += s.ScrollRegion().min.x;
    }
    MoveCursorOriginAware(col, row);
    return true;
  });
  RegisterCsiHandler(CsiKey('I'), [this](const ansi::Params& p) {
    HorizontalTab(std::min(p.Param(0, 1).value, scr().Width()));
    return true;
  });
  RegisterCsiHandler(CsiKey('J'),
                     [this](const ansi::Params& p) { return EraseInDisplay(p.Param(0, 0).value); });
  RegisterCsiHandler(CsiKey('K'),
                     [this](const ansi::Params& p) { return EraseInLine(p.Param(0, 0).value); });
  for (bool insert : {true, false}) {
    RegisterCsiHandler(CsiKey(insert ? 'L' : 'M'), [this, insert](const ansi::Params& p) {
      Screen& s = scr();
      const int n = p.Param(0, 1).value;
      if (insert ? s.InsertLine(n) : s.DeleteLine(n)) {
        const Point before = s.CursorPosition();
        s.SetCursor(s.ScrollRegion().min.x, before.y, false);
        // A wrap pending at the last column does not follow the cursor to the margin.
        if (s.CursorPosition() != before) at_phantom_ = false;
      }
      return true;
    });
  }
  RegisterCsiHandler(CsiKey('P'), [this](const ansi::Params& p) {
    scr().DeleteCell(p.Param(0, 1).value);
    return true;
  });
  RegisterCsiHandler(CsiKey('S'), [this](const ansi::Params& p) {
    scr().ScrollUp(p.Param(0, 1).value);
    return true;
  });
  RegisterCsiHandler(CsiKey('T'), [this](const ansi::Params& p) {
    scr().ScrollDown(p.Param(0, 1).value);
    return true;
  });
  RegisterCsiHandler(CsiKey('W', '?'), [this](const ansi::Params& p) {
    if (p.size() != 1 || p[0].Value(-1) != 5) return false;
    ResetTabStops(scr().Width());
    return true;
  });
  RegisterCsiHandler(CsiKey('X'), [this](const ansi::Params& p) {
    EraseCharacters(p.Param(0, 1).value);
    return true;
  });
  RegisterCsiHandler(CsiKey('Z'), [this](const ansi::Params& p) {
    BackTab(p.Param(0, 1).value);
    return true;
  });
  RegisterCsiHandler(CsiKey('`'), [this](const ansi::Params& p) {
    Screen& s = scr();
    int col = std::min(p.Param(0, 1).value, s.Width()) - 1;
    if (origin_) col += s.ScrollRegion().min.x;
    MoveCursorOriginAware(col, s.CursorPosition().y);
    return true;
  });
  RegisterCsiHandler(CsiKey('a'), [this](const ansi::Params& p) {
    Screen& s = scr();
    const Point c = s.CursorPosition();
    const int col = std::min(c.x + std::min(p.Param(0, 1).value, s.Width()), s.Width() - 1);
    MoveCursorOriginAware(col, c.y);
    return true;
  });
  RegisterCsiHandler(CsiKey('b'), [this](const ansi::Params& p) {
    Repeat(p.Param(0, 1).value);
    return true;
  });
  RegisterCsiHandler(CsiKey('c'), [this](const ansi::Params& p) {
    if (p.Param(0, 0).value != 0) return false;
    Reply("\x1b[?62;1;6;22c");
    return true;
  });
  RegisterCsiHandler(CsiKey('c', '>'), [this](const ansi::Params& p) {
    if (p.Param(0, 0).value != 0) return false;
    Reply("\x1b[>1;10;0c");
    return true;
  });
  RegisterCsiHandler(CsiKey('d'), [this](const ansi::Params& p) {
    Screen& s = scr();
    int row = std::min(p.Param(0, 1).value, s.Height()) - 1;
    if (origin_) row += s.ScrollRegion().min.y;
    MoveCursorOriginAware(s.CursorPosition().x, row);
    return true;
  });
  RegisterCsiHandler(CsiKey('e'), [this](const ansi::Params& p) {
    Screen& s = scr();
    const Point c = s.CursorPosition();
    const int row = std::min(c.y + std::min(p.Param(0, 1).value, s.Height()), s.Height() - 1);
    MoveCursorOriginAware(c.x, row);
    return true;
  });
  RegisterCsiHandler(CsiKey('f'), [this](const ansi::Params& p) {
    Screen& s = scr();
    s.SetCursor(std::min(p.Param(1, 1).value, s.Width()) - 1,
                std::min(p.Param(0, 1).value, s.Height()) - 1, false);
    at_phantom_ = false;
    return true;
  });
  RegisterCsiHandler(CsiKey('g'), [this](const ansi::Params& p) {
    switch (p.Param(0, 0).value) {
      case 0: {
        const int x = scr().CursorPosition().x;
        if (x >= 0 && x < static_cast<int>(tabstops_.size())) {
          tabstops_[static_cast<size_t>(x)] = false;
        }
        return true;
      }
      case 3:
        std::fill(tabstops_.begin(), tabstops_.end(), false);
        return true;
      default:
        return false;
    }
  });
  for (bool dec : {false, true}) {
    for (bool set : {true, false}) {
      RegisterCsiHandler(CsiKey(set ? 'h' : 'l', dec ? '?' : 0), [this, dec,
                                                                  set](const ansi::Params& p) {
        for (const ansi::Param& param : p) {
          if (param.IsMissing()) continue;
          const ansi::Mode m = dec ? ansi::DECMode(param.Value(0)) : ansi::ANSIMode(param.Value(0));
          if (ansi::IsPermanent(GetMode(m))) continue;
          SetMode(m, set ? ansi::ModeSet : ansi::ModeReset);
        }
        return true;
      });
    }
  }
  RegisterCsiHandler(CsiKey('m'), [this](const ansi::Params& p) {
    ansi::ReadStyle(p, scr().cursor().pen);
    return true;
  });
  RegisterCsiHandler(CsiKey('n'), [this](const ansi::Params& p) {
    switch (p.Param(0, 0).value) {
      case 5:
        Reply("\x1b[0n");
        return true;
      case 6: {
        const Point c = scr().CursorPosition();
        Reply(ansi::CursorPositionReport(c.y + 1, c.x + 1));
        return true;
      }
      default:
        return false;
    }
  });
  RegisterCsiHandler(CsiKey('n', '?'), [this](const ansi::Params& p) {
    if (p.Param(0, 0).value != 6) return false;
    const Point c = scr().CursorPosition();
    Reply(ansi::ExtendedCursorPositionReport(c.y + 1, c.x + 1, 0));
    return true;
  });
  for (bool dec : {false, true}) {
    RegisterCsiHandler(CsiKey('p', dec ? '?' : 0, '$'), [this, dec](const ansi::Params& p) {
      const int n = p.Param(0, 0).value;
      if (n == 0) return true;
      const ansi::Mode m = dec ? ansi::DECMode(n) : ansi::ANSIMode(n);
      Reply(ansi::ReportMode(m, GetMode(m)));
      return true;
    });
  }
  RegisterCsiHandler(CsiKey('q', 0, ' '), [this](const ansi::Params& p) {
    const int n = std::max(p.Param(0, 1).value, 1);
    scr().SetCursorStyle((n - 1) / 2, n % 2 == 1);
    return true;
  });
  RegisterCsiHandler(CsiKey('r'), [this](const ansi::Params& p) { return SetTopBottomMargins(p); });
  RegisterCsiHandler(CsiKey('s'), [this](const ansi::Params& p) {
    if (!IsModeSet(ansi::ModeLeftRightMargin)) {
      scr().SaveCursor();
      return true;
    }
    return SetLeftRightMargins(p);
  });
}

void Emulator::RegisterDefaultOscHandlers() {
  for (int n : {0, 1, 2}) {
    RegisterOscHandler(n, [this, n](std::string_view data) { return HandleTitleOsc(n, data); });
  }
  RegisterOscHandler(7, [this](std::string_view data) {
    const std::vector<std::string_view> f = SplitFields(data);
    if (f.size() == 2) {
      cwd_ = std::string(f[1]);
      if (cb_.WorkingDirectory) cb_.WorkingDirectory(cwd_);
    }
    return true;
  });
  RegisterOscHandler(8, [this](std::string_view data) {
    const std::vector<std::string_view> f = SplitFields(data);
    if (f.size() == 3) {
      scr().cursor().link =
          f[2].empty() ? CellLink() : CellLink::Make(std::string(f[2]), std::string(f[1]));
    }
    return true;
  });
  for (int n : {10, 11, 12, 110, 111, 112}) {
    RegisterOscHandler(n, [this, n](std::string_view data) { return HandleColorOsc(n, data); });
  }
}

// --- Control functions -----------------------------------------------------------------------

void Emulator::MoveCursorOriginAware(int x, int y) {
  Screen& s = scr();
  if (origin_) {
    const Rect r = s.ScrollRegion();
    x = std::clamp(x, r.min.x, std::max(r.min.x, r.max.x - 1));
    y = std::clamp(y, r.min.y, std::max(r.min.y, r.max.y - 1));
  }
  s.SetCursor(x, y, false);
  at_phantom_ = false;
}

void Emulator::BackTab(int n) {
  Screen& s = scr();
  const Point p = s.CursorPosition();
  int x = std::min(p.x, static_cast<int>(tabstops_.size()));
  for (int i = 0; i < n && x > 0; ++i) {
    --x;
    while (x > 0 && !tabstops_[static_cast<size_t>(x)]) --x;
  }
  if (origin_) x = std::max(x, s.ScrollRegion().min.x);
  s.SetCursor(x, p.y, false);
  // A wrap pending at the last column ends once the cursor has left it.
  if (s.CursorPosition() != p) at_phantom_ = false;
}

void Emulator::EraseCharacters(int n) {
  Screen& s = scr();
  const Point p = s.CursorPosition();
  n = std::min(std::max(n, 1), std::max(s.Width() - p.x, 0));
  const Cell blank = s.PenBlank();
  s.FillArea(&blank, MakeRect(p.x, p.y, p.x + n, p.y + 1));
  at_phantom_ = false;
}

bool Emulator::EraseInDisplay(int how) {
  Screen& s = scr();
  const Point p = s.CursorPosition();
  const int w = s.Width(), h = s.Height();
  const Cell blank = s.PenBlank();
  switch (how) {
    case 0:
      s.FillArea(&blank, MakeRect(p.x, p.y, w, p.y + 1));
      s.FillArea(&blank, MakeRect(0, p.y + 1, w, h));
      return true;
    case 1:
      s.FillArea(&blank, MakeRect(0, 0, w, p.y));
      s.FillArea(&blank, MakeRect(0, p.y, p.x + 1, p.y + 1));
      return true;
    case 2:
      if (s.scrollback()) {
        s.ClearWithScrollback();
      } else {
        s.Clear();
      }
      return true;
    case 3:
      s.Clear();
      if (Scrollback* sb = s.scrollback()) sb->Clear();
      return true;
    default:
      return false;
  }
}

bool Emulator::EraseInLine(int how) {
  Screen& s = scr();
  const Point p = s.CursorPosition();
  const Cell blank = s.PenBlank();
  switch (how) {
    case 0:
      EraseCharacters(s.Width() - p.x);
      return true;
    case 1:
      s.FillArea(&blank, MakeRect(0, p.y, p.x + 1, p.y + 1));
      return true;
    case 2:
      s.FillArea(&blank, MakeRect(0, p.y, s.Width(), p.y + 1));
      return true;
    default:
      return false;
  }
}

bool Emulator::SetTopBottomMargins(const ansi::Params& p) {
  Screen& s = scr();
  const int top = std::max(p.Param(0, 1).value, 1);
  int bottom = p.Param(1, 0).value;
  if (bottom == 0) bottom = s.Height();
  if (top >= bottom) return false;
  bottom = std::min(bottom, s.Height());
  if (top - 1 >= bottom) return false;
  const Rect r = s.ScrollRegion();
  s.SetScrollRegion(MakeRect(r.min.x, top - 1, r.max.x, bottom));
  MoveCursorOriginAware(origin_ ? r.min.x : 0, origin_ ? top - 1 : 0);
  return true;
}

bool Emulator::SetLeftRightMargins(const ansi::Params& p) {
  Screen& s = scr();
  const int left = std::max(p.Param(0, 1).value, 1);
  int right = p.Param(1, 0).value;
  if (right < 1) right = s.Width();
  if (left >= right) return false;
  right = std::min(right, s.Width());
  if (left - 1 >= right) return false;
  const Rect r = s.ScrollRegion();
  s.SetScrollRegion(MakeRect(left - 1, r.min.y, right, r.max.y));
  MoveCursorOriginAware(origin_ ? left - 1 : 0, origin_ ? r.min.y : 0);
  return true;
}

void Emulator::Repeat(int n) {
  if (last_char_ == 0 || n < 1) return;
  const Screen& s = scr();
  const int64_t cells = int64_t{s.Width()} * s.Height();
  const size_t count = static_cast<size_t>(std::min<int64_t>(n, cells));
  const char c = static_cast<char>(last_char_);
  if (IsPrintableAsciiByte(c)) {
    PrintRun(std::string(count, c));
  } else {
    for (size_t i = 0; i < count; ++i) HandleGrapheme(std::string_view(&c, 1), 1);
  }
}

bool Emulator::HandleTitleOsc(int cmd, std::string_view data) {
  const std::vector<std::string_view> f = SplitFields(data);
  if (f.size() != 2) return true;
  const std::string text(f[1]);
  if (cmd == 0 || cmd == 2) title_ = text;
  if (cmd == 0 || cmd == 1) icon_name_ = text;
  if ((cmd == 0 || cmd == 2) && cb_.Title) cb_.Title(title_);
  if ((cmd == 0 || cmd == 1) && cb_.IconName) cb_.IconName(icon_name_);
  return true;
}

bool Emulator::HandleColorOsc(int cmd, std::string_view data) {
  const std::vector<std::string_view> f = SplitFields(data);
  if (f.size() > 2) return true;
  const int which = cmd % 100;  // 10 foreground, 11 background, 12 cursor
  ansi::Color& current = which == 10 ? fg_color_ : which == 11 ? bg_color_ : cur_color_;
  const ansi::Color& def = which == 10 ? default_fg_ : which == 11 ? default_bg_ : default_cur_;
  ansi::Color next = def;
  if (f.size() == 2) {
    if (f[1] == "?") {
      if (cmd >= 100) return true;
      const ansi::Color& shown = current.IsNone() ? def : current;
      Reply(which == 10   ? ansi::SetForegroundColor(shown)
            : which == 11 ? ansi::SetBackgroundColor(shown)
                          : ansi::SetCursorColor(shown));
      return true;
    }
    next = ansi::XParseColor(f[1]);
    if (next.IsNone()) return true;
  }
  current = next;
  const auto& notify = which == 10   ? cb_.ForegroundColor
                       : which == 11 ? cb_.BackgroundColor
                                     : cb_.CursorColor;
  if (notify) notify(current);
  return true;
}

}  // namespace vantrel::vt
