// The tunnel registry: at most one entry per peer device, whoever dialled. An entry is the tunnel
// being dialled to that peer, the open tunnel, or a failed entry that the next reservation
// replaces. It settles glare by device id, limits the number of entries, lets any number of
// callers wait for one negotiation under way, turns every opened peer connection into a stream
// tunnel, and closes, evicts and repairs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/tunnel.h"
#include "internal/daemon/registry/peer.h"

namespace vantrel::registry {

using namespace std::chrono_literals;

enum class State : int { StateDialing = 0, StateOpen = 1, StateFailed = 2 };
inline constexpr State StateDialing = State::StateDialing;
inline constexpr State StateOpen = State::StateOpen;
inline constexpr State StateFailed = State::StateFailed;
// "dialing", "open", "failed", else "unknown".
std::string String(State s);

inline constexpr int DefaultMax = 64;
inline constexpr base::Duration DefaultAwaitTimeout = 60s;
inline constexpr base::Duration DefaultPeerDialWait = 4s;

// Longest wait for a peer connection to close before the attempt is released anyway; a close
// that took closeSlowLine or longer is reported as slow; CloseAll waits farewellWait in all for
// the closed connections to finish tearing down.
extern base::Duration closeOutwait;
inline constexpr base::Duration closeSlowLine = 1s;
inline constexpr base::Duration farewellWait = 1s;

VANTREL_SENTINEL(ErrTooManyConnections, "too many concurrent connections");
VANTREL_SENTINEL(ErrYielded, "simultaneous dial: yielded to the peer's call");
VANTREL_SENTINEL(ErrYieldedToNothing,
                 "stood down for a call that is not there: the conversation with this peer is "
                 "held by an attempt this registry no longer has");
VANTREL_SENTINEL(ErrDroppedWhileDialing,
                 "the tunnel was let go while this dial was still negotiating");
VANTREL_SENTINEL(ErrCutByMove, "the network this negotiation was using went away");

// What a dial gives back: the opened connection, whether this side ended up answering the peer's
// offer, and the function that ends the attempt's signaling conversation.
struct Dialed {
  std::shared_ptr<PeerConn> conn;
  bool answering = false;
  std::function<void()> release;
};
using Dialer =
    std::function<base::Result<Dialed>(const base::Context& ctx, const std::string& peer_id)>;

// The report of one closed entry.
struct Closed {
  std::string PeerID;
  uint64_t Epoch = 0;
  bool DivertedWayOut = false;
};

class Registry;

// One entry.
class Conn {
 public:
  const std::string PeerID;

  uint64_t Epoch() const { return epoch_; }
  std::pair<registry::State, base::Error> State() const;
  // Each none before the entry opens and after it was shut down.
  std::shared_ptr<PeerConn> Peer() const;
  std::shared_ptr<proxy::Tunnel> Tunnel() const;

  Conn(std::string peer_id, uint64_t epoch,
       std::function<base::Error(const std::string&)> unanswered);

 private:
  friend class Registry;
  void fail(base::Error err);
  void yield();
  void markReady() { ready_->Raise(); }
  bool lost() const;
  bool waitingForPeerDial() const;
  // Reads and clears the flag.
  bool stopWaitingForPeerDial();

  const uint64_t epoch_;
  const std::shared_ptr<base::Signal> ready_ = std::make_shared<base::Signal>();
  const std::function<base::Error(const std::string&)> unanswered_;

  mutable std::mutex mu_;  // guards everything below
  registry::State state_ = StateDialing;
  base::Error err_;
  std::shared_ptr<PeerConn> conn_;
  std::shared_ptr<proxy::Tunnel> tunnel_;
  base::CancelFunc cancel_;
  base::CancelCauseFunc dial_cancel_;
  bool yielded_ = false;
  bool awaiting_peer_ = false;
  std::function<void()> release_;
  bool closed_ = false;
  bool diverted_way_out_ = false;
  event::Emit emit_;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // The daemon's single registry; the serving settings and hooks are filled in afterwards.
  // Timers run on `clock`.
  static std::shared_ptr<Registry> New(std::function<std::string()> self_id,
                                       base::Clock& clock = base::RealClock());

  // Configuration, set before use and only read here.
  int Max = 0;                         // <= 0: DefaultMax
  std::function<bool()> Room;          // false refuses a reservation as low on memory
  base::Duration AwaitTimeout{};       // <= 0: DefaultAwaitTimeout
  std::function<std::string()> SelfID;
  proxy::DialFunc DialTarget;          // unset: proxy::DialLocal
  std::shared_ptr<proxy::Doors> Doors;
  std::shared_ptr<proxy::Lanes> Lanes;
  std::shared_ptr<proxy::Uses> Uses;
  std::function<std::string(const proxy::Ask&)> OfferOf;
  proxy::AdmitFunc Admit;  // unset admits nothing
  std::shared_ptr<proxy::Inbound> Inbound;
  std::function<bool(const std::string&)> KnowsWhy;
  // Whether this device offers itself as an exit now; the serving side refuses exit targets
  // while it does not.
  std::function<bool()> OffersExit;
  // Whether peers may reach this machine's loopback, link-local range and own addresses other
  // than as "localhost" (proxy::Local::allow_local_targets); no setting turns it on yet.
  bool AllowLocalTargets = false;
  std::function<void(const std::string&)> OnRepairStarting;
  std::function<void(const std::string&)> OnOpened;
  std::function<void(const Closed&)> OnClosed;
  std::function<base::Error(const std::string&)> OnUnanswered;

  // --- Accessors ---
  std::pair<std::shared_ptr<Conn>, bool> Get(const std::string& peer_id) const;
  size_t Len() const;
  std::vector<std::string> Peers() const;

  // --- Dialling ---
  base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const std::string& peer_id,
                                           const Dialer& dial, const event::Emit& emit);
  // The same, but first asks the peer to dial this device and waits `wait` for its call.
  base::Result<std::shared_ptr<Conn>> DialViaPeer(
      const base::Context& ctx, const std::string& peer_id,
      const std::function<base::Error(const std::string&)>& ask, base::Duration wait,
      const Dialer& dial, const event::Emit& emit);

  // --- Answering: Reserve, answer the call, then Attach or Abandon ---
  base::Result<std::shared_ptr<Conn>> Reserve(const std::string& peer_id);
  base::Error Attach(const base::Context& ctx, const std::shared_ptr<Conn>& c,
                     const std::shared_ptr<PeerConn>& pc, bool answering,
                     std::function<void()> release, const event::Emit& emit);
  void Abandon(const std::shared_ptr<Conn>& c, base::Error err);

  // --- Closing and eviction ---
  bool Evict(const std::string& peer_id);
  void Close(const std::string& peer_id) { (void)Evict(peer_id); }
  bool EvictClaimed(const std::string& peer_id);
  void Drop(const std::shared_ptr<Conn>& c);
  void CloseAll();

  // --- Repair and network moves ---
  bool RepairPeer(const std::string& peer_id, const event::Emit& emit, const std::string& reason);
  int RepairPaths();
  int CancelDialing();
  int DropDiverted();

  // --- Queries ---
  bool OnRelay(const std::string& peer_id) const;
  std::vector<base::net::IP> RemoteReflexives() const;
  std::vector<std::string> OpenPeers() const;
  // Streams in use and streams closed, over all tunnels.
  std::pair<int64_t, uint64_t> Flows() const;
  bool TookIdle();

  Registry(std::function<std::string()> self_id, base::Clock& clock);

 private:
  base::Result<std::shared_ptr<Conn>> reserve(const std::string& peer_id, bool incoming);
  base::Result<std::shared_ptr<Conn>> negotiate(const base::Context& ctx,
                                                const std::shared_ptr<Conn>& c,
                                                const Dialer& dial, const event::Emit& emit);
  base::Result<std::shared_ptr<Conn>> awaitEntry(const base::Context& ctx,
                                                 const std::shared_ptr<Conn>& c);
  base::Result<std::shared_ptr<Conn>> awaitIncoming(const base::Context& ctx,
                                                    const std::string& peer_id,
                                                    const std::shared_ptr<Conn>& yielded,
                                                    const event::Emit& emit);
  base::Error attach(const base::Context& ctx, const std::shared_ptr<Conn>& c,
                     const std::shared_ptr<PeerConn>& pc, bool answering,
                     const event::Emit& emit);
  void remove(const std::string& peer_id, const std::shared_ptr<Conn>& c);
  std::vector<std::shared_ptr<Conn>> snapshot() const;

  bool evict(const std::string& peer_id, const std::shared_ptr<Conn>& c);
  void closed(const std::shared_ptr<Conn>& c);
  void shutdown(const std::shared_ptr<Conn>& c);
  void closeThenRelease(const std::string& peer_id, std::function<void()> close,
                        std::function<void()> release, const event::Emit& emit,
                        base::Duration outwait);
  void evicter(const std::shared_ptr<Conn>& c);

  base::Clock& clock_;

  // The registry lock: guards conns_ and epochs_. It may be held while an entry's lock is taken,
  // never the reverse.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> conns_;
  std::map<std::string, uint64_t> epochs_;
};

}  // namespace vantrel::registry
