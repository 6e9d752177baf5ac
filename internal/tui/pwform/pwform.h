// The change-password form that both terminal UIs show: three masked fields, the box that signs
// the account out everywhere else, and the Change and Cancel buttons. It takes keys, checks its
// fields before a change is sent, words a refusal and draws itself into a frame; the page that
// hosts it sends the change. The typed passwords are never drawn, only one bullet per character.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/tui/frame.h"
#include "internal/tui/styles.h"
#include "term/display/keys.h"

namespace vantrel::pwform {

// The stops the focus moves through, in order.
inline constexpr int AtCurrent = 0;
inline constexpr int AtNew = 1;
inline constexpr int AtAgain = 2;
inline constexpr int AtEndAll = 3;
inline constexpr int AtChange = 4;
inline constexpr int AtCancel = 5;
inline constexpr int stops = 6;
// The shortest new password the form sends, in characters (code points).
inline constexpr int minRunes = 8;
// A field's width on the screen, its leading blank included.
inline constexpr int fieldWidth = 34;

// What the host does after a key.
enum Action : int {
  None = 0,
  Submit = 1,  // the fields passed Check: send the change
  Cancel = 2,  // leave the form
};

// The host's catalogue lookup in its current language.
using T = std::function<std::string(std::string_view key)>;

// The zero value is a fresh form. The host sets Busy and clears Err when it sends the change,
// hands a failure to Refused, and resets the form after a success, on Cancel and when the page
// opens.
struct Form {
  std::string Current;
  std::string New;
  std::string Again;
  bool EndAll = false;  // sign the account out on its other devices
  int At = AtCurrent;   // the focused stop
  bool Busy = false;    // a change is in flight: keys do nothing
  std::string Err;      // the message line; empty for none

  Action Key(const display::KeyEvent& ev, const T& t);
  // Whether the fields may be sent; on failure the message and the focus say why.
  bool Check(const T& t);
  // Why the change failed, from the daemon's error; ends Busy.
  void Refused(const base::Error& err, const T& t);
  // Appends the form's rows to f.
  void Body(tui::Frame& f, const tui::Styles& st, const T& t) const;
};

}  // namespace vantrel::pwform
