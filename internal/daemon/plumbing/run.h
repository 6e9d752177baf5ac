// The two command runners every fallback of the daemon's host plumbing uses: one for commands
// that change the machine, one for queries whose standard output is the answer. Both run the
// program from an argv (never a shell) under a 20 s limit derived from the caller's context,
// kill its process group when that ends, and wait at most 2 s for its output after it exits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/proc/proc.h"

namespace vantrel::plumbing {

inline constexpr base::Duration kCommandLimit = std::chrono::seconds(20);
inline constexpr base::Duration kOutputWait = std::chrono::seconds(2);
// A query's answer beyond this is refused rather than read in part.
inline constexpr size_t kAnswerCap = 64 << 20;

// What the route queries report as being done when their command fails.
inline constexpr std::string_view kAskingForARoute = "plumbing: asking Linux for a route";

// Runs the program with standard output and standard error collected together. A failure
// reads "plumbing: PROGRAM ARGS..." (the arguments joined by single spaces), then the run's
// error and what the program printed (base::proc::CommandFailure's forms). A program that
// exited successfully but left its output open past the wait counts as a success.
base::Error RunCmd(const base::Context& ctx, std::string_view program,
                   const std::vector<std::string>& args);
// `ip` with the arguments, through RunCmd.
base::Error Ip(const base::Context& ctx, const std::vector<std::string>& args);

// Runs a query: standard output is the answer, standard error what the program said when it
// failed; `doing` says what was being done. `input` is written to its standard input.
base::Result<std::string> RunQuery(const base::Context& ctx, std::string_view doing,
                                   std::string_view program, const std::vector<std::string>& args,
                                   std::optional<std::string> input = std::nullopt);
// `ip -N -json ARGS...` as a route query: table numbers rather than the names of
// /etc/iproute2/rt_tables, so both paths name tables alike.
base::Result<std::string> QueryIP(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::optional<std::string> input = std::nullopt);

// Blank-separated words of a statement or command line.
std::vector<std::string> Words(std::string_view line);
// The lines of a text, without their line feeds; a last line feed starts no empty line.
std::vector<std::string> Lines(std::string_view text);

// ---- For tests (process-wide) ----

// While on, every kernel path fails at once so that the commands answer.
void SetForceFallback(bool on);
bool ForcedFallback();
// The clock the 20 s limit is measured on; null: the real clock.
void SetRunnerClock(base::Clock* clock);
// How many programs the runners have started since the process began.
uint64_t CommandsRun();

}  // namespace vantrel::plumbing
