// The two moments of self-update that start a program on the desktop of the person at the
// console, as that person: the progress window before the setup program runs, and the front end
// the new daemon puts back after the update.
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/syscall_error.h"
#include "internal/config/config.h"
#include "internal/daemon/app/console.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/rd_host.h"
#include "internal/daemon/app/update.h"

namespace vantrel::app {

std::function<base::Result<std::string>()> ownExecutable = []() -> base::Result<std::string> {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::Errorf("readlink /proc/self/exe: %w", base::Errno(errno)));
  buf.resize(static_cast<size_t>(n));
  return buf;
};

void Daemon::showUpdateWindow(const std::string& steps_path) {
  const std::optional<ConsoleSession> console = ActiveConsole();
  if (!console) return;
  base::Result<std::string> self = ownExecutable();
  if (!self) return;
  std::string to;
  {
    std::lock_guard lk(update_.mu);
    if (update_.last) to = update_.last->version;
  }
  const std::string lang = lang_ ? lang_->Get() : i18n::Lang("en");
  // This build's sessions survive the update, so --keeps is always given.
  const std::vector<std::string> args = {"update-window",
                                         "--from",
                                         std::string(config::kVersion),
                                         "--to",
                                         to,
                                         "--lang",
                                         lang,
                                         "--steps",
                                         steps_path,
                                         "--keeps"};
  base::Result<base::proc::Detached> started = spawnInSession(*self, args, *console);
  if (!started) {
    logger_.Warnf("! update: no progress window in session %s: %v", console->id, started.error());
    return;
  }
  // Its first process only copies itself out of the install folder and starts the copy: its
  // end means the window is on its way.
  base::Result<std::optional<base::proc::ExitStatus>> ended = started->WaitFor(kWindowStartWait);
  if (!ended || !*ended) {
    logger_.Warnf("! update: the progress window did not start within %s — installing anyway",
                  base::FormatDuration(kWindowStartWait));
    return;
  }
  logger_.Infof("update: progress window up in session %s", console->id);
}

void Daemon::reopenAfterUpdate() {
  if (!last_attempt_ || last_attempt_->reopen.empty()) return;
  const std::string word = last_attempt_->reopen;
  const std::optional<ConsoleSession> console = ActiveConsole();
  if (!console) {
    logger_.Infof("update: nobody is on the console — the icon comes back at the next sign-in");
    return;
  }
  base::Result<std::string> self = ownExecutable();
  if (!self) {
    logger_.Warnf("! update: could not find my own path to put the icon back: %v", self.error());
    return;
  }
  base::Result<base::proc::Detached> started = spawnInSession(*self, {word}, *console);
  if (!started) {
    logger_.Warnf("! update: could not put the icon back in session %s: %v", console->id,
                  started.error());
    return;
  }
  logger_.Infof("update: started %q in session %s", word, console->id);
}

}  // namespace vantrel::app
