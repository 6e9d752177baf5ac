#include "cmd/daemon/frontend.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "base/filepath.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/config/config.h"
#include "internal/logfile/logfile.h"

namespace vantrel::daemoncmd {

namespace {

constexpr std::string_view kPrefix = "vantrel: ";

std::atomic<int> g_program_stderr{STDERR_FILENO};

// Each line once into the file (when there is one), then a copy through `copy` (when set).
class LogLines final : public base::LogSink {
 public:
  LogLines(std::shared_ptr<logfile::File> file, flag::Output copy)
      : file_(std::move(file)), copy_(std::move(copy)) {}
  void Write(const base::LogRecord& r) override {
    const std::string line = logfile::FormatLine(kPrefix, r.time, r.message);
    if (file_) (void)file_->Write(line);
    if (copy_) copy_(line);
  }

 private:
  const std::shared_ptr<logfile::File> file_;
  const flag::Output copy_;
};

OpenedLog toStderr() {
  return {base::Logger("", std::make_shared<LogLines>(nullptr, quiet(programStderr()))), "", [] {}};
}

}  // namespace

int programStderr() { return g_program_stderr.load(std::memory_order_relaxed); }

flag::Output programStderrOutput() {
  return [](std::string_view text) { quiet(programStderr())(text); };
}

flag::Output quiet(int fd) { return flag::FdOutput(fd); }

OpenedLog openLog(std::string_view config_dir, bool console) {
  base::Result<std::string> dir = config::StateDir(config_dir);
  return openLogIn(dir ? *dir : "", console, "vantrel");
}

OpenedLog openLogIn(const std::string& dir, bool console, std::string_view stem) {
  if (dir.empty()) return toStderr();
  const std::string path = base::filepath::Join({dir, std::string(stem) + ".log"});
  base::Result<std::shared_ptr<logfile::File>> file = logfile::File::Open(path, logfile::kMaxBytes);
  if (!file) return toStderr();
  // Descriptor 2 is about to carry runtime error reports into the file; the program's own
  // standard error (usage listings, the command list, the copy of the log) stays where it was.
  const int own = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (own >= 0) g_program_stderr.store(own, std::memory_order_relaxed);
  flag::Output copy;
  if (console && own >= 0) copy = quiet(own);
  base::Logger logger("", std::make_shared<LogLines>(*file, std::move(copy)));
  if (base::Error err = (*file)->SendCrashesHere()) {
    logger.Infof("crashes will not be logged: %v", err);
  }
  if (own < 0) {
    logger.Infof("runtime errors will not be logged: %v",
                 base::Errorf("keep standard error: %w", base::Errno(errno)));
  } else if (base::Error err = (*file)->SendStderrHere()) {
    logger.Infof("runtime errors will not be logged: %v", err);
  }
  return {logger, path, [f = *file] { (void)f->Close(); }};
}

std::string stopReason(const base::Context& signal_ctx, const base::Error& cause) {
  if (base::Is(cause, errQuitFromMenu)) return errQuitFromMenu.Message();
  if (signal_ctx.Err()) return "signal";
  if (!cause) return "the tray loop returned on its own; nothing asked it to stop";
  if (base::Is(cause, base::kCanceled)) return "the daemon underneath stopped";
  return cause.Message();
}

void frontEnd::hook(app::Options& opts, std::function<void()> quit) const {
  opts.LocalAPI = true;
  opts.LogPath = logPath;
  // The address handed in carries the web API's token: it is never logged.
  opts.OnLoginNeeded = [logger = logger, under = underService,
                        ask = askAppWindow](const std::string&) {
    if (under && under()) {
      logger.Infof(
          "a login is needed: open the tray icon and choose the sign-in row, or run '%s login' "
          "from a terminal on this machine",
          config::BinaryName("daemon"));
      return;
    }
    base::Result<std::string> answer =
        ask ? ask() : base::Result<std::string>(base::Fail(errNoAppWindow));
    if (!answer) {
      logger.Infof("a login is needed, and the app's login box would not open: %v", answer.error());
      return;
    }
    logger.Infof("a login is needed: app window %s, login box", *answer);
  };
  opts.Stop = std::move(quit);
}

base::Error frontEnd::serveWith(const base::Context& signal_ctx, const base::Context& cause_ctx,
                                const base::CancelCauseFunc& end_cause,
                                const std::function<base::Error(const base::Context&)>& serve_loop,
                                const std::function<void()>& close) const {
  base::Error err = serve_loop(cause_ctx);
  if (err && !base::Is(err, base::kCanceled)) logger.Infof("daemon stopped: %v", err);
  // The first cause wins: a quit asked for earlier stays the reason.
  end_cause(err);
  // What the daemon serves ends before the line says it stopped.
  if (close) close();
  logger.Infof("daemon stopped: %s", stopReason(signal_ctx, base::Cause(cause_ctx)));
  return err;
}

base::Error frontEnd::serve(const base::Context& signal_ctx, const base::Context& cause_ctx,
                            const base::CancelCauseFunc& end_cause, app::Daemon& d,
                            uint64_t first_task, base::Duration grace) const {
  return serveWith(
      signal_ctx, cause_ctx, end_cause, [&d](const base::Context& ctx) { return d.Serve(ctx); },
      [this, &d, first_task, grace] {
        d.Close();
        // Some of what closing ends (a peer connection's transports) ends on tasks of its own.
        // One still running after the grace is named: the stop waited for it.
        if (std::vector<base::TaskInfo> left = base::WaitForTasks(grace, first_task);
            !left.empty()) {
          logger.Warnf("! %d task(s) still running %v after the daemon closed: %s", left.size(),
                       grace, base::TaskNames(left));
        }
      });
}

}  // namespace vantrel::daemoncmd
