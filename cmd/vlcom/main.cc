// vlcom: runs the vantrel executable beside it with the same arguments and the same three
// standard streams, waits for it and ends with its status, so that whoever started vlcom (a
// shell, a script, a terminal) sees the main executable's status as its own.
//
// Ctrl+C and Ctrl+\ are the main executable's to handle: vlcom ignores them for its whole life,
// so the terminal's signal to the foreground group leaves it waiting while vantrel decides, and
// puts them back to their defaults in the child (an ignored signal would survive the exec).
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/syscall_error.h"

extern char** environ;

namespace {

void fail(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::exit(1);
}

// The status a shell shows for the child: its exit status, or 128 plus the signal that ended it.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);

  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n < 0 || static_cast<size_t>(n) >= self.size()) {
    const int code = n < 0 ? errno : ENAMETOOLONG;
    fail("vantrel: could not find my own path: " +
         vantrel::base::NewPathError("readlink", "/proc/self/exe", code).Message() + "\n");
  }
  self.resize(static_cast<size_t>(n));
  const std::string program = self.substr(0, self.rfind('/') + 1) + "vantrel";
  auto could_not_start = [&](int code) {
    fail("vantrel: could not start " + program + ": " + vantrel::base::ErrnoError::ErrnoText(code) +
         "\n");
  };

  std::vector<char*> args;
  args.push_back(const_cast<char*>(program.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  // The child: the interrupts at their defaults and no descriptor but the standard three.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) could_not_start(rc);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) could_not_start(errno);
  }
  return statusOf(wstatus);
}
