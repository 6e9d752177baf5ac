// Fatal signals write one line to the log before the process dies. The handler uses only
// async-signal-safe calls: the line is built by hand in a stack buffer, and the local time comes
// from a UTC offset taken when the output was last pointed (localtime_r is not safe there).
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "base/format.h"
#include "base/syscall_error.h"
#include "internal/logfile/crash.h"
#include "internal/logfile/logfile.h"

namespace vantrel::logfile {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

std::atomic<int> crash_fd{-1};
std::atomic<long> utc_offset_seconds{0};
std::mutex point_mu;

// The alternate stack lets the handler run when the main thread overflowed its own stack.
alignas(16) char alt_stack[64 * 1024];

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
  }
  return "signal";
}

// A small append-only buffer for the handler; no allocation, no locale, no stdio.
struct LineBuf {
  char data[256];
  size_t len = 0;
  void Put(const char* s) {
    while (*s != '\0' && len < sizeof data) data[len++] = *s++;
  }
  void PutUint(uint64_t v, int width) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0 && len < sizeof data) data[len++] = digits[--n];
  }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian), by arithmetic alone.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

void OnFatalSignal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  const int fd = crash_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    LineBuf line;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t local = static_cast<int64_t>(now.tv_sec) + utc_offset_seconds.load();
    int64_t days = local / 86400;
    int64_t secs = local % 86400;
    if (secs < 0) {
      secs += 86400;
      --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    line.PutUint(static_cast<uint64_t>(year), 4);
    line.Put("/");
    line.PutUint(month, 2);
    line.Put("/");
    line.PutUint(day, 2);
    line.Put(" ");
    line.PutUint(static_cast<uint64_t>(secs / 3600), 2);
    line.Put(":");
    line.PutUint(static_cast<uint64_t>(secs / 60 % 60), 2);
    line.Put(":");
    line.PutUint(static_cast<uint64_t>(secs % 60), 2);
    line.Put(" fatal signal ");
    line.Put(SignalName(sig));
    line.Put(" (");
    line.PutUint(static_cast<uint64_t>(sig), 1);
    line.Put(") in process ");
    line.PutUint(static_cast<uint64_t>(getpid()), 1);
    line.Put(" thread ");
    line.PutUint(static_cast<uint64_t>(syscall(SYS_gettid)), 1);
    line.Put("\n");
    const char* p = line.data;
    size_t left = line.len;
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  errno = saved_errno;
  // The handler was reset to the default on entry (SA_RESETHAND). A fault re-runs the faulting
  // instruction on return; a signal that was sent (abort, kill) has to be raised again.
  raise(sig);
}

long LocalUtcOffset() {
  time_t now = time(nullptr);
  struct tm tm {};
  if (localtime_r(&now, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

base::Error InstallHandlers() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);  // without it the handler still runs for everything but overflow
  }
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = &OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) != 0) return base::Errno(errno);
  }
  return {};
}

}  // namespace

base::Error PointCrashOutput(int fd) {
  std::lock_guard lock(point_mu);
  utc_offset_seconds.store(LocalUtcOffset());
  const int current = crash_fd.load();
  if (current >= 0) {
    if (dup3(fd, current, O_CLOEXEC) < 0) return base::Errno(errno);
    return {};
  }
  // Kept above the standard descriptors so nothing mistakes it for one of them.
  const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return base::Errno(errno);
  crash_fd.store(dup, std::memory_order_release);
  if (base::Error err = InstallHandlers()) return err;
  return {};
}

}  // namespace vantrel::logfile
