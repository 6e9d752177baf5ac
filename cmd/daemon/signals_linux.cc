#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/file.h"
#include "base/task.h"
#include "cmd/daemon/signals.h"

namespace vantrel::daemoncmd {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::pair<base::Context, std::function<void()>> signalContext(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  const sigset_t set = stopSignals();
  auto sig = std::make_shared<base::Fd>(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  auto wake = std::make_shared<base::Fd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (sig->get() < 0 || wake->get() < 0) {
    // Without a watch the signals stay blocked and pending; the daemon still stops by its other
    // ways (the control socket, the service manager).
    return {ctx, cancel};
  }
  base::TaskHandle task = base::Go("signal watch", [sig, wake, cancel] {
    pollfd fds[2] = {{sig->get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        while (read(sig->get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        cancel();
      }
    }
  });
  auto released = std::make_shared<std::once_flag>();
  return {ctx, [=] {
            std::call_once(*released, [&] {
              const uint64_t one = 1;
              (void)!write(wake->get(), &one, sizeof one);
              task.Join();
              cancel();
            });
          }};
}

}  // namespace vantrel::daemoncmd
