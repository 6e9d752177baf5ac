// Which program runs in the current pane when the program in front of a session's shell is the
// terminal multiplexer tmux: key encoding sends a line break differently to some programs, and
// inside tmux the session sees only tmux.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "internal/gui/pty/pty.h"

namespace vantrel::sess {

// How long tmux may take to answer.
inline constexpr base::Duration kTmuxLimit = std::chrono::milliseconds(500);

// The options of a tmux command line (without its program word) that choose the server: -L and
// -S, each as two words, in their order. Walking stops at "--", at a word that is not an option
// and at a word shorter than two characters; the values of -c, -f, -L, -S and -T are passed over
// whether they are glued to their letter or follow as the next word.
std::vector<std::string> TmuxServerArgs(std::span<const std::string> words);

// tmux's name for the command of the pane shown on the terminal tty, asked of the server that
// the tmux client pid talks to; "" when anything fails or tmux does not answer within
// kTmuxLimit. The client's words come from /proc/<pid>/cmdline exactly as it was started, so a
// socket path holding a blank survives (splitting ps output at white space would break it).
std::string TmuxPaneCommand(pid_t pid, std::string_view tty);

struct TmuxPane {
  std::string inner;   // the last element of the pane command's path ("." when tmux said nothing)
  bool found = false;  // tmux is in front and was asked
};

// The program inside tmux when tmux is the program in front of the terminal's shell. The name is
// the one tmux gives, which is the program's argv[0]; a program started through an interpreter
// shows as the interpreter.
TmuxPane TmuxInner(pty::Pty& p);

}  // namespace vantrel::sess
