#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/net/watch.h"
#include "base/task.h"
#include "cmd/daemon/signals.h"

namespace vantrel::daemoncmd {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The one reader of the stop signals. A signal is taken by whichever signalfd reads it first,
// so every watcher subscribes here instead of opening its own. The reading task starts with the
// first watcher and lives as long as the process.
class Reader {
 public:
  static Reader& get() {
    static Reader* reader = new Reader;  // outlives every watcher, even at exit
    return *reader;
  }

  // False when the signals cannot be read; they then stay blocked and pending.
  bool add(uint64_t* id, std::function<void(int, pid_t)> fn) {
    std::lock_guard lk(mu_);
    if (!started_) {
      const sigset_t set = stopSignals();
      const int sig = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
      if (sig < 0) return false;
      started_ = true;
      sig_ = sig;
      // Between signals it waits on the connection watcher without a thread; where the watcher
      // cannot have it, a task waits. Nothing of it is ever torn down: the program's end need not
      // wait for it.
      if (!park()) base::GoOutliving("signal watch", [this, sig] { run(sig); });
    }
    *id = ++next_;
    watchers_.emplace(*id, std::make_shared<std::function<void(int, pid_t)>>(std::move(fn)));
    return true;
  }

  void remove(uint64_t id) {
    std::lock_guard lk(mu_);
    watchers_.erase(id);
  }

 private:
  void run(int sig) {
    pollfd fd{sig, POLLIN, 0};
    for (;;) {
      if (poll(&fd, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      drain(sig);
    }
  }

  // Under mu_ (or before anyone else can call): arms the watch for the next signal; false when
  // the watcher cannot have the descriptor.
  bool park() {
    watch_ = base::net::ConnWatcher::Default().StartDescriptor(sig_, [this](auto) {
      // The watchers' callbacks may take their time: they run on a task of their own.
      base::GoOutliving("signal watch", [this] {
        drain(sig_);
        std::lock_guard lk(mu_);
        if (!park()) base::GoOutliving("signal watch", [this] { run(sig_); });
      });
    });
    return watch_ != nullptr;
  }

  // Tells every watcher of each signal waiting.
  void drain(int sig) {
    signalfd_siginfo info{};
    while (read(sig, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      std::vector<std::shared_ptr<std::function<void(int, pid_t)>>> now;
      {
        std::lock_guard lk(mu_);
        for (auto& [id, fn] : watchers_) now.push_back(fn);
      }
      for (auto& fn : now)
        (*fn)(static_cast<int>(info.ssi_signo), static_cast<pid_t>(info.ssi_pid));
    }
  }

  std::mutex mu_;
  bool started_ = false;
  int sig_ = -1;                                          // the signalfd, once started
  std::shared_ptr<base::net::ConnWatcher::Watch> watch_;  // guarded by mu_: the next signal's
  std::map<uint64_t, std::shared_ptr<std::function<void(int, pid_t)>>> watchers_;
  uint64_t next_ = 0;
};

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::function<void()> watchStopSignals(std::function<void(int)> fn) {
  return watchStopSignalsFrom([fn = std::move(fn)](int signo, pid_t) { fn(signo); });
}

std::function<void()> watchStopSignalsFrom(std::function<void(int signo, pid_t pid)> fn) {
  uint64_t id = 0;
  if (!Reader::get().add(&id, std::move(fn))) return [] {};
  auto released = std::make_shared<std::once_flag>();
  return [id, released] { std::call_once(*released, [id] { Reader::get().remove(id); }); };
}

std::pair<base::Context, std::function<void()>> signalContext(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::function<void()> unwatch = watchStopSignals([cancel](int) { cancel(); });
  return {ctx, [unwatch, cancel] {
            unwatch();
            cancel();
          }};
}

}  // namespace vantrel::daemoncmd
