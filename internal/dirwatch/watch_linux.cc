// The folder watch on Linux: inotify on the folder alone, and an eventfd as the stop event.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/dirwatch/dirwatch.h"

namespace vantrel::dirwatch {

void Coalesce(const base::Context& ctx, base::Chan<int>& kicks, base::Clock& clock,
              const std::function<void()>& changed) {
  std::optional<base::Time> previous;
  for (;;) {
    if (base::Select({base::OnRecv(kicks), base::OnDone(ctx)}) != 0) return;
    base::Duration wait = kSettle;
    if (previous) wait = std::max(wait, clock.Until(previous->Add(kMinGap)));
    if (clock.Sleep(ctx, wait)) return;
    (void)kicks.TryRecv();
    previous = clock.Now();
    changed();
  }
}

namespace {

base::Error Failed(const std::string& shown, int code) {
  if (code == ENOSYS) return base::Errorf("watch %s: %w", shown, kErrUnsupported);
  return base::Errorf("watch %s: %w", shown, base::Errno(code));
}

}  // namespace

base::Error WatchOpen(const base::Context& ctx, int dir_fd, const std::string& shown,
                      const std::function<void()>& armed, const std::function<void()>& changed,
                      base::Clock& clock) {
  auto [inner, cancel] = base::WithCancel(ctx);
  auto kicks = std::make_shared<base::Chan<int>>(1);
  base::TaskHandle coalescer = base::Go("dirwatch coalesce", [inner, kicks, &clock, changed] {
    Coalesce(inner, *kicks, clock, changed);
  });
  auto finish = [&](base::Error err) {
    cancel();
    coalescer.Join();
    return err ? err : ctx.Err();
  };

  base::Fd notify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notify.valid()) return finish(Failed(shown, errno));
  // The folder by its descriptor, so that the watch lands on the folder the caller opened.
  const std::string self = base::Sprintf("/proc/self/fd/%d", dir_fd);
  constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (inotify_add_watch(notify.get(), self.c_str(), kMask) < 0) {
    return finish(Failed(shown, errno));
  }
  // Shared with the task that sets it, which may still run as the watch returns.
  auto stop = std::make_shared<base::Fd>(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop->valid()) return finish(Failed(shown, errno));
  const int stop_fd = stop->get();
  std::function<bool()> unhook = base::AfterFunc(inner, [stop] {
    const uint64_t one = 1;
    (void)!write(stop->get(), &one, sizeof one);
  });

  armed();

  base::Error err;
  alignas(inotify_event) char buf[16 << 10];
  for (;;) {
    pollfd fds[2] = {{notify.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Failed(shown, errno);
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      err = base::Errorf("watch %s: wait returned %d", shown, int(fds[0].revents));
      break;
    }
    if (fds[0].revents & POLLIN) {
      // Take every queued event: the next wait then sees only new ones.
      for (;;) {
        ssize_t got = read(notify.get(), buf, sizeof buf);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN) err = Failed(shown, errno);
        break;
      }
      if (err) break;
      (void)kicks->TrySend(1);
    }
  }
  (void)unhook();
  return finish(err);
}

base::Error Watch(const base::Context& ctx, const std::string& dir,
                  const std::function<void()>& armed, const std::function<void()>& changed,
                  base::Clock& clock) {
  base::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Failed(dir, errno);
  return WatchOpen(ctx, fd.get(), dir, armed, changed, clock);
}

}  // namespace vantrel::dirwatch
