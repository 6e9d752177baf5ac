// The small front end between the executable's entry and the daemon core: the log file, the
// options only the executable knows (its log path, how to tell a person that a sign-in is
// needed, how the tray or the control socket stops the daemon), the serve loop and the log line
// saying why the daemon stopped. The tray shares the log opener and stopReason.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/flag/flag.h"
#include "base/logger.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::daemoncmd {

// The cause with which the quit function (the tray's quit, the control socket's stop) ends the
// daemon.
VANTREL_SENTINEL(errQuitFromMenu, "quit selected from the menu");
// Why the login box cannot be asked for while no app-window program comes with this executable.
VANTREL_SENTINEL(errNoAppWindow, "no app-window program is installed beside this executable");

// The program's own standard error: descriptor 2 as the process started, kept when the log file
// takes descriptor 2 over for runtime error reports. Usage listings and the command list go here.
int programStderr();
flag::Output programStderrOutput();

// A writer that writes everything it can to the descriptor and never reports a failure, so that
// a copy of the log on standard error can never fail a log write.
flag::Output quiet(int fd);

struct OpenedLog {
  base::Logger logger;
  std::string path;  // empty when the log goes to standard error only
  std::function<void()> close;
};

// The daemon's log: vantrel.log in the state directory of the --config value.
OpenedLog openLog(std::string_view config_dir, bool console);
// The log "<stem>.log" in dir, capped at 5 MiB with one older file ".1". Each line is "vantrel: ",
// the local date and time and the message. With a console (standard error able to take a copy)
// each line is copied there too. Without a directory, or when the file cannot be opened, the log
// goes to standard error alone and the path is empty. With the file open, crash reports and
// runtime error reports (descriptor 2) go into it, and the program's own standard error moves to
// a descriptor of its own.
OpenedLog openLogIn(const std::string& dir, bool console, std::string_view stem);

// Why a stop happened, for the line "daemon stopped: %s".
std::string stopReason(const base::Context& signal_ctx, const base::Error& cause);

struct frontEnd {
  base::Logger logger;
  std::string logPath;
  // Asks the app window to open its login box; its answer ("started the app" or "raised an
  // existing window"). Unset while no app-window program comes with this executable.
  std::function<base::Result<std::string>()> askAppWindow;
  // Whether the process runs under the service manager; unset counts as no.
  std::function<bool()> underService;

  // Completes the options: the loopback web API on, the log path, what to do when a sign-in is
  // needed, and `quit` as the stop request.
  void hook(app::Options& opts, std::function<void()> quit) const;
  // Runs the daemon's serve loop under cause_ctx, ends cause_ctx with the loop's error (a cause
  // set earlier stays), closes the daemon and waits (at most `grace`) for every task started
  // since `first_task` (its servers', tunnels' and streams'), logs why it stopped and returns the
  // loop's error.
  base::Error serve(const base::Context& signal_ctx, const base::Context& cause_ctx,
                    const base::CancelCauseFunc& end_cause, app::Daemon& d, uint64_t first_task,
                    base::Duration grace) const;
  // The same with a serve loop of the caller's, and `close` run between the end and the line.
  base::Error serveWith(const base::Context& signal_ctx, const base::Context& cause_ctx,
                        const base::CancelCauseFunc& end_cause,
                        const std::function<base::Error(const base::Context&)>& serve_loop,
                        const std::function<void()>& close = {}) const;
};

}  // namespace vantrel::daemoncmd
