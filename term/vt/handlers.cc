// The dispatchers that hand parsed controls and sequences to the emulator's handler tables, and
// the handlers every emulator starts with.
#include <string>

#include "base/format.h"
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

  // CSI: device attributes and the mode controls.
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

  // ESC sequences.
  RegisterEscHandler(EscKey('7'), [this] {
    scr().SaveCursor();
    return true;
  });
  RegisterEscHandler(EscKey('8'), [this] {
    scr().RestoreCursor();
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
}

}  // namespace vantrel::vt
