// The terminal side of a screen on Linux: raw mode and its restoration (also from signal
// handlers, so that a killed or crashing program leaves a usable terminal), the size, and
// SIGWINCH delivered to a self-pipe.
#pragma once

#include <termios.h>

#include <string_view>

#include "base/error.h"

namespace vantrel::display::tty {

// What puts the terminal back: default pen, line wrap on, cursor shown, main screen.
inline constexpr std::string_view kRestoreSequence = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";
// What the screen starts with: alternate screen, cursor hidden, no line wrap (so that the last
// cell of the screen can be drawn without scrolling).
inline constexpr std::string_view kStartSequence = "\x1b[?1049h\x1b[?25l\x1b[?7l";

// Saves the terminal's settings, switches it to raw mode and arranges for the restoration:
// Restore, or the signal handlers on SIGTERM, SIGHUP, SIGINT, SIGQUIT and crash signals, which
// write kRestoreSequence, set the saved settings and let the signal take its course. One
// terminal at a time is guarded by the handlers: the one made raw last.
base::Error MakeRaw(int fd, struct termios* saved);
// Writes kRestoreSequence and sets the saved settings again, unless a signal handler has done
// so already.
void Restore(int fd, const struct termios& saved);

// The terminal's size in cells; 80 x 24 when it does not say.
void Size(int fd, int* width, int* height);

// SIGWINCH writes one byte to each registered descriptor. Returns false when every slot is
// taken.
bool WatchResize(int write_fd);
void UnwatchResize(int write_fd);

// Writes all of bytes, retrying on EINTR; gives up on any other failure.
void WriteAll(int fd, std::string_view bytes);

}  // namespace vantrel::display::tty
