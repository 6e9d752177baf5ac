#include "term/display/tty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "base/syscall_error.h"

namespace vantrel::display::tty {
namespace {

// Signals that end the program, and faults: the terminal is restored before they take effect.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP,  SIGINT,  SIGQUIT, SIGSEGV,
                               SIGBUS,  SIGFPE, SIGILL, SIGABRT, SIGSYS};

// The terminal the handlers restore, and its saved settings; written before the descriptor is
// published with a release store.
std::atomic<int> g_restore_fd{-1};
struct termios g_saved;
std::mutex g_mu;  // serialises MakeRaw and Restore

constexpr int kWatchSlots = 8;
std::atomic<int> g_watch_fds[kWatchSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};

struct sigaction g_previous[NSIG];
std::once_flag g_installed;

void RawWrite(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Only async-signal-safe calls from here on.
void OnEndSignal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const int fd = g_restore_fd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) {
    RawWrite(fd, kRestoreSequence);
    tcsetattr(fd, TCSANOW, &g_saved);
  }
  // The handler that was there before takes the signal: a fault runs again into it when this
  // handler returns; a signal that was sent is raised again, to be delivered on return.
  sigaction(sig, &g_previous[sig], nullptr);
  errno = saved_errno;
  const bool fault = (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) &&
                     info != nullptr && info->si_code > 0;
  if (!fault) raise(sig);
}

void OnResize(int sig, siginfo_t* info, void* ctx) {
  const int saved_errno = errno;
  for (auto& slot : g_watch_fds) {
    const int fd = slot.load(std::memory_order_acquire);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, "w", 1);
      (void)ignored;
    }
  }
  const struct sigaction& prev = g_previous[SIGWINCH];
  if ((prev.sa_flags & SA_SIGINFO) != 0) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, ctx);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN &&
             prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
  errno = saved_errno;
}

void Install(int sig, void (*fn)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = fn;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, &g_previous[sig]);
  // A signal the program was told to ignore (nohup, a background job) stays ignored.
  if (g_previous[sig].sa_handler == SIG_IGN && (g_previous[sig].sa_flags & SA_SIGINFO) == 0) {
    sigaction(sig, &g_previous[sig], nullptr);
  }
}

void InstallHandlers() {
  std::call_once(g_installed, [] {
    for (int sig : kEndSignals) Install(sig, &OnEndSignal);
    Install(SIGWINCH, &OnResize);
  });
}

}  // namespace

base::Error MakeRaw(int fd, struct termios* saved) {
  std::lock_guard lock(g_mu);
  if (tcgetattr(fd, saved) != 0) {
    return base::Errorf("read the terminal's settings: %w", base::Errno(errno));
  }
  InstallHandlers();
  struct termios raw = *saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                        ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // The handlers must not see a half-written copy: unpublish, write, publish.
  g_restore_fd.store(-1, std::memory_order_release);
  g_saved = *saved;
  g_restore_fd.store(fd, std::memory_order_release);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int err = errno;
    g_restore_fd.store(-1, std::memory_order_release);
    return base::Errorf("put the terminal in raw mode: %w", base::Errno(err));
  }
  return {};
}

void Restore(int fd, const struct termios& saved) {
  std::lock_guard lock(g_mu);
  int expected = fd;
  g_restore_fd.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
  RawWrite(fd, kRestoreSequence);
  tcsetattr(fd, TCSANOW, &saved);
}

void Size(int fd, int* width, int* height) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    *width = ws.ws_col;
    *height = ws.ws_row;
    return;
  }
  *width = 80;
  *height = 24;
}

bool WatchResize(int write_fd) {
  InstallHandlers();
  for (auto& slot : g_watch_fds) {
    int expected = -1;
    if (slot.compare_exchange_strong(expected, write_fd, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void UnwatchResize(int write_fd) {
  for (auto& slot : g_watch_fds) {
    int expected = write_fd;
    slot.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
  }
}

void WriteAll(int fd, std::string_view bytes) { RawWrite(fd, bytes); }

}  // namespace vantrel::display::tty
