// The tray's care of the desktop user's door servers (the session server and the file server):
// start one, replace one that runs an older build than the file on disk, ask one to stop, count
// the session server's sessions, and tell the daemon where each listens. Every operation finds
// the server through its socket afresh; the package keeps no state between calls.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "internal/doorbuild/doorbuild.h"

namespace vantrel::trayspawn {

// One door server.
struct Door {
  std::string Component;  // names the executable and the socket
  std::string What;       // words for messages
  std::string Reg;        // the door the daemon registers it under
};

inline const Door Sess{"sess", "session server", "sess"};
inline const Door Files{"files", "file server", "files"};

// The outcome of an operation, as the tray logs it after the door's description.
using Action = std::string;

// The time the session server gets to come back as the new build, and the time an older server
// gets to go away after being asked to stop (also the file server's stop request's deadline).
inline constexpr base::Duration reexecWait = std::chrono::seconds(20);
inline constexpr base::Duration replaceGrace = std::chrono::seconds(7);
inline constexpr base::Duration reexecStep = std::chrono::milliseconds(200);
inline constexpr base::Duration replaceStep = std::chrono::milliseconds(100);

// Makes sure the door server runs the build on disk: starts it when nothing answers on its
// socket, replaces an older build, or leaves it. configDir is empty for the default per-user
// folder; extra arguments follow "--config=" (given only when configDir is set).
base::Result<Action> Summon(const Door& d, const std::string& configDir,
                            const std::vector<std::string>& extra,
                            base::Clock& clock = base::RealClock());
// Asks a running session server to stop, waiting at most replaceGrace for its answer.
base::Result<Action> Dismiss(const std::string& configDir, base::Clock& clock = base::RealClock());
// Asks a running file server to stop, within ctx.
base::Result<Action> DismissFiles(const base::Context& ctx, const std::string& configDir);
// The running session server's number of sessions; 0 when none runs, or it does not answer
// within askTimeout.
int Sessions(const std::string& configDir, base::Clock& clock = base::RealClock());
// Tells the daemon on daemonSock where the door's running server listens.
base::Result<Action> Announce(const base::Context& ctx, const std::string& daemonSock,
                              const std::string& configDir, const Door& d);

// --- Replaceable steps ----------------------------------------------------------------------
// The clock given to Summon measures its waits (reexecWait, replaceGrace) and nothing else: the
// questions asked along the way keep their own limits on the real clock.

// Starts a program that outlives us; it is never waited for.
using SpawnFunc =
    std::function<base::Error(const std::string& exe, const std::vector<std::string>& args)>;
using DecideFunc = std::function<std::pair<doorbuild::Decision, std::string>(
    std::string_view component, const std::string& sock, const std::string& exe)>;
using StopFunc = std::function<void(const Door& d, const std::string& configDir)>;
using ReexecFunc =
    std::function<base::Error(const std::string& sock, const std::string& exe, base::Clock&)>;

extern SpawnFunc spawnFn;    // spawn
extern DecideFunc decideFn;  // doorbuild::Decide
extern StopFunc stopFn;      // stopDoor
extern ReexecFunc reexecFn;  // askReexec

base::Error spawn(const std::string& exe, const std::vector<std::string>& args);
void stopDoor(const Door& d, const std::string& configDir);
base::Error askReexec(const std::string& sock, const std::string& exe, base::Clock& clock);
// What replaceIfStale found: the outcome, or (gone) that the old server went away.
struct Replaced {
  Action action;
  bool gone = false;
};
base::Result<Replaced> replaceIfStale(const Door& d, const std::string& configDir,
                                      const std::string& sock, const std::string& exe,
                                      base::Clock& clock);

// Why the executable may not be started (or handed to a server to re-execute): this process runs
// as root, or the file or its folder can be changed by another user. None when it may.
base::Error startable(const std::string& exe);

// --- Remarks ------------------------------------------------------------------------------------

// Where remarks made along the way go; nowhere until set. One sink for the process, safe to set
// and call from any thread.
void SetNote(std::function<void(const std::string& line)> sink);
void NoteLine(const std::string& line);
template <typename... A>
void Note(std::string_view format, const A&... args) {
  NoteLine(base::Sprintf(format, args...));
}

// The process id of the session server answering on sock ("link.hello"), asked within
// doorbuild::askTimeout on clock; 0 when it does not answer.
int64_t serverPid(const std::string& sock, base::Clock& clock);

namespace internal {
// Test hooks: the running program's own executable, the effective uid the root rule reads, and
// whether the process with this id still runs.
extern std::function<base::Result<std::string>()> selfFn;
extern std::function<uid_t()> euidFn;
extern std::function<bool(int64_t pid)> livesFn;
}  // namespace internal

}  // namespace vantrel::trayspawn
