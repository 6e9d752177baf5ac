// The terminal on Linux: a pseudo-terminal pair and the child in a session of its own with the
// terminal as its controlling terminal. The child is started by a keeper: a small process of ours
// that is the child subreaper of the terminal's processes, so that whatever the child starts stays
// below the keeper, even a process that left the session or lost its parent. Close ends everything
// below the keeper, and the keeper, which reaps them all, then ends by itself.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/proc/proc.h"
#include "base/proc/tree.h"
#include "base/sync.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/gui/pty/pty.h"
#include "internal/gui/pty/pty_internal.h"

extern char** environ;

namespace vantrel::pty {

namespace {

using base::Fd;

// How long the terminal's processes have after SIGHUP before SIGKILL, and how many rounds of
// SIGKILL catch those started meanwhile.
constexpr auto kHangupGrace = std::chrono::milliseconds(500);
constexpr int kKillRounds = 10;
// After Close, output already on its way is read until this much quiet...
constexpr auto kDrainQuiet = std::chrono::milliseconds(100);
// ...or, with a process that escaped the session still writing, until this long after Close.
constexpr auto kDrainLimit = std::chrono::seconds(2);
// How long the Close of an adopted terminal waits for its keeper to end.
constexpr auto kAdoptedKeeperWait = std::chrono::seconds(3);
// waitid's id type for a pidfd.
constexpr int kPidfdType = 3;

// --- Write trace ---------------------------------------------------------------------------

std::atomic<bool> g_trace{[] {
  const char* v = std::getenv(std::string(kTraceEnv).c_str());
  return v != nullptr && *v != '\0';
}()};
std::once_flag g_trace_warned;

// The handle a Release is to fail to duplicate (tests); -1: none.
std::atomic<int> g_fail_dup{-1};

int DupForRelease(int fd, int index) {
  int want = index;
  if (g_fail_dup.compare_exchange_strong(want, -1)) {
    errno = EMFILE;
    return -1;
  }
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// --- Processes -------------------------------------------------------------------------------

using base::proc::AllProcesses;
using base::proc::Ended;
using base::proc::ProcStat;
using base::proc::SignalPidfd;
using base::proc::TreeMembers;
using base::proc::TreeScope;
using base::proc::WaitEnded;

// Ends every process below the keeper: SIGHUP (and SIGCONT, so that a stopped one takes it), then
// SIGKILL to what is left after the grace, until none is left. What a dying process leaves behind
// passes to the keeper, so each round finds it.
void EndTree(pid_t keeper, pid_t sid) {
  std::vector<Fd> members = TreeMembers(keeper, TreeScope{.session = sid});
  if (members.empty()) return;
  for (const Fd& m : members) {
    SignalPidfd(m.get(), SIGHUP);
    SignalPidfd(m.get(), SIGCONT);
  }
  WaitEnded(members, kHangupGrace);
  // A process may start another while it is being killed; a few rounds catch those.
  base::proc::KillTree(keeper, TreeScope{.session = sid}, kKillRounds);
}

// The name a program goes by: its command name, without a final ".exe".
std::string ProgramName(std::string comm) {
  if (comm.size() > 4 && base::text::ToLower(comm.substr(comm.size() - 4)) == ".exe") {
    comm.resize(comm.size() - 4);
  }
  return comm;
}

// --- Start-up ----------------------------------------------------------------------------------

std::string LoginShell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] != '\0') {
    return found->pw_shell;
  }
  return "/bin/sh";
}

std::string ExeDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

std::vector<std::string> OurEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Read by bash in place of the user's ~/.bashrc: it reads that file, then writes OSC 7 with the
// working folder (file://host/path, every byte outside the unreserved set percent-encoded) before
// each prompt, so that the session can follow the folder.
constexpr std::string_view kBashRc =
    R"rc(# vantrel: the user's own start-up file, then the working folder before each prompt.
if [ -f ~/.bashrc ]; then . ~/.bashrc; fi
__vantrel_cwd() {
  local LC_ALL=C p=$PWD out= c i
  for ((i = 0; i < ${#p}; i++)); do
    c=${p:i:1}
    case $c in
      [A-Za-z0-9/._~-]) out+=$c ;;
      *) printf -v c '%%%02X' "'$c"; out+=$c ;;
    esac
  done
  printf '\e]7;file://%s%s\e\\' "$HOSTNAME" "$out"
}
PROMPT_COMMAND="__vantrel_cwd${PROMPT_COMMAND:+; $PROMPT_COMMAND}"
)rc";

// Runs its first $1 arguments as a program, then replaces itself with the rest.
constexpr std::string_view kThenShell =
    R"sh(n=$1; shift
trap : INT QUIT
(i=0; for a do shift; if [ "$i" -lt "$n" ]; then set -- "$@" "$a"; fi; i=$((i+1)); done; exec "$@")
shift "$n"
trap - INT QUIT
exec "$@")sh";

// The rc file's path: a sealed in-memory file of this process, which bash opens through /proc
// (only its owner can), so that nothing is left on disk and the child inherits no descriptor.
// Made once; empty when that failed, and then bash runs without the hook. Never destroyed: a
// window's request may open a terminal while the process exits.
std::string BashRcPath() {
  static const auto* path = new std::string([] {
    Fd fd(::memfd_create("vantrel-bashrc", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid()) return std::string();
    if (::write(fd.get(), kBashRc.data(), kBashRc.size()) != static_cast<ssize_t>(kBashRc.size())) {
      return std::string();
    }
    ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    const int kept = fd.Release();  // lives as long as the process
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(kept);
  }());
  return *path;
}

// What the child reports through its start-up pipe when it cannot become the program.
struct StartFailure {
  int stage;  // kChdir, kExec or kFork
  int err;
};
constexpr int kChdir = 1;
constexpr int kExec = 2;
constexpr int kFork = 3;

// The child's end as the keeper reports it.
struct ChildEnd {
  int code;    // CLD_EXITED, CLD_KILLED or CLD_DUMPED
  int status;  // the exit code or the signal
};

// Writes all of p, or as much as a pipe whose reader has gone takes.
void WriteAllRaw(int fd, const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    b += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads up to n bytes until they are all there or the writer has gone; the count read.
size_t ReadAllRaw(int fd, void* p, size_t n) {
  char* b = static_cast<char*>(p);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, b + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Between fork and exec: only async-signal-safe calls.
[[noreturn]] void RunChild(int slave, int report, const char* dir, const char* path, char** argv,
                           char** envp) {
  auto fail = [&](int stage) {
    const StartFailure f{stage, errno};
    [[maybe_unused]] ssize_t n = ::write(report, &f, sizeof f);
    ::_exit(127);
  };
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  ::dup2(slave, 0);
  ::dup2(slave, 1);
  ::dup2(slave, 2);
  // Dispositions and the mask are inherited through exec; the program gets the defaults, whatever
  // this process ignores or its threads block.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dir[0] != '\0' && ::chdir(dir) != 0) fail(kChdir);
  // No descriptor of ours passes the exec: not the pair's two ends, not any another thread
  // opened without close-on-exec. The report pipe goes too, which tells the parent it worked.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(path, argv, envp);
  fail(kExec);
  ::_exit(127);
}

// The keeper, from its fork to its end: only async-signal-safe calls, since it is a copy of a
// process with other threads and never execs. It keeps none of our descriptors but the three it
// needs, becomes the child subreaper of what it starts, starts the child, and tells us the
// child's number through `status`. Then it reaps whatever ends below it: the child, whose end it
// reports the same way, and every process left to it by a parent that ended first. Once nothing
// is left below it, it ends.
[[noreturn]] void RunKeeper(int slave, int report, int status, const char* dir, const char* path,
                            char** argv, char** envp) {
  // Out of our process group: a signal to the group (Ctrl+C where we run) is not a Close.
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // A parent that went away does not end the keeper: what it keeps would pass to init.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "vantrel-keeper", 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Another session's terminal or a socket of ours held here would outlive its close.
  int keep[3] = {slave, report, status};
  std::sort(keep, keep + 3);
  unsigned from = 0;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, fd - 1U, 0U);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);

  const pid_t child = ::fork();
  if (child < 0) {
    const StartFailure f{kFork, errno};
    WriteAllRaw(report, &f, sizeof f);
    ::_exit(127);
  }
  if (child == 0) RunChild(slave, report, dir, path, argv, envp);
  ::close(slave);
  ::close(report);
  WriteAllRaw(status, &child, sizeof child);
  while (true) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED) != 0) {
      if (errno == EINTR) continue;
      break;  // nothing is left below
    }
    if (info.si_pid == child) {
      const ChildEnd end{info.si_code, info.si_status};
      WriteAllRaw(status, &end, sizeof end);
    }
  }
  ::_exit(0);
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// --- The terminal --------------------------------------------------------------------------

class LinuxPty final : public Pty, public Releaser {
 public:
  // keeper_fd: for a terminal adopted from a ticket, a pidfd of the keeper, which need not be our
  // child (invalid when it was already gone).
  LinuxPty(Fd master, std::string tty, pid_t pid, pid_t keeper, Fd status, bool adopted = false,
           Fd keeper_fd = Fd())
      : master_(master.Release()),
        tty_(std::move(tty)),
        shell_(pid),
        keeper_(keeper),
        adopted_(adopted),
        keeper_fd_(std::move(keeper_fd)),
        pid_(pid),
        status_(std::move(status)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~LinuxPty() override {
    if (master_ >= 0) ::close(master_);
  }

  bool Ready() const { return wake_.valid(); }
  // Lets go of the descriptors without closing them, for an object that never ran.
  void Disown() {
    master_ = -1;
    (void)status_.Release();
  }
  pid_t Keeper() const { return keeper_; }

  // The watch task: waits for the keeper's word that the child has ended, ends the terminal and
  // everything below the keeper, and only then reaps the keeper, once it has ended too: until
  // then its number cannot pass to another process.
  void Watch() {
    // The report comes on the status pipe; an adopted terminal's keeper may also end without one
    // reaching us. A release stops the watch without reading: the report belongs to the next
    // owner.
    bool watch_wake = true;
    while (true) {
      pollfd w[3] = {{status_.get(), POLLIN, 0},
                     {watch_wake ? wake_.get() : -1, POLLIN, 0},
                     {keeper_fd_.get(), POLLIN, 0}};
      if (::poll(w, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (released_flag_.load()) return;
      if (w[0].revents != 0 || w[2].revents != 0) break;
      // Close started: from now on only the keeper's report ends the watch.
      if (w[1].revents != 0) watch_wake = false;
    }
    ChildEnd end{};
    base::Error exit_err;
    pollfd ready{status_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0 ||
        ReadAllRaw(status_.get(), &end, sizeof end) != sizeof end) {
      // The keeper itself was ended before the child.
      exit_err = base::Errorf("pty: 자식을 기다리다 실패했다: %w", base::Errno(ECHILD));
    } else {
      // A program killed by a signal ends as a shell reports it, 128 and the signal's number.
      const int code = end.code == CLD_EXITED ? end.status : 128 + end.status;
      if (code != 0) exit_err = base::Errorf("pty: 자식이 %d 로 끝났다", code);
    }
    internal::Log("pty: child exited pid=%d err=%v", shell_, exit_err);
    exited_.Raise();
    (void)Close();  // the child is gone: nothing is left to report a close failure to
    siginfo_t info{};
    if (adopted_) {
      // Ours to reap only when it is our own child (a terminal taken back after a failed
      // hand-over); another process's keeper passes to its new parent.
      if (!keeper_fd_.valid()) return;
      while (::waitid(static_cast<idtype_t>(kPidfdType), static_cast<id_t>(keeper_fd_.get()), &info,
                      WEXITED) != 0 &&
             errno == EINTR) {
      }
      return;
    }
    while (::waitid(P_PID, static_cast<id_t>(keeper_), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }

  base::Result<Ticket> Release() override {
    Ticket t;
    {
      std::lock_guard lock(fg_mu_);
      if (released_ || pid_ == 0) return base::Fail(kErrClosed);
      int master;
      {
        std::lock_guard m(mu_);
        if (master_ < 0 || ended_) return base::Fail(kErrClosed);
        master = DupForRelease(master_, 0);
      }
      if (master < 0) {
        return base::Fail(base::Errorf("pty: 넘길 핸들 %d 를 복제 못 했다: %w", 0, base::Errno(errno)));
      }
      const int status = DupForRelease(status_.get(), 1);
      if (status < 0) {
        const int err = errno;
        ::close(master);
        return base::Fail(base::Errorf("pty: 넘길 핸들 %d 를 복제 못 했다: %w", 1, base::Errno(err)));
      }
      released_ = true;
      released_flag_.store(true);
      pid_ = 0;
      t = Ticket{master, status, keeper_, shell_};
    }
    internal::Log("pty: released pid=%d", shell_);
    (void)Close();
    return t;
  }

  bool Released() override {
    std::lock_guard lock(fg_mu_);
    return released_;
  }

  base::Error Resize(int cols, int rows) override {
    auto fail = [&](base::Error err) {
      return base::Errorf("pty: 크기를 %dx%d 로 못 바꿨다: %w", cols, rows, err);
    };
    // The terminal keeps its size in 16-bit fields; a larger one would wrap around.
    if (cols < 0 || rows < 0 || cols > 0xFFFF || rows > 0xFFFF) return fail(base::Errno(ERANGE));
    if (closing_.load()) return fail(kErrClosed);
    const int fd = Acquire();
    if (fd < 0) return fail(kErrClosed);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    const int rc = ::ioctl(fd, TIOCSWINSZ, &ws);
    const int err = errno;
    Unacquire();
    if (rc != 0) return fail(base::Errno(err));
    return {};
  }

  base::Error Close() override {
    close_once_.Do([this] {
      if (released_flag_.load()) {
        // Handed over: the reader and the watch stop; nothing is signalled or ended.
        drain_until_ = std::chrono::steady_clock::now();
        closing_.store(true);
        Wake();
        return;
      }
      pid_t pid;
      {
        std::lock_guard lock(fg_mu_);
        pid = pid_;
        pid_ = 0;
      }
      internal::Log("pty: closing pid=%d job=%v", pid, true);
      EndTree(keeper_, shell_);
      if (adopted_) EndAdoptedKeeper();
      drain_until_ = std::chrono::steady_clock::now() + kDrainLimit;
      closing_.store(true);
      Wake();
      internal::Log("pty: closed pid=%d job=%v", pid, true);
    });
    return {};
  }

  std::string Foreground() override {
    std::lock_guard lock(fg_mu_);
    if (pid_ == 0) return "";
    // The shell's newest child, whatever group it runs in.
    ProcStat best;
    for (const ProcStat& st : AllProcesses()) {
      if (st.ppid == pid_ && st.pid != pid_ && !Ended(st) && st.pid > best.pid) best = st;
    }
    return best.pid == 0 ? "" : ProgramName(best.comm);
  }

  pid_t ForegroundPgid() override {
    if (closing_.load()) return 0;
    const int fd = Acquire();
    if (fd < 0) return 0;
    const pid_t pg = ::tcgetpgrp(fd);
    Unacquire();
    return pg > 0 ? pg : 0;
  }

  std::string TTY() const override { return tty_; }
  pid_t Pid() const override { return shell_; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    std::lock_guard reading(read_mu_);
    const int fd = Acquire();
    if (fd < 0) return base::Fail(end_err_);
    if (p.empty()) {
      Unacquire();
      return 0;
    }
    while (true) {
      // Handed over: what comes from now on is the next owner's.
      if (released_flag_.load()) return EndOutput(kErrClosed);
      const ssize_t n = ::read(fd, p.data(), p.size());
      if (n > 0) {
        Unacquire();
        return static_cast<size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (closing_.load()) {
          // Ending: what is still on its way comes through until the output goes quiet.
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(
              drain_until_ - std::chrono::steady_clock::now(),
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDrainQuiet)));
          pollfd q{fd, POLLIN, 0};
          if (left.count() > 0 && ::poll(&q, 1, static_cast<int>(left.count())) != 0) continue;
          return EndOutput(kErrClosed);
        }
        pollfd w[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        ::poll(w, 2, -1);
        continue;
      }
      // EIO: every process has let go of the terminal, and everything it wrote was read.
      return EndOutput(base::kEOF);
    }
  }

  base::Error DoWrite(std::span<const uint8_t> p) override {
    if (closing_.load()) return kErrClosed;
    if (g_trace.load()) Trace(p);
    std::lock_guard writing(write_mu_);
    const int fd = Acquire();
    if (fd < 0) return kErrClosed;
    base::Error err;
    while (!p.empty()) {
      const ssize_t n = ::write(fd, p.data(), p.size());
      if (n > 0) {
        p = p.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The child is not reading its input; wait for room, or for Close.
        pollfd w[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
        ::poll(w, 2, -1);
        if (closing_.load()) {
          err = kErrClosed;
          break;
        }
        continue;
      }
      err = base::NewPathError("write", "/dev/ptmx", errno);
      break;
    }
    Unacquire();
    return err;
  }

 private:
  // The master descriptor for one call, or -1 once the output has ended; the descriptor is
  // closed only when no call is using it.
  int Acquire() {
    std::lock_guard lock(mu_);
    if (master_ < 0 || ended_) return -1;
    ++busy_;
    return master_;
  }
  void Unacquire() {
    std::lock_guard lock(mu_);
    if (--busy_ == 0 && ended_) CloseMasterLocked();
  }
  base::Result<size_t> EndOutput(base::Error err) {
    std::lock_guard lock(mu_);
    ended_ = true;
    end_err_ = err;
    if (--busy_ == 0) CloseMasterLocked();
    return base::Fail(err);
  }
  void CloseMasterLocked() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // The keeper of an adopted terminal is waited for on its pidfd, as it may not be our child: up
  // to kAdoptedKeeperWait, then killed.
  void EndAdoptedKeeper() {
    if (!keeper_fd_.valid()) return;
    pollfd q{keeper_fd_.get(), POLLIN, 0};
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kAdoptedKeeperWait).count());
    int rc;
    while ((rc = ::poll(&q, 1, ms)) < 0 && errno == EINTR) {
    }
    if (rc == 0) {
      internal::Log("pty: keeper pid=%d still there after %v - killing it", keeper_,
                    base::Duration(kAdoptedKeeperWait));
      SignalPidfd(keeper_fd_.get(), SIGKILL);
    }
  }
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  void Trace(std::span<const uint8_t> p) {
    std::call_once(g_trace_warned, [] {
      internal::Log("pty: %s is set: every write to a child is logged, typed passwords included",
                    std::string(kTraceEnv));
    });
    internal::Log("pty: -> child %d bytes: %q", p.size(),
                  std::string(reinterpret_cast<const char*>(p.data()), p.size()));
  }

  std::mutex mu_;  // guards master_, busy_, ended_ and end_err_
  int master_;
  int busy_ = 0;
  bool ended_ = false;
  base::Error end_err_ = kErrClosed;

  const std::string tty_;
  const pid_t shell_;
  const pid_t keeper_;  // the child's parent and the subreaper of all below it
  const bool adopted_;  // made from a ticket: the keeper may be another process's child
  const Fd keeper_fd_;  // adopted: the keeper's pidfd
  std::mutex fg_mu_;    // orders Foreground against Close and Release; guards pid_, released_
  pid_t pid_;           // the child's id; 0 once closing started or released
  bool released_ = false;
  std::atomic<bool> released_flag_{false};  // released_, readable without a lock
  Fd status_;           // the keeper's reports: read by the watch task only
  Fd wake_;  // readable from Close on: wakes every poll of Read and Write
  std::mutex read_mu_;
  std::mutex write_mu_;  // one write goes to the terminal whole
  std::atomic<bool> closing_{false};
  base::SteadyTime drain_until_{};  // written before closing_ is set
  base::Once close_once_;
  base::Signal exited_;
};

}  // namespace

namespace internal {
void SetTraceForTesting(bool on) { g_trace.store(on); }
void FailDupForTesting(int index) { g_fail_dup.store(index); }
pid_t KeeperForTesting(const Pty& pty) {
  const auto* p = dynamic_cast<const LinuxPty*>(&pty);
  return p != nullptr ? p->Keeper() : 0;
}
}  // namespace internal

std::string UserShell() { return LoginShell(); }

void Ticket::Close() {
  if (master > 0) ::close(master);
  if (status > 0) ::close(status);
  master = 0;
  status = 0;
}

void Discard(Ticket& t) {
  if (t.keeper > 0) {
    Fd keeper(base::proc::OpenPidfd(t.keeper));
    EndTree(t.keeper, t.pid);
    if (keeper.valid()) {
      SignalPidfd(keeper.get(), SIGKILL);
      // Reaped here only when it is our own child.
      siginfo_t info{};
      while (::waitid(static_cast<idtype_t>(kPidfdType), static_cast<id_t>(keeper.get()), &info,
                      WEXITED) != 0 &&
             errno == EINTR) {
      }
    }
  }
  internal::Log("pty: discarded pid=%d keeper=%d", t.pid, t.keeper);
  t.Close();
}

base::Result<std::shared_ptr<Pty>> Adopt(const Ticket& t, pid_t pid) {
  if (t.master <= 0 || t.status <= 0 || t.keeper <= 0 || t.pid <= 0 || pid <= 0) {
    return base::Fail(
        base::Errorf("pty: 넘겨받은 표가 비었다(master=%#x status=%#x keeper=%#x pid=%#x)",
                     t.master, t.status, t.keeper, t.pid));
  }
  // Inherited across the exec without close-on-exec: no program we start may get them.
  for (int fd : {t.master, t.status}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      return base::Fail(base::Errorf("pty: 넘겨받은 표를 못 썼다: %w", base::Errno(errno)));
    }
  }
  if (::fcntl(t.master, F_SETFL, ::fcntl(t.master, F_GETFL) | O_NONBLOCK) != 0) {
    return base::Fail(base::Errorf("pty: 넘겨받은 표를 못 썼다: %w", base::Errno(errno)));
  }
  char name[128];
  std::string tty;
  if (::ptsname_r(t.master, name, sizeof name) == 0) tty = name;
  // A keeper already gone gives no pidfd; its report pipe then tells the end.
  Fd keeper_fd(base::proc::OpenPidfd(t.keeper));
  auto pty = std::make_shared<LinuxPty>(Fd(t.master), std::move(tty), pid, t.keeper, Fd(t.status),
                                        /*adopted=*/true, std::move(keeper_fd));
  if (!pty->Ready()) {
    const int err = errno;
    pty->Disown();  // the ticket's descriptors stay the caller's
    return base::Fail(base::Errorf("pty: 넘겨받은 표를 못 썼다: %w", base::Errno(err)));
  }
  internal::Log("pty: adopted pid=%d job=%v", pid, true);
  base::Go("pty watch " + std::to_string(pid), [pty] { pty->Watch(); });
  return std::shared_ptr<Pty>(pty);
}

base::Result<std::shared_ptr<Pty>> Start(const Config& cfg) {
  const int cols = cfg.cols < 1 ? 80 : cfg.cols;
  const int rows = cfg.rows < 1 ? 24 : cfg.rows;
  auto no_terminal = [](base::Error err) {
    return base::Fail(base::Errorf("pty: 의사 콘솔을 못 만들었다: %w", err));
  };
  if (cols > 0xFFFF || rows > 0xFFFF) return no_terminal(base::Errno(ERANGE));

  std::string program = cfg.then_shell ? std::string() : cfg.cmd;
  std::vector<std::string> args = cfg.then_shell ? std::vector<std::string>() : cfg.args;
  bool hook = false;
  if (program.empty()) {
    program = LoginShell();
    hook = args.empty() && std::filesystem::path(program).filename() == "bash";
  }
  if (HasNul(program)) {
    return base::Fail(base::Errorf("pty: 명령줄을 못 만들었다: %w", base::Errno(EINVAL)));
  }
  base::Result<std::string> path = base::proc::LookPath(program);
  if (!path) return base::Fail(base::Errorf("pty: %q 를 못 찾았다: %w", program, path.error()));
  if (std::any_of(args.begin(), args.end(), HasNul)) {
    return base::Fail(base::Errorf("pty: 명령줄을 못 만들었다: %w", base::Errno(EINVAL)));
  }
  if (HasNul(cfg.dir)) {
    return base::Fail(base::Errorf("pty: 시작 자리를 못 바꿨다: %w", base::Errno(EINVAL)));
  }
  if (hook) {
    const std::string rc = BashRcPath();
    if (!rc.empty()) {
      args = {"--rcfile", rc, "-i"};
    } else {
      internal::Log("pty: no prompt hook for %s: the rc file could not be made", program);
    }
  }

  if (cfg.then_shell && !cfg.cmd.empty()) {
    // A fixed script runs the first program, then becomes the shell: both reach it as arguments
    // only. The script catches INT and QUIT (its children get them as usual) so that a Ctrl+C
    // meant for the program does not end the script.
    if (HasNul(cfg.cmd) || std::any_of(cfg.args.begin(), cfg.args.end(), HasNul)) {
      return base::Fail(base::Errorf("pty: 명령줄을 못 만들었다: %w", base::Errno(EINVAL)));
    }
    std::vector<std::string> then = {"-c", std::string(kThenShell), "vantrel-then",
                                     std::to_string(1 + cfg.args.size()), cfg.cmd};
    then.insert(then.end(), cfg.args.begin(), cfg.args.end());
    then.push_back(program);
    then.insert(then.end(), args.begin(), args.end());
    program = "/bin/sh";
    path = program;
    args = std::move(then);
  }

  // Everything the child needs is built before fork: between fork and exec it may not allocate.
  std::vector<std::string> env =
      ChildEnv(cfg.env.empty() ? OurEnviron() : cfg.env, ExeDir(), internal::Term());
  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env);
  std::string exe = *path;

  // Both ends close-on-exec from the start, so no program another thread starts meanwhile
  // inherits them.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return no_terminal(base::Errno(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return no_terminal(base::Errno(errno));
  }
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return no_terminal(base::Errno(rc));
  }
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return no_terminal(base::Errno(errno));
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return no_terminal(base::Errno(errno));
  if (::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return no_terminal(base::Errno(errno));
  }

  auto spawn_failed = [&](base::Error err) {
    return base::Fail(base::Errorf("pty: %q 를 못 띄웠다: %w", program, err));
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return spawn_failed(base::Errno(errno));
  Fd report_read(report[0]), report_write(report[1]);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return spawn_failed(base::Errno(errno));
  Fd status_read(status[0]), status_write(status[1]);

  const pid_t keeper = ::fork();
  if (keeper < 0) return spawn_failed(base::Errno(errno));
  if (keeper == 0) {
    RunKeeper(slave.get(), report_write.get(), status_write.get(), cfg.dir.c_str(), exe.c_str(),
              argv.data(), envp.data());
  }
  slave.Reset();
  report_write.Reset();
  status_write.Reset();
  // The keeper ends by itself once nothing is left below it.
  auto reap = [keeper] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED) != 0 && errno == EINTR) {
    }
  };
  StartFailure failure{};
  ssize_t got;
  while ((got = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    reap();
    switch (failure.stage) {
      case kChdir:
        return spawn_failed(base::NewPathError("chdir", cfg.dir, failure.err));
      case kExec:
        return spawn_failed(base::NewPathError("fork/exec", exe, failure.err));
      default:
        return spawn_failed(base::Errorf("fork: %w", base::Errno(failure.err)));
    }
  }
  pid_t pid = 0;
  if (ReadAllRaw(status_read.get(), &pid, sizeof pid) != sizeof pid || pid <= 0) {
    ::kill(keeper, SIGKILL);
    reap();
    return base::Fail(base::Errorf("pty: 자식을 지켜볼 핸들을 못 떴다: %w", base::Errno(ECHILD)));
  }
  auto pty =
      std::make_shared<LinuxPty>(std::move(master), name, pid, keeper, std::move(status_read));
  if (!pty->Ready()) {
    const int err = errno;
    EndTree(keeper, pid);
    reap();
    return no_terminal(base::Errno(err));
  }
  internal::Log("pty: started pid=%d job=%v jobErr=%v exe=%s dir=%s", pid, true, base::Error(), exe,
                cfg.dir);
  base::Go("pty watch " + std::to_string(pid), [pty] { pty->Watch(); });
  return std::shared_ptr<Pty>(pty);
}

}  // namespace vantrel::pty
