// Commands run for a caller: the shared request record of "sess.exec" and "sess.spawn", how a
// command becomes an argv for the user's shell, where it runs, and the bounded run that
// "sess.exec" and "sess.mcpset" share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/proc/proc.h"

namespace vantrel::sesshost {

// The limit of a command when the caller gives none, the most it may ask for, what is kept of
// each output stream, and how long output held open after the end is still read.
inline constexpr base::Duration kExecDefault = std::chrono::seconds(60);
inline constexpr int64_t kExecMaxSec = 600;
inline constexpr size_t kExecOutCap = 1 << 20;
inline constexpr base::Duration kExecWaitDelay = std::chrono::seconds(3);

// Where to send the letter when a job ends: the mailbox `box` on the device `device`.
struct NotifyTo {
  std::string device;
  std::string box;
};

// The argument of "sess.exec" and "sess.spawn".
struct ExecArgs {
  std::string command;
  std::string cwd;
  int64_t timeout_sec = 0;
  std::string stdout_path;
  std::string stderr_path;
  bool keep_awake = false;
  std::optional<NotifyTo> notify;
};

// Reads the record (null reads as the empty one); the decoder's error otherwise.
base::Error ReadExecArgs(const std::string& raw, ExecArgs* out);

// The working folder of a command: HOME when empty; it must be a folder that is there.
// Error: "sess.exec: the working directory is not there: %s".
base::Result<std::string> ExecCwd(const std::string& dir);

// The user's login shell, as the terminals run it.
std::string ExecShellPath();
// The argv that runs a command: the shell with -c and the command as one argument, so the
// command reaches the shell unquoted and the shell's status is the command's.
std::vector<std::string> ExecShell(const std::string& command);

// Runs an argv in a folder with a limit on the clock: no standard input, each stream (or both
// together) kept to kExecOutCap, the whole tree ended at the limit or when ctx ends, held output
// read for kExecWaitDelay.
base::proc::Outcome RunBounded(const base::Context& ctx, std::vector<std::string> argv,
                               const std::string& dir, base::Duration limit, base::Clock& clock,
                               bool combine);

}  // namespace vantrel::sesshost
