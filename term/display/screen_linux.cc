// The terminal half of a screen: /dev/tty, raw mode, and the task that reads keys and resizes.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "term/display/inbox.h"
#include "term/display/screen.h"
#include "term/display/tty.h"

namespace vantrel::display {
namespace {

void ClosePipe(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) ::close(p[i]);
    p[i] = -1;
  }
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

base::Result<std::unique_ptr<Screen>> Screen::NewTerminal() {
  const char* path = "/dev/tty";
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  if (!isatty(fd)) {
    ::close(fd);
    return base::Fail(base::NewPathError("open", path, ENOTTY));
  }
  const char* colorterm = std::getenv("COLORTERM");
  auto s = std::unique_ptr<Screen>(
      new Screen(fd, true, ColorModeFor(colorterm ? colorterm : ""), 0, 0));
  return s;
}

base::Error Screen::StartTerminal() {
  saved_ = std::make_unique<struct termios>();
  if (base::Error err = tty::MakeRaw(fd_, saved_.get())) return err;
  if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0 ||
      pipe2(winch_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ClosePipe(stop_pipe_);
    ClosePipe(winch_pipe_);
    tty::Restore(fd_, *saved_);
    return base::Errorf("make the screen's pipes: %w", base::Errno(err));
  }
  tty::WatchResize(winch_pipe_[1]);
  int w = 0, h = 0;
  tty::Size(fd_, &w, &h);
  cells_.Resize(w, h, default_);

  // The reader owns nothing of the screen: it holds the inbox and the descriptors, which stay
  // open until StopTerminal has joined it.
  const int fd = fd_;
  const int stop = stop_pipe_[0];
  const int winch = winch_pipe_[0];
  std::shared_ptr<Inbox> inbox = inbox_;
  reader_ = base::Go("display input", [fd, stop, winch, inbox] {
    KeyDecoder decoder;
    std::vector<KeyEvent> keys;
    char buf[4096];
    while (true) {
      int timeout = -1;
      if (std::optional<base::Time> due = decoder.Deadline()) {
        base::Duration left = due->Sub(base::RealClock().Now());
        timeout = left.count() <= 0
                      ? 0
                      : static_cast<int>(
                            std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      struct pollfd fds[3] = {{stop, POLLIN, 0}, {winch, POLLIN, 0}, {fd, POLLIN, 0}};
      int n = ::poll(fds, 3, timeout);
      if (n < 0 && errno != EINTR) return;
      const base::Time now = base::RealClock().Now();
      if (n > 0 && fds[0].revents != 0) return;
      if (n > 0 && fds[1].revents != 0) {
        Drain(winch);
        int w = 0, h = 0;
        tty::Size(fd, &w, &h);
        inbox->Push(ResizeEvent{w, h, now});
      }
      bool hung_up = false;
      if (n > 0 && (fds[2].revents & POLLIN) != 0) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          decoder.Feed(std::string_view(buf, static_cast<size_t>(got)), now, keys);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          hung_up = true;
        }
      } else if (n > 0 && (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        hung_up = true;
      }
      decoder.Expire(now, keys);
      for (KeyEvent& k : keys) inbox->Push(std::move(k));
      keys.clear();
      if (hung_up) {
        inbox->Close();
        return;
      }
    }
  });
  return {};
}

void Screen::StopTerminal() {
  if (stop_pipe_[1] >= 0) {
    ssize_t ignored = ::write(stop_pipe_[1], "x", 1);
    (void)ignored;
  }
  reader_.Join();
  tty::UnwatchResize(winch_pipe_[1]);
  ClosePipe(stop_pipe_);
  ClosePipe(winch_pipe_);
  pending_.clear();
  tty::Restore(fd_, *saved_);
}

}  // namespace vantrel::display
