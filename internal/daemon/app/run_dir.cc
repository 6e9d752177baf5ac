// The run directory that holds the control socket. Whoever can replace an entry in it can put
// a socket of their own where every local program looks for the daemon, so it must be a real
// directory of the daemon's own user that nobody else may write.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include "base/syscall_error.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

namespace {

std::mutex group_mu;
std::function<std::optional<gid_t>()> group_lookup;  // guarded by group_mu

}  // namespace

void SetRunGroupForTesting(std::function<std::optional<gid_t>()> lookup) {
  std::lock_guard lk(group_mu);
  group_lookup = std::move(lookup);
}

std::optional<gid_t> runGroup() {
  {
    std::lock_guard lk(group_mu);
    if (group_lookup) return group_lookup();
  }
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  const std::string name(kRunGroup);
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

base::Result<std::optional<gid_t>> prepareRunDir(const std::string& dir, bool machine,
                                                 std::optional<gid_t> group) {
  const mode_t mode = machine ? 0750 : 0700;
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("create run directory %s: %w", dir, base::Errno(errno)));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("check run directory %s: %w", dir, base::Errno(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return base::Fail(base::Errorf("run directory %s is a symbolic link; refusing to use it", dir));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("run directory %s is not a directory", dir));
  }
  // Judge and change the directory itself, not whatever the name leads to a moment later.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Errorf("open run directory %s: %w", dir, base::Errno(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat fst {};
  if (fstat(fd, &fst) != 0) {
    return base::Fail(base::Errorf("check run directory %s: %w", dir, base::Errno(errno)));
  }
  if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) {
    return base::Fail(base::Errorf("run directory %s changed while it was checked", dir));
  }
  if (fst.st_uid != geteuid()) {
    return base::Fail(base::Errorf(
        "run directory %s belongs to user %d, not to this daemon's user %d; refusing to use it",
        dir, fst.st_uid, geteuid()));
  }
  if ((fst.st_mode & S_IWOTH) != 0) {
    return base::Fail(
        base::Errorf("run directory %s is writable by every user; refusing to use it", dir));
  }
  if (!machine) return std::optional<gid_t>();
  const gid_t gid = group ? *group : getegid();
  if (fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    return base::Fail(
        base::Errorf("give run directory %s to group %d: %w", dir, gid, base::Errno(errno)));
  }
  if (fchmod(fd, mode) != 0) {
    return base::Fail(base::Errorf("secure run directory %s: %w", dir, base::Errno(errno)));
  }
  return group;
}

}  // namespace vantrel::app
