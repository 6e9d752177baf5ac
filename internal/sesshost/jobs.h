// Detached jobs and watches: what follows a job started by "sess.spawn", a process or a path
// named by "sess.watchjob", writes the exit file, and sends the end-of-job letter. One task
// waits on every followed process's pidfd in one poll set; one timer looks at the watched paths
// every kWatchPoll; a follower costs no thread of its own while it waits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/sesshost/exec.h"

namespace vantrel::sesshost {

inline constexpr base::Duration kWatchPoll = std::chrono::seconds(2);
// How often a job that gives no pidfd is looked at.
inline constexpr base::Duration kJobLook = std::chrono::milliseconds(200);
inline constexpr int kLetterTries = 5;
inline constexpr base::Duration kLetterRetry = std::chrono::seconds(30);
// The longest command quoted in a letter, in characters.
inline constexpr size_t kLetterCommand = 300;

inline constexpr std::string_view kNoteAwake =
    "idle sleep is held off while it runs (closing the lid, a low battery or choosing Sleep still "
    "sleeps the machine)";

// What a follower works from.
struct Job {
  std::optional<base::proc::Detached> cmd;  // a job started here
  pid_t pid = 0;                            // its pid, or a watched one
  std::string path;                         // a watched path
  base::Time start;
  std::string command;
  std::string stdout_path;
  std::string exit_file;
  bool keep_awake = false;
  std::optional<NotifyTo> notify;
};

// The text of the letter that tells how a job ended, `took` after the request.
std::string LetterText(const Job& job, std::string_view outcome, base::Duration took);
// The exit code that a job's end leaves: its code, or 128 plus the signal that ended it.
int ExitCodeOf(const base::proc::ExitStatus& status);
// Writes "<code>\n" to a fresh file beside `exit_file` (O_EXCL, never following a link, 0644)
// and renames it over exit_file.
base::Error WriteExitFile(const std::string& exit_file, int code);
// "%d bytes" with the file's size, or "not there".
std::string SizeOf(const std::string& path);
// Whether a process with this pid runs here.
bool PidAlive(pid_t pid);

// Awake holds through logind: each hold is one "idle" inhibitor in "block" mode, held by its
// descriptor and released by closing it. The bus is the system bus unless an address is given.
// Without logind the failure is logged and the job goes on unheld.
std::function<std::function<void()>()> LogindAwake(std::string bus_address = "");

class Jobs : public std::enable_shared_from_this<Jobs> {
  struct Private {};

 public:
  // Sends a letter; the same form as the host's.
  using LetterFn = std::function<base::Error(const base::Context&, const std::string& device,
                                             const std::string& box, const std::string& text)>;
  // Takes an awake hold and gives the function that releases it.
  using AwakeFn = std::function<std::function<void()>()>;

  static std::shared_ptr<Jobs> New(base::Clock& clock, AwakeFn awake);
  Jobs(Private, base::Clock& clock, AwakeFn awake);
  ~Jobs();

  void SetLetter(LetterFn fn);
  // Starts following; the awake hold (when asked for) is taken before it returns.
  void Follow(Job job);
  // Ends every follower and letter without writing or sending anything more.
  void Stop();

 private:
  struct Entry {
    Job job;
    base::Fd pidfd;  // -1: none (a path, or a process whose pidfd could not be had)
    std::function<void()> release;
  };

  void Poller();
  void CheckPaths();
  void ArmPathTimer();  // under mu_
  // ended: how the job's own process ended, when that is known already.
  void Finish(Entry e, std::optional<base::proc::ExitStatus> ended = std::nullopt);
  // Starts a task that Stop waits for.
  void Spawn(std::string name, std::function<void()> fn);
  void Deliver(Job job, std::string text);
  void Wake();

  base::Clock& clock_;
  const AwakeFn awake_;
  base::Fd wake_fd_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex mu_;
  LetterFn letter_;                          // guarded by mu_
  std::map<uint64_t, Entry> procs_;          // guarded by mu_: followed by pidfd
  std::map<uint64_t, Entry> paths_;          // guarded by mu_: checked every kWatchPoll
  uint64_t next_ = 0;                        // guarded by mu_
  std::shared_ptr<base::Timer> path_timer_;  // guarded by mu_
  std::optional<base::TaskHandle> poller_;   // guarded by mu_
  std::vector<base::TaskHandle> tasks_;      // guarded by mu_: letters, lone waits
  bool stopped_ = false;                     // guarded by mu_
};

}  // namespace vantrel::sesshost
