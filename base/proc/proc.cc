#include "base/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <grp.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>

#include "base/file.h"
#include "base/format.h"
#include "base/proc/tree.h"
#include "base/syscall_error.h"
#include "base/task.h"

extern char** environ;

namespace vantrel::base::proc {
namespace {

using SteadyClock = std::chrono::steady_clock;

using base::Fd;

Error MakePipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %w", Errno(errno));
  *read_end = Fd(fds[0]);
  *write_end = Fd(fds[1]);
  return {};
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Error CheckDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Errorf("chdir %s: %w", dir, Errno(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("chdir %s: %w", dir, Errno(ENOTDIR));
  return {};
}

// Pointer arrays for posix_spawn; they point into the strings they were built from.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The parts of a posix_spawn call shared by Run and SpawnDetached, released however it ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Default dispositions and an empty mask in the child whatever this process ignores or
  // blocks, plus a new process group (`session` false) or a new session.
  void Prepare(bool session, const std::string& dir) {
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &empty);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (session) {
      flags |= POSIX_SPAWN_SETSID;
    } else {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr_, 0);
    }
    ::posix_spawnattr_setflags(&attr_, flags);
    if (!dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }
  void Dup(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  // Descriptors that someone else opened without close-on-exec stay out of the child too.
  void CloseRest() { CloseFrom(3); }
  void CloseFrom(int first) { ::posix_spawn_file_actions_addclosefrom_np(&actions_, first); }
  void DevNull(int target, int mode) {
    ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", mode, 0);
  }

  Result<pid_t> Spawn(const std::vector<std::string>& argv,
                      const std::optional<std::vector<std::string>>& env) {
    if (argv.empty()) return Fail(NewError("exec: no command"));
    Result<std::string> path = LookPath(argv[0]);
    if (!path) return Fail(path.error());
    std::vector<char*> args = CStrings(argv);
    std::vector<char*> envs;
    char** envp = environ;
    if (env) {
      envs = CStrings(*env);
      envp = envs.data();
    }
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path->c_str(), &actions_, &attr_, args.data(), envp);
    if (rc != 0) return Fail(Errorf("fork/exec %s: %w", *path, Errno(rc)));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

ExitStatus StatusFromInfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
    status.core_dumped = info.si_code == CLD_DUMPED;
  }
  return status;
}

// Reaps (or with WNOWAIT only looks at) a child that has ended. Without a status errno says
// why: 0 while it still runs (WNOHANG), ECHILD when it is no longer ours to wait for (reaped by
// the kernel because SIGCHLD is ignored, or by someone else).
std::optional<ExitStatus> WaitChild(pid_t pid, int flags) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | flags) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) {  // WNOHANG and still running
    errno = 0;
    return std::nullopt;
  }
  return StatusFromInfo(info);
}

// The eventfd that a context's AfterFunc pokes; shared because the poke may come after the run.
struct Wake {
  Fd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void Poke() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
  }
};

// Keeps a write to a pipe whose reader is gone from ending this process with SIGPIPE: the
// signal is blocked on this thread for the run and a pending one it caused is swallowed.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigPipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// One captured output stream.
struct Capture {
  Fd fd;
  std::string* data = nullptr;
  uint64_t* dropped = nullptr;
  size_t cap = 0;

  // Reads what is there; false once the stream has ended (the descriptor is then closed).
  void Drain() {
    std::array<uint8_t, 65536> buf;
    while (fd.valid()) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        size_t room = data->size() < cap ? cap - data->size() : 0;
        size_t keep = std::min(room, static_cast<size_t>(n));
        data->append(reinterpret_cast<const char*>(buf.data()), keep);
        *dropped += static_cast<uint64_t>(n) - keep;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.Reset();  // end of stream or a read error: either way nothing more comes
    }
  }
};

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(start, end - start + 1);
}

int PollTimeoutMs(std::optional<SteadyClock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return Fail(Errorf("exec: %q: %w", name, kErrNotFound));
  const char* env_path = std::getenv("PATH");
  std::string_view path = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? "./" : std::string(dir) + "/";
    candidate += name;
    if (IsExecutableFile(candidate)) {
      // An empty or relative entry means the current directory, which may be anyone's.
      if (candidate[0] != '/') return Fail(Errorf("exec: %q: %w", name, kErrDot));
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail(Errorf("exec: %q: %w", name, kErrNotFound));
}

std::string ExitStatus::String() const {
  if (signal == 0) return Sprintf("exit status %d", code);
  const char* desc = sigdescr_np(signal);
  std::string text = desc != nullptr ? desc : Sprintf("signal %d", signal);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  text = "signal: " + text;
  if (core_dumped) text += " (core dumped)";
  return text;
}

std::string QuoteArg(std::string_view arg) {
  auto plain = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("_-+=@%:,./").find(c) != std::string_view::npos;
  };
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), plain)) return std::string(arg);
  return Quote(arg);
}

std::string Outcome::CommandLine() const {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteArg(arg);
  }
  return line;
}

Error CommandFailure(std::string_view doing, const Outcome& outcome, std::string_view said) {
  if (!outcome.err) return {};
  std::string_view trimmed = TrimSpace(said);
  if (!trimmed.empty()) return Errorf("%s: %w: %s", doing, outcome.err, trimmed);
  if (outcome.timed_out) return Errorf("%s: stopped before it answered: %w", doing, outcome.err);
  if (outcome.canceled) return Errorf("%s: no longer waited for: %w", doing, outcome.err);
  return Errorf("%s: %w", doing, outcome.err);
}

Error Outcome::Failure() const {
  std::string_view said = stdout_data;
  if (!TrimSpace(stderr_data).empty()) said = stderr_data;
  return CommandFailure(CommandLine(), *this, said);
}

Outcome Run(const Context& ctx, const Options& options) {
  Outcome out;
  out.argv = options.argv;
  const auto start = SteadyClock::now();
  auto finish = [&]() -> Outcome {
    out.elapsed = std::chrono::duration_cast<Duration>(SteadyClock::now() - start);
    return std::move(out);
  };

  if (Error err = CheckDir(options.dir)) {
    out.err = err;
    return finish();
  }
  // A context already done starts nothing.
  if (Error err = ctx.Err()) {
    out.err = err;
    out.timed_out = Is(err, kDeadlineExceeded);
    out.canceled = !out.timed_out;
    return finish();
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  Error err = options.stdin_data ? MakePipe(&in_r, &in_w) : Error();
  if (!err) err = MakePipe(&out_r, &out_w);
  if (!err && !options.combine_output) err = MakePipe(&err_r, &err_w);
  auto wake = std::make_shared<Wake>();
  if (!err && !wake->fd.valid()) err = Errorf("eventfd: %w", Errno(errno));
  if (err) {
    out.err = err;
    return finish();
  }

  SpawnSetup setup;
  setup.Prepare(/*session=*/false, options.dir);
  if (in_r.valid()) {
    setup.Dup(in_r.get(), 0);
  } else {
    setup.DevNull(0, O_RDONLY);
  }
  setup.Dup(out_w.get(), 1);
  setup.Dup(options.combine_output ? out_w.get() : err_w.get(), 2);
  setup.CloseRest();

  std::optional<SigPipeGuard> sigpipe_guard;
  if (in_w.valid()) sigpipe_guard.emplace();

  Result<pid_t> spawned = setup.Spawn(options.argv, options.env);
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  if (!spawned) {
    out.err = spawned.error();
    return finish();
  }
  const pid_t pid = *spawned;
  out.started = true;

  Capture captures[2];
  captures[0] = {std::move(out_r), &out.stdout_data, &out.stdout_dropped, options.stdout_cap};
  captures[1] = {std::move(err_r), &out.stderr_data, &out.stderr_dropped, options.stderr_cap};
  for (Capture& c : captures) {
    if (c.fd.valid()) SetNonBlocking(c.fd.get());
  }
  std::string_view pending_in;
  if (in_w.valid()) {
    SetNonBlocking(in_w.get());
    pending_in = *options.stdin_data;
    if (pending_in.empty()) in_w.Reset();
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  Context run_ctx = ctx;
  CancelFunc cancel_timeout;
  if (options.timeout > Duration::zero()) {
    Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
    std::tie(run_ctx, cancel_timeout) = WithTimeout(ctx, options.timeout, clock);
  }
  std::function<bool()> stop_after = AfterFunc(run_ctx, [wake] { wake->Poke(); });

  std::optional<ExitStatus> status;
  std::optional<SteadyClock::time_point> ended_at;  // when the program ended
  std::optional<SteadyClock::time_point> kill_at;   // SIGKILL due after the SIGTERM grace
  bool stopping = false;
  bool killed = false;
  bool cut_short = false;  // the deadline or a cancel ended the wait for held output
  Error wait_err;  // the program ended but its exit status could not be had

  while (true) {
    bool pipes_open = captures[0].fd.valid() || captures[1].fd.valid();
    if (status && !pipes_open) break;
    if (status && SteadyClock::now() >= *ended_at + options.wait_delay) {
      out.held = pipes_open;
      break;
    }

    std::vector<pollfd> fds;
    auto add = [&fds](int fd, short events) {
      fds.push_back({fd, events, 0});
      return fds.size() - 1;
    };
    size_t npos = SIZE_MAX;
    size_t cap_idx[2] = {npos, npos};
    for (int i = 0; i < 2; ++i) {
      if (captures[i].fd.valid()) cap_idx[i] = add(captures[i].fd.get(), POLLIN);
    }
    size_t in_idx = in_w.valid() ? add(in_w.get(), POLLOUT) : npos;
    size_t pid_idx = !status && pidfd.valid() ? add(pidfd.get(), POLLIN) : npos;
    // The deadline or a cancel also ends the wait for output held open after the program ended.
    size_t wake_idx = !stopping && !(status && !pipes_open) ? add(wake->fd.get(), POLLIN) : npos;

    std::optional<SteadyClock::time_point> until;
    auto earliest = [&until](SteadyClock::time_point t) {
      if (!until || t < *until) until = t;
    };
    if (kill_at && !killed) earliest(*kill_at);
    if (status) earliest(*ended_at + options.wait_delay);
    if (!status && !pidfd.valid()) earliest(SteadyClock::now() + std::chrono::milliseconds(10));

    int n = ::poll(fds.data(), fds.size(), PollTimeoutMs(until));
    if (n < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; fall back to stopping the program.
      if (!stopping) {
        stopping = true;
        ::kill(-pid, SIGKILL);
        killed = true;
      }
    }
    auto ready = [&fds](size_t idx) { return idx != SIZE_MAX && fds[idx].revents != 0; };

    if (ready(wake_idx)) {
      if (status) {
        // Only what the program left behind holds the output now: stop waiting for it.
        out.held = true;
        cut_short = true;
        break;
      }
      stopping = true;
      if (options.kill_tree) {
        // Walked while the program still runs: its children are still found below it.
        KillTree(pid, TreeScope{.group = pid});
        ::kill(-pid, SIGKILL);
        killed = true;
      } else {
        ::kill(-pid, SIGTERM);
        kill_at = SteadyClock::now() + options.kill_grace;
      }
    }
    if (kill_at && !killed && SteadyClock::now() >= *kill_at) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < 2; ++i) {
      if (ready(cap_idx[i])) captures[i].Drain();
    }
    if (ready(in_idx)) {
      while (!pending_in.empty()) {
        ssize_t w = ::write(in_w.get(), pending_in.data(), pending_in.size());
        if (w > 0) {
          pending_in.remove_prefix(static_cast<size_t>(w));
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        pending_in = {};  // the program closed its input (EPIPE) or the pipe broke
      }
      if (pending_in.empty()) in_w.Reset();
    }
    if (!status && (ready(pid_idx) || !pidfd.valid())) {
      // Look without reaping: the unreaped leader keeps the group id from being reused while
      // the group may still need a signal.
      status = WaitChild(pid, WNOWAIT | (pidfd.valid() ? 0 : WNOHANG));
      if (!status && errno != 0) {
        // The program is gone but its status went elsewhere: it has ended all the same.
        wait_err = Errorf("wait: %w", Errno(errno));
        status = ExitStatus{};
      }
      if (status) {
        ended_at = SteadyClock::now();
        in_w.Reset();
        pidfd.Reset();
      }
    }
  }

  // Whatever of the group outlived the leader: after a stop, or holding the output open past
  // the wait. The leader is not reaped yet, so the group id still names this group.
  if ((stopping || out.held) && !killed) ::kill(-pid, SIGKILL);
  if (std::optional<ExitStatus> reaped = WaitChild(pid, 0)) status = reaped;
  stop_after();
  if (cancel_timeout) cancel_timeout();

  for (Capture& c : captures) c.fd.Reset();
  in_w.Reset();
  out.status = status.value_or(ExitStatus{});
  if (cut_short) {
    // The program ended by itself; its status stays the run's result.
    out.timed_out = Is(run_ctx.Err(), kDeadlineExceeded);
    out.canceled = !out.timed_out;
  }
  if (stopping) {
    Error why = run_ctx.Err();
    out.timed_out = Is(why, kDeadlineExceeded);
    out.canceled = !out.timed_out;
    out.err = why;
  } else if (wait_err) {
    out.err = wait_err;
  } else if (!out.status.Success()) {
    out.err = MakeError<ExitError>(out.status);
  }
  return finish();
}

int OpenPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int SignalPidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

Detached::Detached(pid_t pid) : pid_(pid), pidfd_(OpenPidfd(pid)), owned_(true) {}

Detached::Detached(Detached&& other) noexcept
    : pid_(other.pid_), pidfd_(std::move(other.pidfd_)), owned_(std::exchange(other.owned_, false)) {}

Detached& Detached::operator=(Detached&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Detached::~Detached() { Release(); }

void Detached::Release() {
  if (!owned_) return;
  owned_ = false;
  pid_t pid = pid_;
  // The program is meant to outlive us: its reaper does not hold the end of ours.
  GoOutliving("reap detached", [pid] { WaitChild(pid, 0); });
}

Result<ExitStatus> Detached::Wait() {
  if (!owned_) return Fail(NewError("proc: the program was already waited for"));
  owned_ = false;
  std::optional<ExitStatus> status = WaitChild(pid_, 0);
  if (!status) return Fail(Errorf("wait: %w", Errno(errno)));
  return *status;
}

Result<std::optional<ExitStatus>> Detached::Poll() {
  if (!owned_) return Fail(NewError("proc: the program was already waited for"));
  std::optional<ExitStatus> status = WaitChild(pid_, WNOHANG);
  if (!status) {
    if (errno == 0) return std::optional<ExitStatus>();
    owned_ = false;
    return Fail(Errorf("wait: %w", Errno(errno)));
  }
  owned_ = false;
  return status;
}

Result<std::optional<ExitStatus>> Detached::WaitFor(Duration limit) {
  if (pidfd_.valid()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fd{pidfd_.get(), POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int rc = ::poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (rc >= 0 || errno != EINTR) break;
    }
  }
  return Poll();
}

Error Detached::Kill(int sig) {
  if (!owned_) return NewError("proc: the program was already waited for");
  if (!pidfd_.valid()) return Errorf("kill: %w", Errno(EBADF));
  if (SignalPidfd(pidfd_.get(), sig) != 0) {
    return Errorf("kill: %w", Errno(errno));
  }
  return {};
}

namespace {

// The search path of a user's programs, as login gives it.
constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";

// Starts a program as another user. Everything the child needs is prepared before the fork, so
// that the child only makes system calls until it runs the program; a failure there comes back
// through a close-on-exec pipe as the step and its errno.
Result<pid_t> SpawnAsUser(const std::vector<std::string>& argv, const DetachedOptions& options) {
  if (argv.empty()) return Fail(NewError("exec: no command"));
  Result<std::string> path = LookPath(argv[0]);
  if (!path) return Fail(path.error());
  const uid_t uid = *options.user;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> pwbuf(16384);
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &pw, pwbuf.data(), pwbuf.size(), &found)) == ERANGE) {
    pwbuf.resize(pwbuf.size() * 2);
  }
  if (found == nullptr) {
    return Fail(Errorf("user %d: %w", uid,
                       rc != 0 ? Errno(rc) : NewError("no such user in the user database")));
  }
  const std::string name = pw.pw_name, home = pw.pw_dir, shell = pw.pw_shell;
  const gid_t gid = pw.pw_gid;
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n)
                                                          : groups.size() * 2);
  }
  std::vector<std::string> env = {"HOME=" + home, "USER=" + name, "LOGNAME=" + name,
                                  "SHELL=" + shell, std::string("PATH=") + kUserPath};
  if (options.env) env.insert(env.end(), options.env->begin(), options.env->end());
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(env);
  const std::string dir = options.dir.empty() ? home : options.dir;
  const bool dir_given = !options.dir.empty();

  // The three standard streams, above 2 so that no dup2 in the child overwrites another source.
  Fd sources[3];
  const int given[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    sources[target] =
        given[target] >= 0
            ? Fd(::fcntl(given[target], F_DUPFD_CLOEXEC, 3))
            : Fd(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!sources[target].valid()) return Fail(Errorf("fork/exec %s: %w", *path, Errno(errno)));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Errorf("fork/exec %s: %w", *path, Errno(errno)));
  Fd report_read(report[0]), report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Errorf("fork/exec %s: %w", *path, Errno(errno)));
  if (pid == 0) {
    auto fail = [&](int step) {
      const int what[2] = {step, errno};
      [[maybe_unused]] ssize_t n = ::write(report_write.get(), what, sizeof what);
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (::setsid() < 0) fail(0);
    for (int target = 0; target < 3; ++target) {
      if (::dup2(sources[target].get(), target) < 0) fail(1);
    }
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(1);
    if (::setgroups(groups.size(), groups.data()) != 0) fail(2);
    if (::setgid(gid) != 0) fail(3);
    if (::setuid(uid) != 0) fail(4);
    if (::chdir(dir.c_str()) != 0 && (dir_given || ::chdir("/") != 0)) fail(5);
    ::execve(path->c_str(), args.data(), envp.data());
    fail(6);
  }
  report_write.Reset();
  int what[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(report_read.get(), what, sizeof what)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof what)) {
    WaitChild(pid, 0);
    static constexpr const char* kSteps[] = {"setsid",  "descriptors", "setgroups", "setgid",
                                             "setuid",  "chdir",       "exec"};
    return Fail(Errorf("fork/exec %s: %s: %w", *path, kSteps[what[0]], Errno(what[1])));
  }
  return pid;
}

}  // namespace

Result<Detached> SpawnDetached(const std::vector<std::string>& argv,
                               const DetachedOptions& options) {
  if (Error err = CheckDir(options.dir)) return Fail(err);
  if (options.user) {
    Result<pid_t> pid = SpawnAsUser(argv, options);
    if (!pid) return Fail(pid.error());
    return Detached(*pid);
  }
  SpawnSetup setup;
  setup.Prepare(/*session=*/true, options.dir);
  const int given[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (given[target] >= 0) {
      setup.Dup(given[target], target);
    } else {
      setup.DevNull(target, target == 0 ? O_RDONLY : O_WRONLY);
    }
  }
  if (!options.pass.empty()) {
    // Each passed descriptor goes first to a number above all of them and of their targets, so
    // that moving one to its target never overwrites another still to be moved; the copies go
    // with the rest.
    const int count = static_cast<int>(options.pass.size());
    int above = 3 + count;
    for (int fd : options.pass) {
      if (fd < 0) return Fail(Errorf("exec: cannot pass descriptor %d", fd));
      above = std::max(above, fd + 1);
    }
    for (int i = 0; i < count; ++i) setup.Dup(options.pass[static_cast<size_t>(i)], above + i);
    for (int i = 0; i < count; ++i) setup.Dup(above + i, 3 + i);
    setup.CloseFrom(3 + count);
  } else {
    setup.CloseRest();
  }
  Result<pid_t> pid = setup.Spawn(argv, options.env);
  if (!pid) return Fail(pid.error());
  return Detached(*pid);
}

}  // namespace vantrel::base::proc
