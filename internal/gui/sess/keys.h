// How a session's keys reach its child: the keyboard protocol the child asked for (classic
// sequences, the kitty keyboard protocol, win32-input-mode) and the controls that change it, the
// encoding of a window's key presses and mouse gestures, and the emulator set-up that every
// session and view shares.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "internal/gui/sess/records.h"
#include "internal/gui/sess/tmux.h"
#include "term/ansi/color.h"
#include "term/vt/emulator.h"
#include "term/vt/input.h"

namespace vantrel::sess {

enum class KeyForm { kLegacy = 0, kKitty = 1, kWin32 = 2 };
// "legacy", "kitty", "win32".
std::string_view KeyFormName(KeyForm f);

// The most entries the kitty flag stack holds; further pushes are ignored.
inline constexpr size_t kKittyStackMax = 64;

// The keyboard protocol state of one session, changed only by the controls its child writes.
class Keyboard : public std::enable_shared_from_this<Keyboard> {
 public:
  struct State {
    std::vector<int> kitty;  // the kitty flag stack, top last
    int other = 0;           // the modifyOtherKeys level, 0 to 2
    bool win32 = false;      // win32-input-mode
    friend bool operator==(const State&, const State&) = default;
  };

  // Installs the protocol controls on em, ahead of the emulator's own handlers, for a session
  // with id sid. Answers to a kitty query go to out (none: not answered). The controls run inside
  // the emulator's writes, under whatever lock guards em, and take only this keyboard's lock.
  void Attach(std::string sid, vt::Emulator& em, std::shared_ptr<base::Writer> out);

  // kitty while the stack's top is not zero, else win32 while that mode is on, else legacy.
  // A form other than the last one logged (and the first) is logged.
  KeyForm Form();
  State Snapshot() const;
  // Sets the whole state, as a hand-over record gives it.
  void Resume(const State& s);

 private:
  bool KittyPush(const ansi::Params& p);
  bool KittyPop(const ansi::Params& p);
  bool KittySet(const ansi::Params& p);
  bool KittyQuery();
  bool ModifyOtherKeys(const ansi::Params& p);
  bool Win32Mode(const ansi::Params& p, bool on);
  template <typename... A>
  void Say(std::string_view format, const A&... args) const;

  std::string sid_;  // set before any control runs
  // A leaf lock: guards every field below; nothing is called while it is held.
  mutable std::mutex mu_;
  std::vector<int> kitty_;
  int other_ = 0;
  bool win32_ = false;
  std::shared_ptr<base::Writer> out_;
  KeyForm noted_ = KeyForm::kLegacy;
  bool noted_ok_ = false;
};

// Programs to which a line break is sent as Alt+Enter (ESC CR).
bool AltEnterNewline(std::string_view program);

// What a key press becomes.
struct KeyPlan {
  enum class Kind { kNothing, kDirect, kEmulator };
  Kind kind = Kind::kNothing;
  std::string bytes;        // kDirect: written straight to the child's terminal
  vt::KeyPressEvent event;  // kEmulator: handed to the emulator's SendKey
};

// Encodes one key. inner is asked only for an Enter that means a line break; form only when a
// modified key needs the keyboard protocol.
KeyPlan PlanKey(const KeyPress& k, const std::function<TmuxPane()>& inner,
                const std::function<KeyForm()>& form);

// The emulator's event for a gesture; none for an unknown button name.
std::optional<vt::MouseEvent> MouseEventOf(const MousePress& m);

// Indexed colours 0 to 15 of every session and view.
const std::array<ansi::Color, 16>& SessionPalette();

// An emulator for a session (name "sess") or a view (name "view"): no scrollback on the
// alternate screen, the session palette, a sequence trace with the name as its logger, and kitty
// graphics commands swallowed.
std::unique_ptr<vt::Emulator> NewEmulator(std::string_view name, int cols, int rows);

}  // namespace vantrel::sess
