// The built-in DNS server. The stack on the TUN hands it every UDP flow to port 53; it answers
// each question from what the daemon would do with a connection to that name:
//   - a name the daemon carries gets a placeholder address (TTL 30 s);
//   - a name the exit carries gets the exit's real answer when the exit can be asked (TTL 60 s),
//     else a placeholder;
//   - a name the daemon does not carry is resolved outside the tunnel (TTL 60 s);
//   - the daemon's own servers (escape names) get the addresses the exit routing recorded.
// Only A questions of class IN get answers; replies are never truncated.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "internal/daemon/l3/ask.h"
#include "internal/daemon/l3/names.h"

namespace vantrel::l3 {

// How the daemon would carry a connection to a name.
enum Carried : int {
  NotCarried = 0,
  CarriedByDevice = 1,
  CarriedByExit = 2,
};

using CarryFunc = std::function<Carried(const base::Context&, const std::string&)>;
// Resolves a name outside the tunnel.
using ResolveFunc = LookupFunc;

VANTREL_SENTINEL(errNotAQuery, "l3: not a dns query");

// The read buffer of one datagram, and the starting capacity of a reply.
inline constexpr size_t kMaxMessage = 4096;
// The wait for an exchange's first datagram, and the time limit of each answer.
inline constexpr base::Duration kDNSDeadline = std::chrono::seconds(5);
// The wait for each further datagram of an exchange.
inline constexpr base::Duration kDNSIdle = std::chrono::seconds(1);
inline constexpr uint32_t kAnswerTTL = 30;    // a placeholder answer, in seconds
inline constexpr uint32_t kBorrowedTTL = 60;  // an answer with real addresses, in seconds
// Answers one client flow may have in flight; datagrams beyond are dropped and counted, so that
// one flooding client cannot make the daemon start tasks without end.
inline constexpr size_t kMaxAnswersInFlight = 128;

// The escape names (the daemon's own servers) and the addresses the exit routing recorded for
// them while the exit's capture is laid. Safe from any thread.
class Escapes {
 public:
  explicit Escapes(std::vector<std::string> names) : names_(std::move(names)) {}

  // Replaces the recorded addresses; names are lower-cased.
  void Answer(const std::map<std::string, std::vector<base::net::IP>>& addrs);
  // Drops the recorded addresses; the names stay.
  void Forget();
  // The recorded addresses of a name (any letter case); nothing when none are recorded.
  std::optional<std::vector<base::net::IP>> Addrs(std::string_view name) const;
  // Whether the name is one of the escape names, letter case ignored.
  bool Has(std::string_view name) const;

 private:
  const std::vector<std::string> names_;
  mutable std::shared_mutex mu_;  // guards addrs_: many answer tasks read, the exit routing writes
  std::shared_ptr<const std::unordered_map<std::string, std::vector<base::net::IP>>> addrs_;
};

std::shared_ptr<Escapes> NewEscapes(std::vector<std::string> names);

// What the server answers from: the stack's fields. Every member but `names` may be absent.
struct Resolver {
  std::shared_ptr<Names> names;
  CarryFunc carry;
  ResolveFunc resolve;
  // The mesh suffix without its leading dot ("vantrel.internal"); empty: no name is ours.
  std::string suffix;
  std::shared_ptr<Escapes> escaped;
  std::shared_ptr<ExitAsker> exit;
};

// The reply to one query, or an error when there is none to send: a datagram that is not a query
// (errNotAQuery), or a question the exit could not answer before ctx ended (its error).
base::Result<std::vector<uint8_t>> AnswerQuery(const base::Context& ctx, const Resolver& r,
                                               std::span<const uint8_t> query);

// Serves one client flow on its datagram socket: each datagram read is answered on a task of its
// own, under a context from `serve` limited to kDNSDeadline, and the reply written back; answers
// may leave in another order than their questions came. Ends once no datagram came for
// kDNSDeadline (the first) or kDNSIdle (later ones), or a read fails, and every answer is out.
// The caller closes the socket. Deadlines are set on `clock`'s readings. Returns how many
// datagrams were dropped because kMaxAnswersInFlight answers were already under way.
uint64_t Exchange(const base::Context& serve, const std::shared_ptr<base::net::Conn>& conn,
                  const Resolver& r, base::Clock& clock = base::RealClock());

}  // namespace vantrel::l3
