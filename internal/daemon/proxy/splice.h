// The splice: a stream joined to a local socket (the target or door on the serving device, the
// local program's connection on the opening one). It copies both ways at once, ends both sides
// together, and reduces the many ways a pair of connections can end to one result: nothing for
// an ordinary end, or the error that matters.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::proxy {

VANTREL_SENTINEL(ErrSocketStalled, "the local client stopped reading");
VANTREL_SENTINEL(ErrPanicked, "a forwarded connection crashed the code carrying it");

// The local side of a splice. Only Read, Write, SetWriteDeadline and Close are used.
using Socket = base::net::Conn;

// How long a write to the local socket may take before the splice gives up on its reader.
inline constexpr base::Duration kStallLimit = std::chrono::seconds(5);

// Splices with the stall limit of kStallLimit. `carrier` marks the stream side's errors (as a
// rule ErrTunnel). The context only ends a wait for the stream's send buffer to drain; stall
// limits and drain polls run on `clock`.
//
// Returns nothing when either side ended in an ordinary way (every failure of the local socket
// but a stall included), an error wrapping ErrSocketStalled when the local program did not take
// the stream's bytes in time, one wrapping ErrPanicked for a crash in either direction, or one
// wrapping `carrier` when the stream failed in a way that is not a plain close. Both sides are
// closed exactly once, as soon as either direction ends: there is no half-close. The local socket
// gets a FIN after the stream's end (every byte written to it by then) or its own end and
// failures; every other end, a torn-down stream included, closes it with a reset (EndsWithReset),
// so that a program reading to the end never takes a cut transfer for a whole one.
base::Error Splice(const base::Context& ctx, const std::shared_ptr<Stream>& s,
                   const std::shared_ptr<Socket>& sock, const base::Error& carrier,
                   base::Clock& clock = base::RealClock());
// The same with another stall limit (0: none).
base::Error SpliceWithin(const base::Context& ctx, const std::shared_ptr<Stream>& s,
                         const std::shared_ptr<Socket>& sock, const base::Error& carrier,
                         base::Duration stall, base::Clock& clock = base::RealClock());

// Writes to a socket, each write ending with ErrSocketStalled once it has taken longer than the
// limit on the clock (0: no limit). One watch serves a run of writes, one at a time.
class StallWatch {
 public:
  StallWatch(std::shared_ptr<Socket> sock, base::Duration limit, base::Clock& clock);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // A write past the limit gives ErrSocketStalled; any other failure, the error wrapped under
  // ErrSocket.
  base::Error Write(std::span<const uint8_t> p);

 private:
  struct State;
  const std::shared_ptr<Socket> sock_;
  const base::Duration limit_;
  base::Clock& clock_;
  std::shared_ptr<State> state_;
  std::shared_ptr<base::Timer> timer_;  // made by the first write with a limit
};

// One write with a stall limit, as StallWatch writes.
base::Error WriteWithin(const std::shared_ptr<Socket>& sock, std::span<const uint8_t> p,
                        base::Duration stall, base::Clock& clock = base::RealClock());

// Copies the stream into the socket in 1 KiB reads (reads of up to kPumpReadMost, across
// messages, from a stream under credit flow control). Writes have the stall limit unless the
// stream is under credit flow control, whose sender is held back by credit instead. On the first
// failed write `close_both` ends both sides, given the write failure, and what is left of the
// stream is read and dropped. Gives the write failure, nothing at the stream's end, else the read
// error wrapped with `carrier`.
base::Error CopyToSocket(const std::shared_ptr<Socket>& sock, Stream& s, base::Duration stall,
                         const base::Error& carrier, base::Clock& clock,
                         const std::function<void(const base::Error&)>& close_both);

// Whether a splice direction that ended with `err` closes the local socket with a reset rather
// than a FIN: every end but an ordinary one (nothing) and the local socket's own failures
// (ErrSocket), that is the stream failing or torn down under its bytes, the local program
// stalling, a crash in the code carrying them. Bytes the socket still held are dropped then.
bool EndsWithReset(const base::Error& err);
// Closes the local socket as an end with `err` calls for: with a reset or a FIN.
base::Error CloseSocket(Socket& sock, const base::Error& err);

// An error whose text is the tag's, ": " and the error's, matching both.
base::Error Wrap(const base::Error& tag, const base::Error& err);
// The error, or nothing when it counts as an ordinary end: the end of the stream, a closed pipe
// or connection, anything on the local socket's side, a torn-down stream. A crash or a stall is
// never ordinary.
base::Error NormalClose(const base::Error& err);
// Whether the error says the stream below was torn down.
bool IsTornDown(const base::Error& err);
// The error of a crash in a splice's task: the crash's text and, after a line break, the stack of
// the task that caught it.
base::Error Panicked(std::string_view what);

}  // namespace vantrel::proxy
