// The build stamp of a program's executable: its size in bytes, "-" and its modification time in
// Unix nanoseconds. A door server answers its own; the tray compares it with the file on disk to
// replace a server that runs an older build, and can ask the session server to re-execute itself
// as the new build while keeping its sessions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::doorbuild {

// The stamp of the file at path; "" when it cannot be read.
std::string StampOf(const std::string& path);

// The stamp of the running executable, read at the first call (programs make it at start, before
// an update can replace the file) and kept.
const std::string& Stamp();

// --- Asking a running server --------------------------------------------------------------------
// Only the tray asks; the door servers use Stamp alone.

// "current", "stale" or "unknown".
using Verdict = std::string;
// "replace" or "leave".
using Decision = std::string;

// The time limit of each question to a running server.
inline constexpr base::Duration askTimeout = std::chrono::seconds(3);

// Whether the server of `component` ("sess" or "files") answering on `sock` runs the build of
// the executable at `exe`, and why not. Only a definite answer gives "stale": a server that
// refuses the question is an older build; one that cannot be asked is "unknown". Time limits
// are measured on `clock`.
std::pair<Verdict, std::string> Check(std::string_view component, const std::string& sock,
                                      const std::string& exe,
                                      base::Clock& clock = base::RealClock());

// "replace" when checkFn says "stale", else "leave", with its reason.
std::pair<Decision, std::string> Decide(std::string_view component, const std::string& sock,
                                        const std::string& exe,
                                        base::Clock& clock = base::RealClock());

// The check Decide uses; Check unless a test replaces it.
using CheckFunc = std::function<std::pair<Verdict, std::string>(
    std::string_view, const std::string&, const std::string&, base::Clock&)>;
extern CheckFunc checkFn;

// Asks the session server on `sock` to re-execute itself as the executable at `exe` (sent as an
// absolute path) and keep its sessions. Success says only that it took the request; whether it
// came back as the new build is learnt by asking again.
base::Error Reexec(const std::string& sock, const std::string& exe,
                   base::Clock& clock = base::RealClock());

// One call on a session link the caller dialled, made in a task of its own and bounded by
// `limit` on `clock`, so that a server that accepts and never answers holds nobody. The client
// is closed either way; on the timeout the error is "<method>: no answer in <limit>".
base::Result<std::string> Ask(std::shared_ptr<sessrpc::Client> client, std::string_view method,
                              const std::vector<std::string>& params, base::Duration limit,
                              base::Clock& clock);

}  // namespace vantrel::doorbuild
