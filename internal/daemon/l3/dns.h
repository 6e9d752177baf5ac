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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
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
// The time limit of each answer.
inline constexpr base::Duration kDNSDeadline = std::chrono::seconds(5);
// A client flow is forgotten once this long has passed without a datagram and no answer of its
// is under way.
inline constexpr base::Duration kDNSIdle = std::chrono::seconds(1);
inline constexpr uint32_t kAnswerTTL = 30;    // a placeholder answer, in seconds
inline constexpr uint32_t kBorrowedTTL = 60;  // an answer with real addresses, in seconds
// Answers one client flow may have queued or under way; datagrams beyond are dropped and
// counted, so that one flooding client cannot take every answer.
inline constexpr size_t kMaxAnswersInFlight = 128;
// Client flows the server keeps, in total and per source address. A new flow beyond either takes
// the place of the idlest flow (of its own source when that source is at its cap) that has no
// answer under way; when there is none its datagram is dropped and counted.
inline constexpr size_t kMaxDNSFlows = 4096;
inline constexpr size_t kMaxDNSFlowsPerSource = 1024;
// Datagrams waiting for an answer task, in total; beyond, they are dropped and counted.
inline constexpr size_t kMaxDNSQueued = 4096;
// Answer tasks that answer while none waits. One: an answer that needs no lookup costs well
// under a microsecond, far less than sending its reply, and the replies of every task go out
// through the one sender (the stack's driver, or the harness's socket), so a second task adds no
// rate; it only queues on the sender's lock behind the first and, woken late, holds its taken
// datagrams for milliseconds (the tail of many tasks sharing one sender). Each answer that waits
// for a lookup (outside the tunnel or at the exit) lets one more start, so a slow lookup holds
// only its own answer; at most kMaxDNSWaiting answers wait at once, and a question that would
// wait beyond them is answered with a server failure at once, so a flood of slow questions
// leaves the others answered.
inline constexpr size_t kDNSTasks = 1;
// Datagrams of one flow that one delivery answers where it is delivered; the flow's others in that
// delivery go to the answer tasks, under the caps above, and while the tasks have any queued no
// delivery answers where it is delivered. A client flooding from one flow then meets its cap and
// loses what is beyond, as it would without answers on the deliverer, rather than hold the
// deliverer (the stack's loop) and every other client waiting behind it.
inline constexpr size_t kDNSAnsweredWhereDelivered = 32;
inline constexpr size_t kMaxDNSWaiting = 252;

// The server's caps (tests make them small).
struct DNSLimits {
  size_t flows = kMaxDNSFlows;
  size_t flows_per_source = kMaxDNSFlowsPerSource;
  size_t answers_per_flow = kMaxAnswersInFlight;
  size_t queued = kMaxDNSQueued;
  size_t waiting = kMaxDNSWaiting;
};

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

// The user that owns the socket that sent from `client` to `server` (port 53), where the kernel
// can tell.
using OwnerFunc = std::function<std::optional<uint32_t>(const base::net::AddrPort& client,
                                                        const base::net::AddrPort& server)>;

// What the server answers from: the stack's fields. Every member but `names` may be absent.
struct Resolver {
  std::shared_ptr<Names> names;
  CarryFunc carry;
  // Whether `carry` answers now without waiting (what it reads is already held). Unset while
  // `carry` is set: it may wait, so the server never answers on the delivering thread.
  std::function<bool()> carry_ready;
  ResolveFunc resolve;
  // The mesh suffix without its leading dot ("vantrel.internal"); empty: no name is ours.
  std::string suffix;
  std::shared_ptr<Escapes> escaped;
  std::shared_ptr<ExitAsker> exit;
  // Who asks, for the lease budget; absent: every asker of one source address shares one.
  OwnerFunc owner;
};

// Who asks a question: the client's address, the budget of new placeholder leases (absent: no
// limit), and the user that owns the asking socket, looked up only when a new lease is asked for.
struct Origin {
  base::net::IP source;
  LeaseRate* rate = nullptr;
  std::function<std::optional<uint32_t>()> owner;
};

// The reply to one query, or an error when there is none to send: a datagram that is not a query
// (errNotAQuery), or a question the exit could not answer before ctx ended (its error). An opcode
// other than QUERY is answered "not implemented"; a name that would take a new placeholder lease
// beyond its asker's budget is refused (a name already leased is answered whatever the budget).
base::Result<std::vector<uint8_t>> AnswerQuery(const base::Context& ctx, const Resolver& r,
                                               std::span<const uint8_t> query,
                                               const Origin& origin = {});

// One client flow: the client's address and port, and the address (port 53) it asked.
struct DNSFlow {
  base::net::AddrPort client;
  base::net::AddrPort server;
  friend bool operator==(const DNSFlow&, const DNSFlow&) = default;
};

struct DNSDatagram {
  DNSFlow flow;
  std::span<const uint8_t> bytes;
};

struct DNSReply {
  DNSFlow flow;
  std::vector<uint8_t> bytes;
};

// What the server has done and holds.
struct DNSStats {
  uint64_t received = 0;
  uint64_t answered = 0;
  uint64_t dropped_flows = 0;  // no room for a new flow
  uint64_t dropped_busy = 0;   // the flow had kMaxAnswersInFlight under way
  uint64_t dropped_queue = 0;  // kMaxDNSQueued datagrams were waiting
  uint64_t unwaited = 0;       // server failures for questions that found no room to wait
  size_t flows = 0;
  size_t tasks = 0;
};

// The built-in DNS server of one stack. Whoever receives the clients' datagrams (the stack on the
// TUN, or a test's UDP socket) hands them over with Deliver, which never blocks. While `carry`
// would not wait (carry_ready), Deliver answers on the delivering thread itself and sends the
// replies before it returns: an answer that needs no lookup costs about a microsecond, and two
// threads in a row (the deliverer, then an answer task) meet twice the stalls of a busy machine's
// run queue. An answer that would wait for a lookup (outside the tunnel or at the exit), and
// every answer while carry_ready is false, goes to a few answer tasks shared by every flow, whose
// replies go out in batches. `send` may be called from several threads at once. Flows are
// entries of a table with caps, not tasks. Safe from any thread.
class DNSServer : public std::enable_shared_from_this<DNSServer> {
 public:
  using SendFunc = std::function<void(std::span<DNSReply> replies)>;

  // Answers under `serve` (each answer limited to kDNSDeadline on `clock`, which also ages the
  // flows and the lease budgets).
  static std::shared_ptr<DNSServer> Start(const base::Context& serve, Resolver r, SendFunc send,
                                          base::Clock& clock = base::RealClock(),
                                          DNSLimits limits = {});
  ~DNSServer();

  // Answers datagrams here where none would wait and queues the rest for the answer tasks; those
  // that find no room are dropped and counted.
  void Deliver(std::span<const DNSDatagram> datagrams);
  // Ends every answer (they see their context end) and waits for the answer tasks and the
  // answers under way on delivering threads; queued datagrams get no reply. Nothing is sent once it returns. The owner calls it: the answer
  // tasks hold the server until then.
  void Stop();
  // Flows idle for kDNSIdle are forgotten first.
  DNSStats Stats();

  struct Key {};
  DNSServer(Key, const base::Context& serve, Resolver r, SendFunc send, base::Clock& clock,
            DNSLimits limits);

 private:
  struct FlowHash {
    size_t operator()(const base::net::IP& ip) const;
    size_t operator()(const DNSFlow& f) const;
  };
  struct FlowEntry;
  struct Source {
    size_t flows = 0;
  };
  struct Item {
    FlowEntry* flow;
    std::vector<uint8_t> bytes;
  };

 public:
  // What an answer task took and has not begun, and the replies it holds.
  struct Batch {
    std::deque<Item> taken;
    std::vector<DNSReply> replies;
    uint64_t answered = 0;
  };

 private:
  void SweepLocked(base::Time now);
  bool MakeRoomLocked(const base::net::IP& source);
  void EraseLocked(FlowEntry* flow);
  void StartTaskLocked();
  void WakeLocked();
  void Run();
  // Answers one datagram of `flow` into `replies`. kDeferred when it would wait for a lookup on
  // a thread that may not wait: then nothing is answered.
  enum Outcome { kAnswered, kNoReply, kDeferred };
  Outcome Answer(FlowEntry* flow, std::span<const uint8_t> bytes, std::vector<DNSReply>& replies);
  void Flush(std::vector<DNSReply>& pending);
  // Around an answer's wait for a lookup: the datagrams its task took and has not begun go back
  // to the queue, the replies it holds go out, and another task may start for what waits. False
  // when the answer may not wait.
  bool WaitBegin(Batch& batch);
  void WaitEnd();
  friend class WaitScope;
  base::Context AnswerContext();

  const Resolver resolver_;
  const SendFunc send_;
  base::Clock& clock_;
  const DNSLimits limits_;
  const std::pair<base::Context, base::CancelFunc> ctx_;
  LeaseRate rate_;

  std::mutex tick_mu_;  // guards the two below
  base::Context tick_ctx_;
  base::Time tick_end_;

  std::mutex mu_;  // guards everything below
  std::condition_variable work_;
  std::condition_variable gone_;
  std::unordered_map<DNSFlow, std::unique_ptr<FlowEntry>, FlowHash> flows_;
  std::list<FlowEntry*> idle_;  // flows from the longest quiet to the latest heard
  std::unordered_map<base::net::IP, Source, FlowHash> sources_;
  std::deque<Item> queue_;
  base::Time next_sweep_;
  size_t tasks_ = 0;       // answer tasks running
  size_t idle_tasks_ = 0;  // waiting for a datagram
  size_t waiting_ = 0;     // answers waiting for a lookup
  size_t delivering_ = 0;  // Deliver calls answering on their own thread
  uint64_t deliveries_ = 0;  // Deliver calls so far, telling one call's count per flow from another
  bool stopping_ = false;
  DNSStats stats_;
};

}  // namespace vantrel::l3
