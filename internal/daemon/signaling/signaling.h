// The signaling session: keeps the device's one signaling socket to the control server up for as
// long as the daemon runs (dial, serve until it fails, back off, dial again), and turns the
// envelopes that arrive into conversations with peers, incoming calls, answers to tunnel checks
// and repair claims, and notices for the daemon core.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/backoff/backoff.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/client/signal.h"
#include "internal/daemon/event/event.h"
#include "internal/protocol/protocol.h"

namespace vantrel::signaling {

using namespace std::chrono_literals;

inline constexpr base::Duration dialTimeout = 20s;  // dial, greeting and answer of a cycle
inline constexpr int burstDials = 3;                // quick dials after an urgent request
inline constexpr base::Duration burstDialTimeout = 1500ms;
inline constexpr base::Duration pingInterval = 15s;
inline constexpr base::Duration pingTimeout = 10s;
inline constexpr base::Duration claimInterval = 15s;
inline constexpr size_t subBuffer = 32;            // envelopes queued per conversation
inline constexpr size_t pendingCalls = 8;          // incoming calls queued
inline constexpr base::Duration followGuard = 5s;  // least time between two follows of a move
inline constexpr base::Duration verdictPatience = 4500ms;

VANTREL_SENTINEL(ErrEvicted, "this device was removed from the directory");
VANTREL_SENTINEL(ErrReplaced, "another connection claimed this device");
VANTREL_SENTINEL(ErrNotConnected, "signaling is not connected");
VANTREL_SENTINEL(ErrUnreachable,
                 "cannot reach the signaling server \u2014 check this device's network");
VANTREL_SENTINEL(ErrConversationClaimed, "a conversation with this peer is already in progress");

class Session;

// One conversation with one peer: the envelopes routed to it arrive on C(), which is closed when
// the conversation ends (Release, a newer offer superseding it, EndConversations, or an incoming
// call that could not be queued).
class Subscription {
 public:
  const std::shared_ptr<base::Chan<protocol::Envelope>>& C() const { return ch_; }
  const std::string& peer_id() const { return peer_id_; }

  // The tunnel of this conversation is open.
  void Settle();
  bool Settled() const;
  // Ended by a newer conversation or by EndConversations.
  bool Superseded() const;
  // Leaves the session's table (only while this very conversation is the peer's entry) and
  // closes the queue.
  void Release();

 private:
  friend class Session;
  Subscription(std::weak_ptr<Session> session, std::shared_ptr<std::mutex> mu, std::string peer);
  void close() { ch_->Close(); }

  const std::weak_ptr<Session> session_;
  const std::shared_ptr<std::mutex> mu_;  // the session's mu_: it guards the flags below
  const std::string peer_id_;
  const std::shared_ptr<base::Chan<protocol::Envelope>> ch_;
  bool settled_ = false;
  bool superseded_ = false;
  bool answering_ = false;
};

// One incoming call: the envelope that raised it, its conversation (already in the session's
// table, marked answering), whether it replaced a settled or answering conversation, and whether
// that one had its tunnel open (settled): the tunnel the restarted caller left behind, which
// the replaced conversation closes.
struct Call {
  protocol::Envelope First;
  std::shared_ptr<Subscription> Sub;
  bool Supersedes = false;
  bool SupersededOpen = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Policy is the named Signaling policy and StableFor 60 s until the creator replaces them.
  static std::shared_ptr<Session> New(std::shared_ptr<client::Client> api,
                                      std::function<std::string()> deviceID, event::Emit emit,
                                      base::Clock& clock = base::RealClock());

  // Set by the creator before Run starts.
  backoff::Policy Policy = backoff::Signaling;
  // A cycle that lasted at least this long resets the back-off count.
  base::Duration StableFor = 60s;

  // Callbacks, each optional, set before Run starts. None may block: the reader task routes every
  // envelope of the socket, and the run task is the only one that dials.
  // After a socket was greeted, before its tasks start (run task).
  std::function<void()> OnConnect;
  // The peers this device holds an open tunnel with, at each claims report.
  std::function<std::vector<std::string>()> Claims;
  // A "tunnel_dropped" that no tunnel check was waiting for (reader task).
  std::function<void(const std::string& peer)> OnTunnelDropped;
  std::function<void()> OnDirectoryChanged;
  std::function<void()> OnSeatsChanged;
  std::function<void()> OnJoinRequested;
  // The raw payload of a "release".
  std::function<void(std::string_view payload)> OnRelease;
  // A socket closed with 4003: bring the sign-in to where the device now sits. token is the one
  // read at the start of the cycle. client::ErrUnauthorized ends the session (run task).
  std::function<base::Error(const base::Context& ctx, const std::string& token)> OnMoved;
  // A "dial_request" from a peer (reader task).
  std::function<void(const std::string& peer)> OnDialRequested;
  // A "repair_hold" about a peer (reader task).
  std::function<void(const std::string& peer)> OnRepairHeld;

  // Keeps a socket up until ctx ends (no error) or the session must stop for good:
  // client::ErrUnauthorized, ErrEvicted or ErrReplaced. It may be started again afterwards.
  base::Error Run(const base::Context& ctx);

  // Sends through the socket; ErrNotConnected without one.
  base::Error Send(const base::Context& ctx, const protocol::Envelope& e);
  // Opens the conversation with peer; fails when one is in progress.
  base::Result<std::shared_ptr<Subscription>> Subscribe(const std::string& peer);
  // The next incoming call, or the context's error.
  base::Result<Call> Accept(const base::Context& ctx);
  // Asks the server whether peer still holds its side of the tunnel (up to verdictPatience).
  protocol::Verdict AskAbout(const base::Context& ctx, const std::string& peer);
  // Asks for the floor to repair the tunnel with peer (up to verdictPatience).
  protocol::Floor ClaimRepair(const base::Context& ctx, const std::string& peer);
  // Sends one tunnel-claims report now (when Claims is set).
  void ReportClaims(const base::Context& ctx);

  // Cuts the run task's wait short and makes the next cycle a quick burst of dials.
  void Hurry();
  // Hurry when no socket is up; whether it did.
  bool HurryIfDown();
  // Drops the socket (or the dial in progress) and redials at once, resetting the back-off
  // count: the machine's network moved. True when a socket was dropped.
  bool Reconnect();
  bool Connected() const;
  // Waits for a socket: no error once one is up, ErrUnreachable when a burst of dials failed,
  // "waiting for signaling: %w" when ctx ends.
  base::Error WaitConnected(const base::Context& ctx);
  // Ends every conversation and queued call: the account changed.
  void EndConversations();

  // Routes one incoming envelope; the reader task calls it for every envelope it receives.
  // `probe` is woken by "tunnel_probe".
  void dispatch(const protocol::Envelope& e, const std::shared_ptr<base::Chan<bool>>& probe);

 private:
  friend class Subscription;
  Session(std::shared_ptr<client::Client> api, std::function<std::string()> deviceID,
          event::Emit emit, base::Clock& clock);

  base::Error connectAndServe(const base::Context& ctx, base::Duration limit);
  // Pings the server every pingInterval and reports the claims (at once, every claimInterval and
  // on a probe) until ctx ends: nil then, else the failed ping.
  base::Error keepSocket(const base::Context& ctx, const std::shared_ptr<client::Signal>& sig,
                         const std::shared_ptr<base::Chan<bool>>& probe);
  base::Error readLoop(const base::Context& ctx, const std::shared_ptr<client::Signal>& sig,
                       const std::shared_ptr<base::Chan<bool>>& probe);

  bool tookUrgent();
  bool tookMove();
  void giveUpWaiting();
  void setConn(std::shared_ptr<client::Signal> conn);
  void dropUnresponsiveSocket(const base::Error& err);

  void reportHop(const protocol::Envelope& e);
  void deliver(const protocol::Envelope& e);
  // Each runs under mu_.
  void putLocked(const std::shared_ptr<Subscription>& sub, const protocol::Envelope& e);
  void supersedeLocked(const std::shared_ptr<Subscription>& old, const protocol::Envelope& e);
  void raiseCallLocked(const protocol::Envelope& e, bool supersedes, bool superseded_open = false);
  std::shared_ptr<Subscription> newSubscriptionLocked(const std::string& peer);

  bool settleVerdict(const std::string& peer, protocol::Verdict v);
  void settleFloor(const std::string& peer, protocol::Floor f);

  void emit(event::Event e) const { event::Send(emit_, e); }

  const std::shared_ptr<client::Client> api_;
  const std::function<std::string()> deviceID_;
  const event::Emit emit_;
  base::Clock& clock_;

  // Guards every field below and the flags of every conversation. Nothing waits while it is
  // held: no network write, and every hand-over into a queue is made without waiting.
  const std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<client::Signal> conn_;
  std::map<std::string, std::shared_ptr<Subscription>> subs_;
  using VerdictWaiter = std::shared_ptr<base::Chan<protocol::Verdict>>;
  using FloorWaiter = std::shared_ptr<base::Chan<protocol::Floor>>;
  std::map<std::string, std::vector<VerdictWaiter>> asking_;
  std::map<std::string, std::vector<FloorWaiter>> claiming_;
  std::shared_ptr<base::Signal> ready_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> unreachable_ = std::make_shared<base::Signal>();
  bool moved_ = false;
  bool urgent_ = false;
  base::CancelFunc dialing_;

  // Queues, each safe without mu_.
  const std::shared_ptr<base::Chan<bool>> hurry_ = base::MakeChan<bool>(1);
  const std::shared_ptr<base::Chan<Call>> calls_ = base::MakeChan<Call>(pendingCalls);
};

}  // namespace vantrel::signaling
