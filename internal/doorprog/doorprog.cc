#include "internal/doorprog/doorprog.h"

#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "base/context.h"
#include "base/syscall_error.h"
#include "internal/config/config.h"
#include "internal/daemon/ipc/client.h"

namespace vantrel::doorprog {

void Log::Open(const std::string& path, int64_t max_bytes) {
  auto file = logfile::File::Open(path, max_bytes);
  if (!file) return;
  (void)(*file)->SendCrashesHere();
  std::lock_guard lk(mu_);
  file_ = std::move(*file);
}

void Log::Line(std::string_view text) {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  const std::string line =
      base::Sprintf("%02d:%02d:%02d %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  std::lock_guard lk(mu_);
  (void)!write(STDERR_FILENO, line.data(), line.size());
  if (file_) (void)file_->Write(line);
}

void Log::Close() {
  std::lock_guard lk(mu_);
  if (file_) (void)file_->Close();
}

std::shared_ptr<const base::Logger> Log::AsLogger() {
  return std::make_shared<const base::Logger>("", shared_from_this());
}

base::Result<std::string> UserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) {
    return base::Fail(base::Errorf("user: lookup userid %d: %w", geteuid(), base::Errno(rc)));
  }
  if (found == nullptr) return base::Fail(base::Errorf("user: unknown userid %d", geteuid()));
  return std::string(found->pw_name);
}

base::Result<std::string> DaemonSocket(std::string_view config, std::string_view flag) {
  if (!flag.empty()) return std::string(flag);
  return config::SocketPath(config);
}

void Register(Log& log, std::string_view door, std::string_view config,
              std::string_view daemon_socket, const std::string& address) {
  base::Result<std::string> sock = DaemonSocket(config, daemon_socket);
  if (!sock) {
    log.Logf("register: could not resolve the daemon socket directory - %v", sock.error());
    return;
  }
  std::string user;
  if (base::Result<std::string> name = UserName()) {
    user = *name;
  } else {
    log.Logf("register: could not read this user's name - %v", name.error());
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRegisterTimeout);
  base::Error err = ipc::RegisterSessionServer(
      ctx, *sock,
      sessreg::Registration{.door = std::string(door), .address = address, .user = user});
  cancel();
  if (err) {
    log.Logf("register: the daemon did not take it - %v", err);
    return;
  }
  log.Logf("register: told the daemon - door=%s user=%s socket=%s", door, user, address);
}

StopSignals::StopSignals(std::initializer_list<int> signals) {
  sigemptyset(&set_);
  for (int sig : signals) sigaddset(&set_, sig);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void StopSignals::Start(std::string_view task_name) {
  signal_fd_ = base::Fd(signalfd(-1, &set_, SFD_CLOEXEC));
  done_fd_ = base::Fd(eventfd(0, EFD_CLOEXEC));
  task_ = base::Go(std::string(task_name),
                   [fd = signal_fd_.get(), done = done_fd_.get(), queue = queue_] {
                     pollfd fds[2] = {{fd, POLLIN, 0}, {done, POLLIN, 0}};
                     while (poll(fds, 2, -1) >= 0 || errno == EINTR) {
                       if (fds[1].revents != 0) return;
                       signalfd_siginfo info{};
                       if (fds[0].revents != 0 &&
                           read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                         (void)queue->TrySend(static_cast<int>(info.ssi_signo));
                       }
                     }
                   });
  started_ = true;
}

void StopSignals::Stop() {
  if (!started_) return;
  started_ = false;
  const uint64_t one = 1;
  (void)!write(done_fd_.get(), &one, sizeof one);
  task_.Join();
}

}  // namespace vantrel::doorprog
