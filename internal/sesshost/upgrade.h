// The upgrade hand-over: the running server gives every live session to a new build of itself
// (the same shells on the same terminals, with their history, screens, modes and keyboard
// state), and takes them back when the new build fails before it listens.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "internal/gui/sess/handoff.h"
#include "internal/gui/sess/manager.h"
#include "internal/sesshost/host.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::sesshost {

// The variable that names the hand-over file for a server started by an upgrade.
inline constexpr std::string_view kHandoffEnv = "VANTREL_SESS_HANDOFF";
// The hand-over file's name in the user folder.
inline constexpr std::string_view kHandoffFile = "handoff-win.json";
// How long either side waits for the other.
inline constexpr base::Duration kHandoffWait = std::chrono::seconds(20);
// The old side's pass: how often it looks whether the new server ended or listens.
inline constexpr base::Duration kHandoffPass = std::chrono::milliseconds(200);
// The new side's retry of a hand-over file it cannot read yet.
inline constexpr base::Duration kHandoffRetry = std::chrono::milliseconds(50);
// How long a new server that is given up on has to end after it was killed.
inline constexpr base::Duration kGiveUpWait = std::chrono::seconds(5);
// How long the hand-over waits for the windows' requests once they are called off (a command's
// whole tree is ended at once); one still running after it is left to end by itself.
inline constexpr base::Duration kRequestsGrace = std::chrono::seconds(2);
// The exit code of a new server that cannot take the table as a whole.
inline constexpr int kExitHandoff = 3;

// What both sides run on.
struct UpgradeEnv {
  base::Clock* clock = nullptr;                   // null: the real clock
  std::function<void(const std::string&)> log;    // one line of the server's log
  std::vector<std::string> args;                  // this process's own arguments, as given
  std::function<base::Result<std::string>()> user_dir;  // where the hand-over file goes
  sessrpc::ServerLimits limits;                   // of the socket served again
  // Ends this process with exit code 0 once the new build listens; empty: _exit(0).
  std::function<void()> leave;
};

// The old side, on the program's main task: tells the windows, closes srv (calling off every
// request still running, without waiting long for it), hands every session over, starts exe with this process's arguments, the terminals' descriptors and the file, and
// waits for it to listen on sock. Does not return when it does. Otherwise every session is back
// in the host's manager and the result is the server on sock again (none when it could not
// listen) with why the upgrade did not happen.
std::pair<std::shared_ptr<sessrpc::Server>, base::Error> Reexec(
    const std::shared_ptr<sessrpc::Server>& srv, const std::shared_ptr<Host>& host,
    const std::string& exe, const std::string& sock, const UpgradeEnv& env);

// The take-back: the released sessions stood up again from this process's own tickets, into the
// manager the host serves (beside any that were never released), and sock served again.
std::pair<std::shared_ptr<sessrpc::Server>, base::Error> BackInPlace(
    const std::shared_ptr<Host>& host, const sess::Handoff& table,
    const std::vector<pty::Ticket>& tickets, const std::string& sock, base::Error reason,
    const UpgradeEnv& env);

// The new side, before any socket: the session manager to serve. Without the variable, an empty
// one. Otherwise the table from the file the variable names, or, when that cannot be taken as a
// whole, no manager and kExitHandoff as the code to leave with.
struct Resumed {
  std::shared_ptr<sess::Manager> manager;
  int exit_code = 0;
};
Resumed ResumedTable(const UpgradeEnv& env);

}  // namespace vantrel::sesshost
