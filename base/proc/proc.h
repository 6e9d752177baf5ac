// Running other programs: an argv (never a shell) with a time limit, captured and capped output,
// the whole process group killed on deadline or cancel; and programs started to outlive us.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace vantrel::base::proc {

// The program named by argv[0] is not on $PATH (Go's exec.ErrNotFound).
VANTREL_SENTINEL(kErrNotFound, "executable file not found in $PATH");
// argv[0] was found only through an empty or relative $PATH entry, that is in whatever directory
// we are in; it is not run (Go's exec.ErrDot).
VANTREL_SENTINEL(kErrDot, "cannot run executable found relative to current directory");

// The program's path, as Go's exec.LookPath finds it: a name with a slash is used as given;
// others are searched on our $PATH, and one found only through an empty or relative entry is
// refused (kErrDot). Errors: "exec: %q: %w" with kErrNotFound or kErrDot.
Result<std::string> LookPath(const std::string& name);

// How a program ended. A program killed by a signal has code -1.
struct ExitStatus {
  int code = -1;
  int signal = 0;
  bool core_dumped = false;
  bool Success() const { return code == 0; }
  // Go's text: "exit status 1", "signal: killed".
  std::string String() const;
};

// The run error of a program that ended with a non-zero status or by a signal.
class ExitError : public ErrorNode {
 public:
  explicit ExitError(ExitStatus status) : status_(status) {}
  const ExitStatus& Status() const { return status_; }
  std::string Text() const override { return status_.String(); }
  std::string TypeName() const override { return "*exec.ExitError"; }

 private:
  ExitStatus status_;
};

struct Options {
  std::vector<std::string> argv;  // argv[0] without a slash is looked up on $PATH
  // nullopt: the child inherits our environment; otherwise exactly these "KEY=value" entries.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // the child's working directory; empty: ours
  // Bytes written to the child's standard input, which is then closed; nullopt: /dev/null.
  std::optional<std::string> stdin_data;
  // Zero: no limit beyond the context's. Measured on `clock` (tests pass a VirtualClock).
  Duration timeout{0};
  Clock* clock = nullptr;  // null: the real clock
  // At most this many bytes of each stream are kept; the rest is read and counted as dropped,
  // so a chatty program is never slowed down by the cap.
  size_t stdout_cap = 1 << 20;
  size_t stderr_cap = 1 << 20;
  // Standard error goes into the same pipe and buffer as standard output, interleaved as
  // written (under stdout_cap).
  bool combine_output = false;
  // After the program ended (or was killed), how long to keep reading output that something it
  // started still holds open; past it the pipes are closed, the rest of the process group is
  // killed and `held` is set.
  Duration wait_delay = std::chrono::seconds(2);
  // Between SIGTERM and SIGKILL to the process group on deadline or cancel.
  Duration kill_grace = std::chrono::milliseconds(500);
  // On deadline or cancel, end the whole tree at once instead: SIGKILL to every process below
  // the program found through /proc (also those that left its group or session) and to its
  // group, with no grace.
  bool kill_tree = false;
};

struct Outcome {
  std::vector<std::string> argv;
  ExitStatus status;
  std::string stdout_data;  // also standard error under combine_output
  std::string stderr_data;
  uint64_t stdout_dropped = 0;
  uint64_t stderr_dropped = 0;
  // The timeout or the context's deadline ended the run (canceled: a cancel did). Either also
  // when it only cut short the wait for output held open after the program ended; then err
  // stays the program's own result.
  bool timed_out = false;
  bool canceled = false;
  // Output was still held open wait_delay after the program ended (or when the wait was cut
  // short): the pipes were closed and what was left of the process group was killed.
  bool held = false;
  Duration elapsed{0};
  // nil after exit status 0. Otherwise why the run failed: a start failure (missing program,
  // bad directory), an ExitError, or the context's error (kDeadlineExceeded, the cancel cause)
  // when the run was stopped.
  Error err;
  bool started = false;  // false when the program never ran (err says why)

  bool Ok() const { return !err; }
  // argv joined by spaces, each argument quoted only when it needs it ("ls -l 'a b'" style,
  // with Go's double-quoted form).
  std::string CommandLine() const;
  // nil on success; otherwise CommandFailure with the command line as what was being done and
  // the trimmed output (standard error, or standard output when that is empty or combined).
  Error Failure() const;
};

// Runs the program and waits for it. Never throws; everything that went wrong is in `err`.
// The child gets its own process group, its three standard streams and no other descriptor,
// default signal dispositions and an empty signal mask.
Outcome Run(const Context& ctx, const Options& options);

// The failure of a command run, worded for a log or a caller: given what was being done, the
// run, and what the program said (trimmed here):
//   "<doing>: <err>: <said>" when it said something;
//   "<doing>: stopped before it answered: <err>" when the deadline ended it;
//   "<doing>: no longer waited for: <err>" when the caller cancelled;
//   "<doing>: <err>" otherwise. nil when the run succeeded.
Error CommandFailure(std::string_view doing, const Outcome& outcome, std::string_view said);

// Quotes one argument for CommandLine: unchanged when it is made only of characters no shell
// treats specially, else Go's double-quoted form.
std::string QuoteArg(std::string_view arg);

// A pidfd of the process (pidfd_open), or -1 with errno set. Through it a signal never reaches
// another process that took the pid over.
int OpenPidfd(pid_t pid);
// Sends `sig` through a pidfd; 0, or -1 with errno set.
int SignalPidfd(int pidfd, int sig);

struct DetachedOptions {
  std::optional<std::vector<std::string>> env;
  std::string dir;
  // Descriptors to give the program as its standard streams (they are duplicated, the caller
  // keeps and closes its own); -1: /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Start the program as this user instead of as ourselves: its groups from the group database,
  // its group and user id, and a clean environment of HOME, USER, LOGNAME, SHELL (from its
  // entry) and PATH, followed by `env`'s entries. Without `dir` it starts in its home folder
  // (or "/" when that cannot be entered). Needs the rights to change user.
  std::optional<uid_t> user;
  // Descriptors to pass on besides the standard streams: the program finds them as 3, 4, ... in
  // this order, without close-on-exec (the caller keeps and closes its own). Not with `user`.
  std::vector<int> pass;
};

// A program started in a session of its own, so that it outlives us and our process group.
// While we run it stays our child: Wait gives its exit status. A handle dropped without Wait
// hands the reaping to a background task, so no zombie is left behind.
class Detached {
 public:
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;
  Detached(Detached&& other) noexcept;
  Detached& operator=(Detached&& other) noexcept;
  ~Detached();

  pid_t Pid() const { return pid_; }
  // A pidfd of the program (-1 when the kernel gave none), kept with the handle: signals sent
  // through it never reach another process that took the pid over.
  int PidFd() const { return pidfd_.get(); }
  // Blocks until the program ends and returns how; a second call fails.
  Result<ExitStatus> Wait();
  // Without waiting: how it ended (then it is reaped, as by Wait), or nullopt while it runs.
  Result<std::optional<ExitStatus>> Poll();
  // Waits at most `limit` of real time for the program to end; nullopt when it still runs.
  Result<std::optional<ExitStatus>> WaitFor(Duration limit);
  // Sends a signal to the program through its pidfd.
  Error Kill(int sig);

 private:
  friend Result<Detached> SpawnDetached(const std::vector<std::string>& argv,
                                        const DetachedOptions& options);
  explicit Detached(pid_t pid);
  void Release();

  pid_t pid_ = -1;
  Fd pidfd_;
  bool owned_ = false;  // still ours to reap
};

Result<Detached> SpawnDetached(const std::vector<std::string>& argv,
                               const DetachedOptions& options = {});

}  // namespace vantrel::base::proc
