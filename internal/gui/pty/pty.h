// The pseudo-terminal of one terminal session: one child program on a terminal of its own, and a
// byte pipe to it. What the child writes to its terminal is read as terminal output; what is
// written goes to the child as typed input. The terminal can be resized, tells which program is
// in front of the shell, and on Close ends the child together with everything it started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/logger.h"

namespace vantrel::pty {

// Read, Write and Resize after the terminal was closed.
VANTREL_SENTINEL(kErrClosed, "file already closed");

// The environment variable that, set to anything, logs every write to a child. Read once, when
// the process starts.
inline constexpr std::string_view kTraceEnv = "VANTREL_PTY_TRACE";

struct Config {
  // The program to run; empty: the user's login shell. A name without a slash is looked up on
  // our PATH.
  std::string cmd;
  // Its arguments, without the program itself. An empty cmd with no arguments runs the login
  // shell interactively; for bash with a prompt hook that reports the working folder (OSC 7).
  std::vector<std::string> args;
  // The starting folder; empty: ours.
  std::string dir;
  // The child's environment ("NAME=value") before the fixed changes (ChildEnv); empty: ours.
  std::vector<std::string> env;
  // The terminal size in cells; below 1: 80 columns or 24 rows.
  int cols = 0;
  int rows = 0;
  // Run cmd with args first, then the login shell (with its prompt hook) once it ends, on the
  // same terminal. The program and its arguments stay an argument list.
  bool then_shell = false;
};

// One live terminal. Read, Write, Resize, Foreground and Close may be called from different tasks
// at once; one task reads.
class Pty : public base::Reader, public base::Writer, public base::Closer {
 public:
  // Sets the terminal size. Sizes that the terminal cannot hold (below 0, above 65535) fail
  // rather than wrap. Error: "pty: 크기를 %dx%d 로 못 바꿨다: %w".
  virtual base::Error Resize(int cols, int rows) = 0;
  // Ends the terminal: every process the child started, whether or not it stayed in the child's
  // session or kept its parent, gets SIGHUP, and what is left after a short grace SIGKILL; the
  // output already written stays readable until it is drained. Only the first call works (later
  // ones wait for it); always succeeds.
  base::Error Close() override = 0;
  // The name of the shell's newest child program, in front or in the background, or "" while the
  // shell has none (and after Close).
  virtual std::string Foreground() = 0;
  // The terminal's foreground process group; 0 when unknown or closed.
  virtual pid_t ForegroundPgid() = 0;
  // The terminal device's name ("/dev/pts/3").
  virtual std::string TTY() const = 0;
  // The child's process id.
  virtual pid_t Pid() const = 0;
};

// A live terminal on its way to another process: duplicates of the terminal's master and of the
// keeper's report pipe (what the exit watch reads), the keeper's pid and the child's. 0 is none.
// The duplicates belong to the ticket until Adopt takes them or Close closes them.
struct Ticket {
  int master = 0;
  int status = 0;
  pid_t keeper = 0;
  pid_t pid = 0;

  pid_t Pid() const { return pid; }
  // Closes both descriptors (those that are not 0) and sets them to 0; reports nothing.
  void Close();
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// A terminal that can be handed to another process whole.
class Releaser {
 public:
  virtual ~Releaser() = default;
  // Hands the terminal out: the ticket holds duplicates of what keeps it alive; this object then
  // closes without ending the child or signalling anyone: its reader returns, the exit watch
  // stops without reading the report pipe. Errors: kErrClosed when already released or closed;
  // "pty: 넘길 핸들 %d 를 복제 못 했다: %w" (nothing changed).
  virtual base::Result<Ticket> Release() = 0;
  // Whether Release handed it out.
  virtual bool Released() = 0;
};

// A terminal around a ticket that another process (or this one) released: the descriptors are
// taken (and made close-on-exec), the child's end is watched through the report pipe and the
// keeper's pidfd. Close ends everything below the keeper as for any terminal, then waits up to 3
// s for the keeper and kills it if it stays. Error: "pty: 넘겨받은 표가 비었다(master=%#x
// status=%#x keeper=%#x pid=%#x)" when a field is 0.
base::Result<std::shared_ptr<Pty>> Adopt(const Ticket& ticket, pid_t pid);

// Ends the terminal a ticket holds whole, as closing its last handle would: everything below the
// keeper, then the keeper; the descriptors are closed. For a ticket that cannot be stood up.
void Discard(Ticket& ticket);

// Starts cfg's program on a new terminal; on success the child runs and its exit is watched.
// Errors: "pty: 의사 콘솔을 못 만들었다: %w" (no terminal), "pty: %q 를 못 찾았다: %w" (no such
// program), "pty: 명령줄을 못 만들었다: %w" (an argument holds a NUL), "pty: 시작 자리를 못
// 바꿨다: %w" (so does the folder), "pty: %q 를 못 띄웠다: %w" (the start or the program itself
// failed), "pty: 자식을 지켜볼 핸들을 못 떴다: %w" (its exit cannot be watched).
base::Result<std::shared_ptr<Pty>> Start(const Config& cfg);

// The child's environment from env (ours when empty): TERM and TERM_PROGRAM entries dropped, the
// folder exe_dir on PATH (unless empty), then "TERM=" term (xterm-256color when empty) and
// "TERM_PROGRAM=kitty" last. Entries holding a NUL are left out.
std::vector<std::string> ChildEnv(const std::vector<std::string>& env, std::string_view exe_dir,
                                  std::string_view term);

// Where the package's lines go ("pty: started ...", "pty: closing ..."); nothing until set.
void SetLogger(std::shared_ptr<const base::Logger> logger);
// Replaces xterm-256color in the children's TERM; empty restores it.
void SetTermOverride(std::string term);

// The user's login shell, the one a terminal runs when no program is given ("/bin/sh" when the
// user database names none).
std::string UserShell();

}  // namespace vantrel::pty
