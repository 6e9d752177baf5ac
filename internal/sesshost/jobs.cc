#include "internal/sesshost/jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/proc/tree.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/gui/sess/log.h"

namespace vantrel::sesshost {

using sess::internal::Log;

namespace {

constexpr std::string_view kLetterTail =
    "(This letter comes from the vantrel session server there, not from a Claude: there is no one "
    "to reply to.)";

// At most n characters of s, then "…" when it was longer.
std::string Cut(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t runes = 0; at < s.size(); ++runes) {
    if (runes == n) return std::string(s.substr(0, at)) + "…";
    const size_t w = base::text::DecodeRune(s.substr(at)).size;
    at += w > 0 ? w : 1;
  }
  return std::string(s);
}

}  // namespace

std::string SizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "not there";
  return base::Sprintf("%d bytes", static_cast<int64_t>(st.st_size));
}

int ExitCodeOf(const base::proc::ExitStatus& status) {
  if (status.signal != 0) return 128 + status.signal;
  return status.code;
}

bool PidAlive(pid_t pid) {
  if (pid <= 0) return false;
  base::Fd fd(base::proc::OpenPidfd(pid));
  if (!fd.valid()) return false;
  // A zombie has ended, though its pid is still taken.
  std::optional<base::proc::ProcStat> st = base::proc::ReadStat(pid);
  return st && !base::proc::Ended(*st);
}

std::string LetterText(const Job& job, std::string_view outcome, base::Duration took) {
  const std::string d = base::FormatDuration(std::chrono::round<std::chrono::seconds>(took));
  std::string text;
  if (job.cmd) {
    text = base::Sprintf("vantrel: a job you started has ended: pid %d, %s, after %s.\n", job.pid,
                         outcome, d);
    text += base::Sprintf("stdout: %s (%s)\nexit code file: %s\n", job.stdout_path,
                          SizeOf(job.stdout_path), job.exit_file);
    text += base::Sprintf("command: %s\n", Cut(job.command, kLetterCommand));
  } else if (!job.path.empty()) {
    text = base::Sprintf("vantrel: %s is there now (%s), after %s of watching.\n", job.path,
                         SizeOf(job.path), d);
  } else {
    text = base::Sprintf("vantrel: pid %d has ended — %s — after %s of watching.\n", job.pid,
                         outcome, d);
  }
  text += kLetterTail;
  return text;
}

base::Error WriteExitFile(const std::string& exit_file, int code) {
  const std::string dir = base::filepath::Dir(exit_file);
  const std::string text = base::Sprintf("%d\n", code);
  // A fresh name that nobody could have prepared: a link planted beside the exit file is never
  // followed, and an existing file is never written into.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string tmp =
        base::Sprintf("%s.%s.tmp", exit_file, base::text::HexEncode(base::CryptoRandomBytes(8)));
    base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return base::NewPathError("open", tmp, errno);
    }
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return base::NewPathError("write", tmp, err);
    }
    fd.Reset();
    if (::rename(tmp.c_str(), exit_file.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return base::NewPathError("rename", exit_file, err);
    }
    return {};
  }
  return base::Errorf("could not find a free temporary name beside %s", exit_file);
}

// --- The followers -------------------------------------------------------------------------------

std::shared_ptr<Jobs> Jobs::New(base::Clock& clock, AwakeFn awake) {
  return std::make_shared<Jobs>(Private{}, clock, std::move(awake));
}

Jobs::Jobs(Private, base::Clock& clock, AwakeFn awake)
    : clock_(clock), awake_(std::move(awake)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

Jobs::~Jobs() { Stop(); }

void Jobs::SetLetter(LetterFn fn) {
  std::lock_guard lk(mu_);
  letter_ = std::move(fn);
}

void Jobs::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void Jobs::Follow(Job job) {
  Entry e;
  if (job.keep_awake && awake_) e.release = awake_();
  if (job.cmd) {
    if (job.cmd->PidFd() >= 0) e.pidfd = base::Fd(::fcntl(job.cmd->PidFd(), F_DUPFD_CLOEXEC, 0));
  } else if (job.path.empty()) {
    e.pidfd = base::Fd(base::proc::OpenPidfd(job.pid));
  }
  e.job = std::move(job);
  const bool is_path = !e.job.path.empty();
  if (is_path) {
    struct stat st {};
    if (::stat(e.job.path.c_str(), &st) == 0) return Finish(std::move(e));
  } else if (!e.pidfd.valid() && e.job.cmd) {
    // No pidfd to poll: this one job is looked at on a task of its own, which the stop ends.
    Spawn("sess job wait", [self = shared_from_this(), e = std::make_shared<Entry>(std::move(e))] {
      while (!self->ctx_.Err()) {
        base::Result<std::optional<base::proc::ExitStatus>> ended = e->job.cmd->Poll();
        if (!ended || *ended) {
          self->Finish(std::move(*e), ended ? *ended : std::nullopt);
          return;
        }
        (void)base::RealClock().Sleep(self->ctx_, kJobLook);
      }
      if (e->release) e->release();
    });
    return;
  } else if (!e.pidfd.valid()) {
    // A process that cannot be waited for is taken as gone.
    return Finish(std::move(e));
  }
  std::lock_guard lk(mu_);
  if (stopped_) {
    if (e.release) e.release();
    return;
  }
  if (is_path) {
    paths_.emplace(next_++, std::move(e));
    ArmPathTimer();
    return;
  }
  procs_.emplace(next_++, std::move(e));
  if (!poller_) {
    poller_ = base::Go("sess jobs", [self = shared_from_this()] { self->Poller(); });
  } else {
    Wake();
  }
}

void Jobs::ArmPathTimer() {
  if (path_timer_ || paths_.empty() || stopped_) return;
  path_timer_ = clock_.AfterFunc(kWatchPoll, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CheckPaths();
  });
}

void Jobs::CheckPaths() {
  std::vector<Entry> done;
  {
    std::lock_guard lk(mu_);
    path_timer_.reset();
    if (stopped_) return;
    for (auto it = paths_.begin(); it != paths_.end();) {
      struct stat st {};
      if (::stat(it->second.job.path.c_str(), &st) == 0) {
        done.push_back(std::move(it->second));
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
    ArmPathTimer();
  }
  for (Entry& e : done) Finish(std::move(e));
}

void Jobs::Poller() {
  for (;;) {
    std::vector<pollfd> fds = {{wake_fd_.get(), POLLIN, 0}};
    std::vector<uint64_t> ids;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      for (const auto& [id, e] : procs_) {
        fds.push_back({e.pidfd.get(), POLLIN, 0});
        ids.push_back(id);
      }
    }
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) {
      Log("sesshost: the job poller stopped: %v", base::Errno(errno));
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)!::read(wake_fd_.get(), &count, sizeof count);
    }
    std::vector<Entry> done;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = procs_.find(ids[i - 1]);
        if (it == procs_.end()) continue;
        done.push_back(std::move(it->second));
        procs_.erase(it);
      }
    }
    for (Entry& e : done) Finish(std::move(e));
  }
}

void Jobs::Spawn(std::string name, std::function<void()> fn) {
  base::TaskHandle t = base::Go(std::move(name), std::move(fn));
  std::lock_guard lk(mu_);
  std::erase_if(tasks_, [](const base::TaskHandle& h) { return h.Finished(); });
  tasks_.push_back(std::move(t));
}

void Jobs::Finish(Entry e, std::optional<base::proc::ExitStatus> ended) {
  Job& job = e.job;
  std::string outcome;
  if (job.cmd) {
    base::Result<base::proc::ExitStatus> st =
        ended ? base::Result<base::proc::ExitStatus>(*ended) : job.cmd->Wait();
    const int code = st ? ExitCodeOf(*st) : -1;
    outcome = base::Sprintf("exit %d", code);
    // A failed write leaves no exit file; the letter still tells the code.
    (void)WriteExitFile(job.exit_file, code);
  } else if (!job.path.empty()) {
    outcome = "the file appeared";
  } else {
    outcome = "the process is gone (its exit code is not known: it was not started here)";
  }
  if (e.release) e.release();
  if (!job.notify) return;
  std::string text = LetterText(job, outcome, clock_.Now() - job.start);
  Deliver(std::move(job), std::move(text));
}

void Jobs::Deliver(Job job, std::string text) {
  {
    std::lock_guard lk(mu_);
    if (!letter_ || stopped_) return;
  }
  const pid_t pid = job.pid;
  const NotifyTo to = *job.notify;
  Spawn("sess job letter", [self = shared_from_this(), pid, to, text = std::move(text)] {
    base::Error err;
    for (int attempt = 1; attempt <= kLetterTries; ++attempt) {
      LetterFn send;
      {
        std::lock_guard lk(self->mu_);
        send = self->letter_;
      }
      if (!send) return;
      auto [ctx, cancel] = base::WithTimeout(self->ctx_, kLetterRetry, self->clock_);
      err = send(ctx, to.device, to.box, text);
      cancel();
      if (!err) return;
      if (self->ctx_.Err()) return;
      if (attempt < kLetterTries && self->clock_.Sleep(self->ctx_, kLetterRetry)) return;
    }
    Log("sesshost: could not deliver the end-of-job letter for pid %d to %s/%s: %v", pid, to.device,
        to.box, err);
  });
}

void Jobs::Stop() {
  std::optional<base::TaskHandle> poller;
  std::map<uint64_t, Entry> procs, paths;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (path_timer_) path_timer_->Stop();
    path_timer_.reset();
    poller = std::move(poller_);
    procs.swap(procs_);
    paths.swap(paths_);
  }
  if (cancel_) cancel_();
  Wake();
  if (poller) poller->Join();
  // The letters and the lone waits end with the context.
  std::vector<base::TaskHandle> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (const base::TaskHandle& t : tasks) t.Join();
  for (auto* m : {&procs, &paths}) {
    for (auto& [id, e] : *m) {
      if (e.release) e.release();
    }
  }
}

}  // namespace vantrel::sesshost
