// The folder watch on Linux: one inotify instance for every watch of the process, read by one
// thread that hands each event to the watches of its folder. A user may have only a few
// instances (128 by default) for all of their programs, so a watch never takes one of its own.
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/dirwatch/dirwatch.h"

namespace vantrel::dirwatch {

void Coalesce(const base::Context& ctx, base::Chan<int>& kicks, base::Clock& clock,
              const std::function<void()>& changed) {
  std::optional<base::Time> previous;
  for (;;) {
    std::optional<int> kick;
    if (base::Select({base::OnRecv(kicks, kick), base::OnDone(ctx)}) != 0 || !kick) return;
    base::Duration wait = kSettle;
    if (previous) wait = std::max(wait, clock.Until(previous->Add(kMinGap)));
    if (clock.Sleep(ctx, wait)) return;
    (void)kicks.TryRecv();
    previous = clock.Now();
    changed();
  }
}

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

base::Error Failed(const std::string& shown, int code) {
  if (code == ENOSYS) return base::Errorf("watch %s: %w", shown, kErrUnsupported);
  return base::Errorf("watch %s: %w", shown, base::Errno(code));
}

// The kicks of one watch: one pending kick at most. Closed when the system stops watching for
// good (the instance failed).
using Kicks = std::shared_ptr<base::Chan<int>>;

// The process's one inotify instance. Watches of the same folder share its watch descriptor,
// which is taken out of the instance when the last of them ends.
class Hub {
 public:
  static Hub& Get() {
    static Hub* hub = new Hub();  // lives as long as the process, with its thread
    return *hub;
  }

  // Adds a watch of the folder open at dir_fd; the errno on failure.
  base::Result<int> Add(int dir_fd, const Kicks& kicks) {
    std::lock_guard lk(mu_);
    if (fd_ < 0) {
      // Made on first use, and again after a failure (a full table of instances may clear).
      base::Fd fd(inotify_init1(IN_CLOEXEC));
      if (!fd.valid()) return base::Fail(base::Errno(errno));
      try {
        std::thread([this, raw = fd.get()] { Loop(raw); }).detach();
      } catch (const std::exception&) {
        return base::Fail(base::Errno(EAGAIN));
      }
      fd_ = fd.Release();
    }
    // The folder by its descriptor, so that the watch lands on the folder the caller opened.
    const std::string self = base::Sprintf("/proc/self/fd/%d", dir_fd);
    const int wd = inotify_add_watch(fd_, self.c_str(), kMask);
    if (wd < 0) return base::Fail(base::Errno(errno));
    watches_[wd].push_back(kicks);
    return wd;
  }

  void Remove(int wd, const Kicks& kicks) {
    std::lock_guard lk(mu_);
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    std::erase(it->second, kicks);
    if (!it->second.empty()) return;
    watches_.erase(it);
    if (fd_ >= 0) (void)inotify_rm_watch(fd_, wd);
  }

  size_t Folders() {
    std::lock_guard lk(mu_);
    return watches_.size();
  }

 private:
  void Loop(int fd) {
    alignas(inotify_event) char buf[16 << 10];
    for (;;) {
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard lk(mu_);
      for (ssize_t off = 0; off < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        auto it = watches_.find(ev->wd);
        if (it == watches_.end()) continue;
        for (const Kicks& k : it->second) (void)k->TrySend(1);
        // The folder went away (or its file system): the kernel dropped the descriptor. Its
        // watches stay open and hear nothing more, as a watch of a deleted folder does.
        if (ev->mask & IN_IGNORED) watches_.erase(it);
      }
    }
    // The instance failed: every watch ends, and the next one makes a new instance.
    std::lock_guard lk(mu_);
    for (auto& [wd, kicks] : watches_) {
      for (const Kicks& k : kicks) k->Close();
    }
    watches_.clear();
    close(fd);
    if (fd_ == fd) fd_ = -1;
  }

  std::mutex mu_;
  int fd_ = -1;                               // guarded by mu_
  std::map<int, std::vector<Kicks>> watches_;  // guarded by mu_
};

}  // namespace

size_t WatchedFolders() { return Hub::Get().Folders(); }

base::Error WatchOpen(const base::Context& ctx, int dir_fd, const std::string& shown,
                      const std::function<void()>& armed, const std::function<void()>& changed,
                      base::Clock& clock) {
  auto kicks = std::make_shared<base::Chan<int>>(1);
  base::Result<int> wd = Hub::Get().Add(dir_fd, kicks);
  if (!wd) return Failed(shown, base::ErrnoOf(wd.error()));
  armed();
  // The reports are made here, on the caller's thread: a watch costs no thread of its own.
  Coalesce(ctx, *kicks, clock, changed);
  Hub::Get().Remove(*wd, kicks);
  if (ctx.Err()) return ctx.Err();
  return base::Errorf("watch %s: the system stopped watching", shown);
}

base::Error Watch(const base::Context& ctx, const std::string& dir,
                  const std::function<void()>& armed, const std::function<void()>& changed,
                  base::Clock& clock) {
  base::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Failed(dir, errno);
  return WatchOpen(ctx, fd.get(), dir, armed, changed, clock);
}

}  // namespace vantrel::dirwatch
