#include "cmd/daemon/hosted.h"

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "cmd/daemon/signals.h"
#include "internal/daemon/app/console.h"

namespace vantrel::daemoncmd {

namespace {

constexpr std::string_view kStopping = "STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000";

// A line of the process's standard logger: local date and time, then the text.
void complainOnStderr(std::string_view text) {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  const std::string line =
      base::Sprintf("%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

base::Error notifySystemd(std::string_view state) {
  const int rc = sd_notify(0, std::string(state).c_str());
  if (rc < 0) return base::Errno(-rc);
  if (rc == 0) return base::NewError("NOTIFY_SOCKET is not set");
  return {};
}

}  // namespace

bool underServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

int awaitStop(base::Clock& clock, const Notify& notify, base::Chan<int>& done,
              const std::function<void(std::string_view)>& complain, bool* overran) {
  (void)notify(kStopping);
  std::shared_ptr<base::Ticker> tick = clock.NewTicker(kStopTick);
  std::shared_ptr<base::Timer> limit = clock.NewTimer(kStopLimit);
  int status = 1;
  for (;;) {
    std::optional<int> ended;
    std::optional<base::Time> ticked, late;
    base::Select({base::OnRecv(done, ended), base::OnRecv(tick->C(), ticked),
                  base::OnRecv(limit->C(), late)});
    if (ended) {
      status = *ended;
      break;
    }
    if (late) {
      if (overran != nullptr) *overran = true;
      complain(base::Sprintf("the daemon did not finish stopping within %s; this machine's DNS "
                             "and routing may not have been put back",
                             kStopLimit));
      status = 1;
      break;
    }
    if (ticked) (void)notify(kStopping);
  }
  tick->Stop();
  limit->Stop();
  return status;
}

int runHosted(const std::function<int(const base::Context&)>& work) {
  if (!underServiceManager()) return work(base::Background());
  if (base::Error err = notifySystemd("READY=1\nSTATUS=starting the daemon")) {
    complainOnStderr(base::Sprintf("could not run as a service: %v", err));
    return 1;
  }
  // Each change of seat0's active session wakes the remote-desktop host's keeper.
  std::function<void()> stop_watch = app::WatchConsole();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = std::make_shared<base::Chan<int>>(1);
  base::TaskHandle task =
      base::Go("daemon work", [work, ctx = ctx, done] { done->TrySend(work(ctx)); });
  auto stop = std::make_shared<base::Signal>();
  std::function<void()> unwatch = watchStopSignals([stop](int signo) {
    if (signo == SIGTERM) stop->Raise();
  });
  std::optional<int> ended;
  base::Select({base::OnRecv(*done, ended), base::OnSignal(*stop)});
  unwatch();
  int status = 0;
  if (ended) {
    // The work may have ended on the same SIGTERM, heard first by its own signal context: the
    // service manager is told of the stop all the same.
    (void)notifySystemd(kStopping);
    status = *ended;
  } else {
    cancel();
    bool overran = false;
    status = awaitStop(base::RealClock(), notifySystemd, *done, complainOnStderr, &overran);
    if (overran) {
      // The work may still be putting the machine back; the process ends without it.
      stop_watch();
      ::_exit(status);
    }
  }
  cancel();
  task.Join();
  stop_watch();
  return status;
}

}  // namespace vantrel::daemoncmd
