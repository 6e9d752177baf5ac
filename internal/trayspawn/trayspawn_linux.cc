#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/filepath.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "internal/trayspawn/trayspawn.h"

namespace vantrel::trayspawn {

namespace internal {

std::function<base::Result<std::string>()> selfFn = []() -> base::Result<std::string> {
  // The kernel's link names the file we run from, symlinks already followed.
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::Fail(base::Errorf("readlink /proc/self/exe: %s", strerror(errno)));
  return std::string(buf.data(), static_cast<size_t>(n));
};

std::function<uid_t()> euidFn = [] { return geteuid(); };

std::function<bool(int64_t pid)> livesFn = [](int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  // Through a pidfd, which turns readable when the process ends, reaped or not.
  base::Fd fd(base::proc::OpenPidfd(static_cast<pid_t>(pid)));
  if (!fd.valid()) {
    if (errno == ESRCH) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
};

}  // namespace internal

bool isFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The effective user's account name; empty when it cannot be found.
std::string userName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return "";
  return found->pw_name;
}

namespace {

// The file (or folder) may be changed only by root or by us.
base::Error ownedSafely(const std::string& path, const char* what, uid_t me) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return base::Errorf("stat %s: %s", path, strerror(errno));
  if (st.st_uid != 0 && st.st_uid != me) {
    return base::Errorf("%s %s belongs to uid %d, neither root nor this user", what, path,
                        static_cast<int64_t>(st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Errorf("%s %s can be written by other users", what, path);
  }
  return {};
}

}  // namespace

base::Error startable(const std::string& exe) {
  const uid_t me = internal::euidFn();
  if (me == 0) {
    return base::NewError(
        "the tray runs as root, and a door server it started would serve the user's files and "
        "terminals as root");
  }
  char* real = realpath(exe.c_str(), nullptr);
  if (real == nullptr) return base::Errorf("resolve %s: %s", exe, strerror(errno));
  const std::string path(real);
  free(real);
  if (base::Error err = ownedSafely(path, "the executable", me)) return err;
  return ownedSafely(base::filepath::Dir(path), "its folder", me);
}

base::Error spawn(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  // Dropping the handle hands the reaping to a background task: the tray never waits for it.
  base::Result<base::proc::Detached> child = base::proc::SpawnDetached(argv);
  if (!child) return child.error();
  return {};
}

}  // namespace vantrel::trayspawn
