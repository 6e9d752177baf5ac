// The remote-desktop host "vantrel-rd": the daemon keeps one running in the session on the
// console, as that session's user, and moves it when the console changes hands.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/proc/proc.h"
#include "base/sync.h"
#include "internal/daemon/app/console.h"

namespace vantrel::app {

inline constexpr const char* kRDHostName = "vantrel-rd";

// The console-change notices: one slot, so a burst of changes leads to one check.
const std::shared_ptr<base::Chan<bool>>& consoleChanged();

// One summoning's host.
class rdHost {
 public:
  rdHost(std::string exe, std::vector<std::string> args, base::Logger log)
      : exe_(std::move(exe)), args_(std::move(args)), log_(std::move(log)) {}

  // Makes sure that a host runs in the console's session now; `reason` goes into the log.
  void ensure(const std::string& reason);

 private:
  const std::string exe_;
  const std::vector<std::string> args_;
  const base::Logger log_;
  std::mutex mu_;
  std::optional<base::proc::Detached> proc_;  // guarded by mu_
  std::string sid_;                           // guarded by mu_
  bool born_ = false;                         // guarded by mu_
};

// What the summoning needs of the daemon.
struct DoorServerArgs {
  std::string socket;      // the control socket's path
  std::string dir;         // the state folder
  std::string config_dir;  // --config; empty: the machine's folders
  base::Logger log;
  std::string self;        // this executable's path; empty: /proc/self/exe
};

// Finds the host beside this executable, ends the hosts left from before, makes a new keeper,
// starts the host in the console session and starts the task that answers console changes.
// Returns the function that ends that task (the host keeps running); null when no task started.
std::function<void()> summonDoorServers(const DoorServerArgs& args);

// The current keeper; null before the first summoning.
std::shared_ptr<rdHost> rdKeeper();

// Starts `exe` with `args` in `session`, as its user, with that session's variables.
base::Result<base::proc::Detached> spawnInSession(const std::string& exe,
                                                  const std::vector<std::string>& args,
                                                  const ConsoleSession& session);

// Ends every process whose executable is exactly `exe` (through a pidfd, so that a pid taken
// over by another process is never hit), waiting up to 2 s for each; returns how many ended
// within their wait.
int killRD(const std::string& exe);

}  // namespace vantrel::app
