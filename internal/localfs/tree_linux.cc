// Walking and removing whole trees without recursion and with a bounded number of open
// descriptors, whatever their depth, and without ever following a link.
//
// Each folder on the way down is a frame holding its descriptor and the sub-folders still to
// walk. Only the deepest frames keep their descriptors; a shallower one that had to give its
// descriptor up is opened again from its child's ".." on the way back up, and checked to be the
// same folder (device and inode) it was.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/filepath.h"
#include "base/syscall_error.h"
#include "internal/localfs/machine.h"

namespace vantrel::localfs::detail {
namespace fp = base::filepath;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Frame {
  int fd = -1;  // -1 while its descriptor is given up, or when lost
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;               // within the parent
  size_t at_len = 0;              // length of the walker's `at` before this frame's name was added
  std::vector<std::string> dirs;  // sub-folders to walk into
  size_t next = 0;
  bool lost = false;  // could not be opened again: the rest of it is given up
};

bool Same(int fd, const Frame& f) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
}

class Walker {
 public:
  Walker(int top_fd, const WalkHooks& hooks) : hooks_(hooks) {
    struct stat st {};
    if (fstat(top_fd, &st) != 0) {
      Fault(-1, "", "readdirent", errno);
      return;
    }
    top_dev_ = st.st_dev;
    Frame top;
    top.fd = top_fd;
    top.dev = st.st_dev;
    top.ino = st.st_ino;
    frames_.push_back(std::move(top));
    Fill(0);
  }

  ~Walker() {
    for (size_t i = 1; i < frames_.size(); ++i) {
      if (frames_[i].fd >= 0) close(frames_[i].fd);
    }
  }

  void Run() {
    while (!frames_.empty()) {
      const size_t i = frames_.size() - 1;
      Frame& f = frames_[i];
      if (!f.lost && f.next < f.dirs.size()) {
        Descend(i, std::move(f.dirs[f.next++]));
        continue;
      }
      if (i == 0) break;
      const size_t p = i - 1;
      const bool parent_open = Reopen(p, i);
      const std::string name = std::move(f.name);
      at_.resize(f.at_len);
      if (f.fd >= 0) {
        close(f.fd);
        --open_;
      }
      frames_.pop_back();
      if (parent_open) {
        if (hooks_.leave) hooks_.leave(frames_[p].fd, at_, name);
      } else {
        // The parent moved away: what is left of it cannot be reached from here.
        Fault(-1, name, "open", ESTALE);
      }
    }
  }

 private:
  void Fault(int parent_fd, const std::string& name, const char* op, int err) {
    if (err != ENOENT && hooks_.fault) hooks_.fault(parent_fd, at_, name, op, err);
  }

  // Reads the deepest frame's folder: every entry goes to the hook, and the ones it wants
  // walked into are kept.
  void Fill(size_t i) {
    Frame& f = frames_[i];
    base::Result<std::vector<DirEntry>> entries = ReadDirFd(f.fd);
    if (!entries) {
      // Reported against the folder itself, from its parent's place.
      const std::string at = at_;
      at_.resize(f.at_len);
      Fault(-1, f.name, "readdirent", base::ErrnoOf(entries.error()));
      at_ = at;
      return;
    }
    for (DirEntry& e : *entries) {
      struct stat st {};
      const bool got = fstatat(f.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (hooks_.entry(f.fd, at_, e.name, got ? &st : nullptr)) f.dirs.push_back(std::move(e.name));
    }
  }

  void Descend(size_t i, std::string name) {
    const int fd = openat(frames_[i].fd, name.c_str(), kDirFlags);
    if (fd < 0) {
      Fault(frames_[i].fd, name, "open", errno);
      return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != top_dev_) {
      const int err = st.st_dev != top_dev_ ? EXDEV : errno;
      close(fd);
      Fault(frames_[i].fd, name, "open", err);
      return;
    }
    Frame c;
    c.fd = fd;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.name = std::move(name);
    c.at_len = at_.size();
    if (!at_.empty()) at_.push_back('/');
    at_ += c.name;
    frames_.push_back(std::move(c));
    ++open_;
    // Give up the shallowest descriptors beyond the budget (the caller's top one is never ours).
    while (open_ > kWalkOpenMax - 1 && lo_ < frames_.size() - 1) {
      if (frames_[lo_].fd >= 0) {
        close(frames_[lo_].fd);
        frames_[lo_].fd = -1;
        --open_;
      }
      ++lo_;
    }
    Fill(frames_.size() - 1);
  }

  // Makes sure frame p (the parent of frame i) holds a descriptor again.
  bool Reopen(size_t p, size_t i) {
    Frame& f = frames_[p];
    if (f.fd >= 0) return true;
    if (f.lost) return false;
    int fd = -1;
    if (frames_[i].fd >= 0) {
      fd = openat(frames_[i].fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0 && !Same(fd, f)) {
        close(fd);
        fd = -1;
      }
    }
    if (fd < 0) fd = OpenFromAbove(p);
    if (fd < 0) {
      f.lost = true;
      return false;
    }
    f.fd = fd;
    ++open_;
    if (p < lo_) lo_ = p;
    return true;
  }

  // Opens frame p again by its names from the nearest frame above it that is open (the top one
  // always is); -1 when any of them is no longer the folder it was.
  int OpenFromAbove(size_t p) {
    size_t j = p;
    while (j > 0 && frames_[j].fd < 0) --j;
    int fd = frames_[j].fd;
    for (size_t k = j + 1; k <= p; ++k) {
      const int next = openat(fd, frames_[k].name.c_str(), kDirFlags);
      if (fd != frames_[j].fd) close(fd);
      if (next < 0) return -1;
      if (!Same(next, frames_[k])) {
        close(next);
        return -1;
      }
      fd = next;
    }
    return fd;
  }

  const WalkHooks& hooks_;
  std::vector<Frame> frames_;
  std::string at_;
  dev_t top_dev_ = 0;
  size_t lo_ = 1;    // frames [1, lo_) have given their descriptors up
  size_t open_ = 0;  // descriptors held by frames 1 and below
};

}  // namespace

void Walk(int top_fd, const WalkHooks& hooks) {
  Walker w(top_fd, hooks);
  w.Run();
}

base::Error RemoveAll(const std::string& path) { return RemoveAllWith(path, nullptr); }

base::Error RemoveAllWith(
    const std::string& path,
    const std::function<void(int dir_fd, const std::string& name)>& before_descend) {
  if (path.empty()) return {};
  if (HasNul(path)) return base::NewPathError("unlinkat", path, EINVAL);
  const std::string name = fp::Base(path);
  if (name == "." || name == "..") return base::NewPathError("RemoveAll", path, EINVAL);
  const std::string parent_path = fp::Dir(path);
  base::Fd parent(open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (errno == ENOENT) return {};
    return base::NewPathError("open", parent_path, errno);
  }
  return RemoveAllAt(parent.get(), name, path, before_descend);
}

base::Error RemoveAllAt(
    int parent_fd, const std::string& name, const std::string& path,
    const std::function<void(int dir_fd, const std::string& name)>& before_descend) {
  if (HasNul(name)) return base::NewPathError("unlinkat", path, EINVAL);
  // A name with a slash would leave the open folder ("/" names the whole file system).
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return base::NewPathError("RemoveAll", path, EINVAL);
  }
  // Anything but a folder goes with one unlink; a link goes itself, never what it points to.
  if (unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlink_err = errno;
  if (unlink_err != EISDIR && unlink_err != EPERM && unlink_err != EACCES) {
    return base::NewPathError("unlinkat", path, unlink_err);
  }
  base::Fd top(openat(parent_fd, name.c_str(), kDirFlags));
  if (!top.valid()) {
    if (errno == ENOENT) return {};
    if (errno == ENOTDIR || errno == ELOOP) return base::NewPathError("unlinkat", path, unlink_err);
    return base::NewPathError("open", path, errno);
  }
  struct stat top_st {};
  if (fstat(top.get(), &top_st) != 0) return base::NewPathError("open", path, errno);

  base::Error first;
  auto record = [&](std::string_view at, const std::string& entry, const char* op, int err) {
    if (!first) first = base::NewPathError(op, fp::Join({path, at, entry}), err);
  };
  WalkHooks hooks;
  hooks.entry = [&](int dir_fd, std::string_view at, const std::string& entry,
                    const struct stat* st) {
    if (st != nullptr && S_ISDIR(st->st_mode)) {
      if (st->st_dev == top_st.st_dev) {
        if (before_descend) before_descend(dir_fd, entry);
        return true;
      }
      // Another file system is mounted here: emptying it is not part of removing this folder.
      if (unlinkat(dir_fd, entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        record(at, entry, "unlinkat", errno);
      }
      return false;
    }
    if (unlinkat(dir_fd, entry.c_str(), 0) == 0 || errno == ENOENT) return false;
    if (errno == EISDIR) return true;  // a folder took the entry's place
    record(at, entry, "unlinkat", errno);
    return false;
  };
  hooks.fault = [&](int parent_fd, std::string_view at, const std::string& entry, const char* op,
                    int err) {
    if (parent_fd >= 0 && (err == ELOOP || err == ENOTDIR)) {
      // Swapped for a link or a file since it was read as a folder: that goes, not its target.
      if (unlinkat(parent_fd, entry.c_str(), 0) == 0 || errno == ENOENT) return;
      err = errno;
      op = "unlinkat";
    }
    record(at, entry, op, err);
  };
  hooks.leave = [&](int parent_fd, std::string_view at, const std::string& entry) {
    if (unlinkat(parent_fd, entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      record(at, entry, "unlinkat", errno);
    }
  };
  Walk(top.get(), hooks);
  top.Reset();
  if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = base::NewPathError("unlinkat", path, errno);
  }
  return first;
}

}  // namespace vantrel::localfs::detail
