#include "internal/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/random.h"
#include "base/syscall_error.h"

namespace vantrel::atomicfile {
namespace {

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Go's os.CreateTemp gives up after this many names that were all taken.
constexpr int kTempAttempts = 10000;

// Opens "<target>.<random>.new" beside the target, new and exclusive. Returns the descriptor, or
// -errno.
int CreateTemp(const std::string& path, std::string* temp_path) {
  for (int i = 0; i < kTempAttempts; ++i) {
    *temp_path = path + "." + std::to_string(base::FastRand64() & 0xFFFFFFFFu) + ".new";
    int fd = open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

int WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Makes a completed rename durable. Some file systems cannot flush a folder at all, and a folder
// we may write to but not read cannot be opened for the flush; the new content is in place
// either way, so neither is a failure of the write.
int SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? 0 : errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  if (rc == EINVAL || rc == ENOTSUP) rc = 0;
  return rc;
}

// The process-wide turn-taking behind every lock file. It is a flag rather than a plain mutex
// because the unlock function may run on another thread than the one that locked.
class InProcess {
 public:
  void Lock() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

InProcess& InProcessLock() {
  static InProcess* in_process = new InProcess();  // never destroyed: unlocks may run at exit
  return *in_process;
}

// An open-file-description lock over the whole file and beyond. Unlike a classic POSIX record
// lock it belongs to this open file, so closing some other descriptor of the same file elsewhere
// in the process never drops it.
int SetLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

struct Held {
  int fd;
  std::atomic<bool> released{false};
};

}  // namespace

base::Error Write(const std::string& path, std::span<const uint8_t> data, mode_t perm) {
  const std::string name = BaseName(path);
  std::string temp;
  int fd = CreateTemp(path, &temp);
  if (fd < 0) return base::Errorf("write %s: %w", name, base::Errno(-fd));

  bool renamed = false;
  struct RemoveTemp {
    const std::string& temp;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) unlink(temp.c_str());
    }
  } remove_temp{temp, renamed};

  int rc = fchmod(fd, perm & 07777) == 0 ? 0 : errno;
  if (rc == 0) rc = WriteAll(fd, data.data(), data.size());
  // Flushed before the rename: otherwise a power cut can leave the new name on an empty file.
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (rc != 0) {
    close(fd);
    return base::Errorf("write %s: %w", name, base::Errno(rc));
  }
  if (close(fd) != 0) return base::Errorf("write %s: %w", name, base::Errno(errno));

  if (rename(temp.c_str(), path.c_str()) != 0) {
    return base::Errorf("replace %s: %w", name, base::Errno(errno));
  }
  renamed = true;
  if (int sync_rc = SyncDir(DirName(path)); sync_rc != 0) {
    return base::Errorf("replace %s: %w", name, base::Errno(sync_rc));
  }
  return {};
}

base::Error Write(const std::string& path, std::string_view data, mode_t perm) {
  return Write(path,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
               perm);
}

base::Result<UnlockFunc> Lock(const std::string& path) {
  InProcess& in_process = InProcessLock();
  in_process.Lock();
  int fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    in_process.Unlock();
    return base::Fail(base::Errorf("open lock: %w", base::Errno(err)));
  }
  if (int rc = SetLock(fd, F_WRLCK, /*wait=*/true); rc != 0) {
    close(fd);
    in_process.Unlock();
    return base::Fail(base::Errorf("take lock: %w", base::Errno(rc)));
  }
  auto held = std::make_shared<Held>();
  held->fd = fd;
  return UnlockFunc([held] {
    if (held->released.exchange(true)) return;
    SetLock(held->fd, F_UNLCK, /*wait=*/false);
    close(held->fd);
    InProcessLock().Unlock();
  });
}

}  // namespace vantrel::atomicfile
