#include "internal/daemon/app/rd_host.h"

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/file.h"
#include "base/filepath.h"
#include "base/sync.h"
#include "base/syscall_error.h"
#include "base/task.h"

namespace vantrel::app {

namespace {

constexpr auto kEndWait = std::chrono::seconds(2);

base::AtomicSharedPtr<rdHost>& keeperCell() {
  static auto* cell = new base::AtomicSharedPtr<rdHost>;
  return *cell;
}

base::Result<std::string> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Fail(base::Errorf("readlink %s: %w", path, base::Errno(errno)));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string accountName(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return pw.pw_name;
  }
  return "uid " + std::to_string(uid);
}

// An exit status as the shell words it: the code, or 128 and the signal.
int exitCode(const base::proc::ExitStatus& st) {
  return st.signal != 0 ? 128 + st.signal : st.code;
}

}  // namespace

const std::shared_ptr<base::Chan<bool>>& consoleChanged() {
  static auto* ch = new std::shared_ptr<base::Chan<bool>>(std::make_shared<base::Chan<bool>>(1));
  return *ch;
}

std::shared_ptr<rdHost> rdKeeper() { return keeperCell().load(); }

void rdHost::ensure(const std::string& reason) {
  const std::optional<ConsoleSession> console = ActiveConsole();
  if (!console) {
    log_.Infof(
        "remote desktop server: %s, but no session is on the console yet - waiting for the next "
        "change",
        reason);
    return;
  }
  std::lock_guard lk(mu_);
  if (proc_) {
    base::Result<std::optional<base::proc::ExitStatus>> now = proc_->Poll();
    if (now && !*now) {
      if (sid_ == console->id) return;
      (void)proc_->Kill(SIGKILL);
      (void)proc_->WaitFor(kEndWait);
      log_.Infof("remote desktop server: moved from session %s to %s (%s)", sid_, console->id,
                 reason);
    } else if (now && sid_ == console->id) {
      log_.Infof("! remote desktop server: it died in session %s (exit %d) - not starting another",
                 sid_, exitCode(**now));
    }
    proc_.reset();
  }
  // A host that died in this session is not started again until the console changes hands.
  if (born_ && sid_ == console->id) return;
  base::Result<base::proc::Detached> started = spawnInSession(exe_, args_, *console);
  if (!started) {
    log_.Infof("! remote desktop server: could not start it in session %s: %v", console->id,
               started.error());
    return;
  }
  proc_.emplace(std::move(*started));
  sid_ = console->id;
  born_ = true;
  log_.Infof("remote desktop server: started in session %s as %s (%s)", console->id,
             accountName(console->uid), reason);
}

base::Result<base::proc::Detached> spawnInSession(const std::string& exe,
                                                  const std::vector<std::string>& args,
                                                  const ConsoleSession& session) {
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  base::proc::DetachedOptions o;
  o.user = session.uid;
  o.env = SessionEnvironment(session);
  return base::proc::SpawnDetached(argv, o);
}

int killRD(const std::string& exe) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int count = 0;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    // The pidfd first: while it shows the process alive, the pid still names the process whose
    // executable was read.
    base::Fd fd(base::proc::OpenPidfd(static_cast<pid_t>(pid)));
    if (!fd.valid()) continue;
    base::Result<std::string> path = readLink("/proc/" + std::to_string(pid) + "/exe");
    if (!path || *path != exe) continue;
    if (base::proc::SignalPidfd(fd.get(), SIGKILL) != 0) continue;
    // Counted only once it has ended: the pidfd turns readable when the process exits. One that
    // outlasts the wait (held in the kernel, frozen) is not reported as stopped.
    pollfd p{fd.get(), POLLIN, 0};
    const int wait_ms = static_cast<int>(std::chrono::milliseconds(kEndWait).count());
    int ready = 0;
    while ((ready = ::poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    if (ready > 0) ++count;
  }
  ::closedir(proc);
  return count;
}

std::function<void()> summonDoorServers(const DoorServerArgs& a) {
  base::Result<std::string> self =
      a.self.empty() ? readLink("/proc/self/exe") : base::Result<std::string>(a.self);
  if (!self) {
    a.log.Infof("! remote desktop server: could not find my own path: %v", self.error());
    return nullptr;
  }
  const std::string exe = base::filepath::Join({base::filepath::Dir(*self), kRDHostName});
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    a.log.Infof("remote desktop server: not in this build");
    return nullptr;
  }
  std::vector<std::string> args = {"--daemon-socket=" + a.socket, "--state-dir=" + a.dir};
  if (!a.config_dir.empty()) args.push_back("--config=" + a.config_dir);
  if (const int ended = killRD(exe); ended > 0) {
    a.log.Infof("remote desktop server: stopped %d left from before", ended);
  }
  auto host = std::make_shared<rdHost>(exe, std::move(args), a.log);
  keeperCell().store(host);
  host->ensure("the daemon started");
  auto stop = std::make_shared<base::Signal>();
  base::TaskHandle task = base::Go("remote desktop keeper", [stop] {
    for (;;) {
      std::optional<bool> notice;
      base::Select({base::OnRecv(consoleChanged(), notice), base::OnSignal(*stop)});
      if (!notice) return;
      if (std::shared_ptr<rdHost> keeper = rdKeeper()) keeper->ensure("the console session changed");
    }
  });
  return [stop, task] {
    stop->Raise();
    task.Join();
  };
}

}  // namespace vantrel::app
