// The vantrel executable: one program whose first argument picks its role. In order: an early
// command (a byte pipe or the MCP server), a command of the command table (help included, and
// the hidden front ends), or the daemon, which runs in the foreground or under the service
// manager, always with a log file.
//
// Exit statuses: 0 success (help, a daemon that ended without error, --logout); 1 a command's
// error on standard error, or the daemon's error in its log; 2 daemon flags that did not parse;
// 78 the control server refused the stored token.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "cmd/daemon/frontend.h"

namespace vantrel::daemoncmd {

inline constexpr int kExitLoginRequired = 78;

// The entry: the arguments after the program name; gives the status to end with.
int Main(const std::vector<std::string>& args);

// Ends the process: status 0 without an error; otherwise "vantrel: <error>" on standard error
// and status 1.
[[noreturn]] void exit(const base::Error& err);

// The daemon role's work: parses the daemon flags (ending the process on a bad or help flag),
// then wires and serves the daemon until a signal, the quit function or a fatal error ends it.
base::Error run(const base::Context& ctx, const base::Logger& log, const frontEnd& fe,
                const std::vector<std::string>& args);

// The exit status of the daemon's work: 0, 78 for a refused token (no log line), else 1 with the
// error written to the log.
int workStatus(const base::Error& err, const base::Logger& log);

// The local zone's offset from UTC at `at` as "+09:00", and its abbreviation.
struct Zone {
  std::string offset;
  std::string abbreviation;
};
Zone localZone(base::Time at);

}  // namespace vantrel::daemoncmd
