// Tunnels at the daemon's edge: the dial function every tunnel attempt of the daemon goes
// through, the per-peer connector the serve loop runs, the account's directory printed at start,
// and the answering of incoming calls (one call at a time per calling device, devices in
// parallel), with the echo that answers the verification round trip of `--connect`.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "internal/config/config.h"
#include "internal/daemon/autoconn/autoconn.h"
#include "internal/daemon/connect/connect.h"
#include "internal/daemon/directory/directory.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/peerstate/peerstate.h"
#include "internal/daemon/proxy/peerconn.h"
#include "internal/daemon/registry/registry.h"
#include "internal/daemon/settings/settings.h"

namespace vantrel::signaling {
class Session;
}

namespace vantrel::app {

// The one dial function of the daemon: a copy of the options per call, aimed at the peer asked
// for. Losing the conversation to the peer's own call counts as registry::ErrYielded and keeps
// the signaling reason in its text.
registry::Dialer Dialer(connect::Options o);

// The per-peer connector over the daemon's parts. AskPeerToDial is set only with
// `ask_peer_to_dial`; the directory's online and offline notices reach the connector.
std::shared_ptr<autoconn::Connector> newConnector(const base::Context& ctx,
                                                  std::shared_ptr<directory::Cache> dir,
                                                  std::shared_ptr<registry::Registry> conns,
                                                  const connect::Options& o,
                                                  std::shared_ptr<signaling::Session> session,
                                                  const settings::Settings& set, event::Emit events,
                                                  bool ask_peer_to_dial);

// The interface patterns kept out of candidate gathering: the environment's list, else the
// built-in ones; then the TUN's name when there is one.
std::vector<std::string> interfaceExclusions(const config::DaemonEnv& env, std::string_view tun);

// The account's devices: the count in the log, one line per device on `out`.
void listDirectory(const base::Context& ctx, connect::API& api, const std::string& self_id,
                   const base::Logger& log, std::FILE* out = stdout);

// The calls of one run of AcceptCalls: those of one device answered one after another, in the
// order queued, each once the one before it has been handled; devices in parallel. A device
// with calls waiting costs one task, however many calls it made.
class callQueue : public std::enable_shared_from_this<callQueue> {
 public:
  using Answer = std::function<void(const base::Context&)>;
  // Queues `answer` behind the calls of `peer` and returns at once. The signal is raised when
  // this call's handling ended: answered, skipped because ctx ended while it waited, or failed.
  std::shared_ptr<const base::Signal> run(const base::Context& ctx, const std::string& peer,
                                          Answer answer);
  // Devices with calls queued or being answered.
  size_t Len() const;

 private:
  struct pending {
    base::Context ctx;
    Answer answer;
    std::shared_ptr<base::Signal> done;
    std::function<bool()> stop_watch;
  };
  struct line {
    std::deque<std::shared_ptr<pending>> waiting;
    bool busy = false;
  };
  void serve(const std::string& peer);
  void dropCancelled(const std::string& peer, const std::shared_ptr<pending>& p);

  mutable std::mutex mu_;  // guards last_; a leaf
  std::map<std::string, line> last_;
};

// The peer connections a daemon built, so that it ends only once each has been torn down: a
// connection's teardown runs on a task of its own, and the process must not exit under it.
// How long Close waits for them.
inline constexpr base::Duration kTeardownWait = std::chrono::seconds(3);
class peerTracker : public std::enable_shared_from_this<peerTracker> {
 public:
  // The builder that records what it builds.
  connect::NewPeerFunc Track(connect::NewPeerFunc build);
  // Waits until every connection still alive has been torn down, at most `limit` in all. False
  // when one was still tearing down then.
  bool Wait(base::Duration limit, base::Clock& clock = base::RealClock());

 private:
  std::mutex mu_;  // guards torn_; a leaf
  std::vector<std::weak_ptr<const base::Signal>> torn_;
};

// What answering a call uses of the daemon.
struct answering {
  connect::Options Connect;
  std::shared_ptr<registry::Registry> Conns;
  event::Emit Events;
  base::Logger log;
  // The per-peer state machine's input; unset while the serve loop does not run.
  std::function<void(const std::string&, peerstate::Trigger)> onCall;
  base::Clock* clock = &base::RealClock();
};

// Waits for calls with `accept` until ctx ends (then no error) and queues `answer` for each,
// behind the earlier calls of the same device.
base::Error acceptCalls(
    const base::Context& ctx,
    const std::function<base::Result<connect::Call>(const base::Context&)>& accept,
    const std::function<void(const base::Context&, const connect::Call&)>& answer,
    const base::Logger& log);
// Answers one call, registers the connection and reports through the log and onCall.
void answerCall(const base::Context& ctx, const answering& a, const connect::Call& call);
// Tells `peer` within 5 s that this device holds all the tunnels it allows.
void refuseFull(const base::Context& ctx, std::shared_ptr<connect::Session> session,
                const std::string& peer, const base::Logger& log,
                base::Clock& clock = base::RealClock());
// Answers every message on the primary channel with "pong".
void echoReply(std::shared_ptr<proxy::DataChannel> dc, base::Logger log);

}  // namespace vantrel::app
