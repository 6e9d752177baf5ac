// Door sockets on Linux: AF_UNIX stream sockets in the per-user state folder, claimed under an
// flock on a lock file beside each one.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

#include "base/context.h"
#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "internal/config/config.h"
#include "internal/doorsock/doorsock.h"

namespace vantrel::doorsock {
namespace fp = base::filepath;

namespace {

// A socket address holds the path and its terminating NUL.
constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;

// The listener of a claimed socket: it holds the claim's lock until the socket file is gone.
class ClaimedListener final : public base::net::Listener {
 public:
  ClaimedListener(std::shared_ptr<base::net::Listener> inner, base::Fd lock)
      : inner_(std::move(inner)), lock_(std::move(lock)) {}
  ~ClaimedListener() override { (void)Close(); }

  base::Result<std::shared_ptr<base::net::Conn>> Accept() override { return inner_->Accept(); }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Error Close() override {
    // The socket file goes with the inner listener; only then may another server take over.
    base::Error err = inner_->Close();
    std::lock_guard lk(mu_);
    lock_.Reset();
    return err;
  }

 private:
  std::shared_ptr<base::net::Listener> inner_;
  std::mutex mu_;
  base::Fd lock_;  // guarded by mu_
};

// The folder must be this user's and closed to others: the socket in it accepts whoever can
// reach it.
base::Error CheckPrivate(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return base::NewPathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::NewPathError("stat", dir, ENOTDIR);
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return base::Errorf(
        "the folder %s must belong to this user and be closed to others (it is mode %04o, owned "
        "by uid %d)",
        dir, st.st_mode & 07777, st.st_uid);
  }
  return {};
}

}  // namespace

std::string SockName(std::string_view door) { return std::string(door) + ".sock"; }

base::Result<std::string> Path(std::string_view override_dir, std::string_view name) {
  base::Result<std::string> dir = config::UserDir(override_dir);
  if (!dir) return base::Fail(dir.error());
  std::string path = fp::Join({*dir, name});
  if (path.size() > kMaxPath) {
    return base::Fail(
        base::Errorf("the socket path %s is %d bytes long; a socket address holds at most %d", path,
                     path.size(), kMaxPath));
  }
  return path;
}

base::Error StrayArgs(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return base::Errorf(
      "unexpected argument %q: a door server takes flags only (--hello asks the running one who "
      "it is)",
      args[0]);
}

bool Alive(const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDialTimeout);
  auto conn = base::net::Dial(ctx, "unix", path);
  cancel();
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

base::Result<std::shared_ptr<base::net::Listener>> Claim(const std::string& path) {
  const std::string dir = fp::Dir(path);
  if (base::Error err = base::MkdirAll(dir, 0700)) {
    return base::Fail(base::Errorf("could not make the directory for %s: %w", path, err));
  }
  if (base::Error err = CheckPrivate(dir)) {
    return base::Fail(base::Errorf("could not make the directory for %s: %w", path, err));
  }
  const std::string lock_path = path + ".lock";
  base::Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    return base::Fail(
        base::Errorf("could not lock %s: %w", path, base::NewPathError("open", lock_path, errno)));
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::Fail(kErrAlreadyServing);
    return base::Fail(
        base::Errorf("could not lock %s: %w", path, base::NewPathError("flock", lock_path, errno)));
  }
  if (Alive(path)) return base::Fail(kErrAlreadyServing);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Errorf("could not clear the stale socket %s: %w", path,
                                   base::NewPathError("remove", path, errno)));
  }
  auto listener = base::net::Listen("unix", path);
  if (!listener) {
    return base::Fail(base::Errorf("could not open the socket %s: %w", path, listener.error()));
  }
  return std::shared_ptr<base::net::Listener>(
      std::make_shared<ClaimedListener>(std::move(*listener), std::move(lock)));
}

}  // namespace vantrel::doorsock
