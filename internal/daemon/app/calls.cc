// The daemon's dial function, its connector, the directory printed at start and the answering
// of incoming calls.
#include "internal/daemon/app/calls.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/gate/gate.h"
#include "internal/daemon/signaling/signaling.h"
#include "internal/protocol/protocol.h"

namespace vantrel::app {

using namespace std::chrono_literals;

// --- Dialling ------------------------------------------------------------------------------------

registry::Dialer Dialer(connect::Options o) {
  return [o = std::move(o)](const base::Context& ctx,
                            const std::string& peer_id) -> base::Result<registry::Dialed> {
    connect::Options mine = o;
    mine.PeerDeviceID = peer_id;
    base::Result<connect::Attempt> a = connect::Dial(ctx, mine);
    if (!a) {
      if (base::Is(a.error(), signaling::ErrConversationClaimed)) {
        return base::Fail(base::Errorf("%w: %v", registry::ErrYielded, a.error()));
      }
      return base::Fail(a.error());
    }
    auto attempt = std::make_shared<connect::Attempt>(std::move(*a));
    return registry::Dialed{attempt->Conn, attempt->Answering,
                            [attempt] { attempt->Release(); }};
  };
}

std::shared_ptr<autoconn::Connector> newConnector(const base::Context& ctx,
                                                  std::shared_ptr<directory::Cache> dir,
                                                  std::shared_ptr<registry::Registry> conns,
                                                  const connect::Options& o,
                                                  std::shared_ptr<signaling::Session> session,
                                                  const settings::Settings& set, event::Emit events,
                                                  bool ask_peer_to_dial) {
  std::shared_ptr<autoconn::Connector> c = autoconn::Connector::New();
  c->Gate = gate::Gate::New(set.PeerRetry());
  c->Dial = Dialer(o);
  c->Dir = dir;
  c->Conns = std::move(conns);
  c->Events = std::move(events);
  if (session) {
    c->CanReachSignaling = [session] { return session->Connected(); };
    if (ask_peer_to_dial) {
      c->AskPeerToDial = [ctx, session](const std::string& peer_id) {
        protocol::Envelope e;
        e.kind = "dial_request";
        e.to = peer_id;
        return session->Send(ctx, e);
      };
    }
  }
  if (dir) {
    // Held weakly: the connector holds the cache.
    std::weak_ptr<autoconn::Connector> weak = c;
    dir->OnCameOnline = [weak](const std::string& id) {
      if (auto conn = weak.lock()) conn->PeerCameOnline(id);
    };
    dir->OnWentOffline = [weak](const std::string& id) {
      if (auto conn = weak.lock()) conn->PeerWentOffline(id);
    };
  }
  // Its turn task ends with the daemon, not with the last hook that holds the connector.
  (void)base::AfterFunc(ctx, [weak = std::weak_ptr<autoconn::Connector>(c)] {
    if (auto conn = weak.lock()) conn->Stop();
  });
  return c;
}

connect::NewPeerFunc peerTracker::Track(connect::NewPeerFunc build) {
  return [self = shared_from_this(), build = std::move(build)](const connect::PeerConfig& cfg)
             -> base::Result<std::shared_ptr<registry::PeerConn>> {
    base::Result<std::shared_ptr<registry::PeerConn>> pc = build(cfg);
    if (pc && *pc) {
      std::lock_guard lk(self->mu_);
      std::erase_if(self->torn_, [](const auto& w) { return w.expired(); });
      self->torn_.push_back((*pc)->TornDown());
    }
    return pc;
  };
}

bool peerTracker::Wait(base::Duration limit, base::Clock& clock) {
  std::vector<std::weak_ptr<const base::Signal>> torn;
  {
    std::lock_guard lk(mu_);
    torn = torn_;
  }
  std::shared_ptr<base::Timer> timer = clock.NewTimer(limit);
  bool all = true;
  for (const auto& w : torn) {
    std::shared_ptr<const base::Signal> s = w.lock();
    if (!s) continue;
    if (base::Select({base::OnSignal(*s), base::OnRecv(timer->C())}) == 1) {
      all = false;
      break;
    }
  }
  timer->Stop();
  return all;
}

// --- The directory printed at start --------------------------------------------------------------

void listDirectory(const base::Context& ctx, connect::API& api, const std::string& self_id,
                   const base::Logger& log, std::FILE* out) {
  base::Result<std::vector<client::Device>> devices = api.ListDevices(ctx);
  if (!devices) {
    log.Infof("could not list the directory: %v", devices.error());
    return;
  }
  log.Infof("directory holds %d device(s) for this account:", devices->size());
  for (const client::Device& d : *devices) {
    std::string caps;
    for (const std::string& c : d.capabilities) {
      caps += caps.empty() ? "  " : ",";
      caps += c;
    }
    const std::string line =
        base::Sprintf("  %s %-8s %s%-20s %s  %s%s\n", d.device_id == self_id ? "*" : " ",
                      d.device_type, d.online ? "online  " : "        ", d.name, d.device_id,
                      d.fingerprint, caps);
    std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fflush(out);
}

// --- The call queue ------------------------------------------------------------------------------

std::shared_ptr<const base::Signal> callQueue::run(const base::Context& ctx,
                                                   const std::string& peer, Answer answer) {
  auto p = std::make_shared<pending>();
  p->ctx = ctx;
  p->answer = std::move(answer);
  p->done = std::make_shared<base::Signal>();
  bool start = false;
  {
    std::lock_guard lk(mu_);
    line& l = last_[peer];
    l.waiting.push_back(p);
    if (!l.busy) {
      l.busy = true;
      start = true;
    }
  }
  if (start) {
    base::Go("answering " + peer, [self = shared_from_this(), peer] { self->serve(peer); });
  } else {
    // A call that waits behind another one ends its wait when its context ends.
    std::weak_ptr<callQueue> weak = weak_from_this();
    std::weak_ptr<pending> weak_p = p;
    auto stop = base::AfterFunc(ctx, [weak, weak_p, peer] {
      auto self = weak.lock();
      auto call = weak_p.lock();
      if (self && call) self->dropCancelled(peer, call);
    });
    std::lock_guard lk(mu_);
    p->stop_watch = std::move(stop);
  }
  return p->done;
}

size_t callQueue::Len() const {
  std::lock_guard lk(mu_);
  return last_.size();
}

void callQueue::dropCancelled(const std::string& peer, const std::shared_ptr<pending>& p) {
  {
    std::lock_guard lk(mu_);
    auto it = last_.find(peer);
    // A call already taken up ends where it runs.
    if (it == last_.end() || std::erase(it->second.waiting, p) == 0) return;
  }
  p->done->Raise();
}

void callQueue::serve(const std::string& peer) {
  for (;;) {
    std::shared_ptr<pending> p;
    {
      std::lock_guard lk(mu_);
      auto it = last_.find(peer);
      if (it->second.waiting.empty()) {
        last_.erase(it);
        return;
      }
      p = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
      if (p->stop_watch) p->stop_watch();
      p->stop_watch = nullptr;
    }
    // The call's end is marked on every way out, and an answer that unwinds hands the calls
    // still waiting to a task of their own.
    struct finish {
      callQueue* q;
      const std::string& peer;
      std::shared_ptr<base::Signal> done;
      ~finish() {
        done->Raise();
        if (std::uncaught_exceptions() > 0) {
          base::Go("answering " + peer,
                   [self = q->shared_from_this(), peer = peer] { self->serve(peer); });
        }
      }
    } end{this, peer, p->done};
    if (!p->ctx.Err() && p->answer) p->answer(p->ctx);
  }
}

// --- Answering -----------------------------------------------------------------------------------

base::Error acceptCalls(
    const base::Context& ctx,
    const std::function<base::Result<connect::Call>(const base::Context&)>& accept,
    const std::function<void(const base::Context&, const connect::Call&)>& answer,
    const base::Logger& log) {
  auto queue = std::make_shared<callQueue>();
  for (;;) {
    base::Result<connect::Call> call = accept(ctx);
    if (!call) {
      if (ctx.Err()) return {};
      log.Infof("waiting for a peer: %v", call.error());
      continue;
    }
    const std::string from = call->First.from;
    log.Infof("incoming from %s", from);
    (void)queue->run(ctx, from, [answer, c = std::move(*call)](const base::Context& cctx) {
      answer(cctx, c);
    });
  }
}

void refuseFull(const base::Context& ctx, std::shared_ptr<connect::Session> session,
                const std::string& peer, const base::Logger& log, base::Clock& clock) {
  if (!session) return;
  auto [sctx, cancel] = base::WithTimeout(ctx, 5s, clock);
  protocol::Envelope e;
  e.kind = "call_refused";
  e.to = peer;
  e.reason = "full";
  base::Error err = session->Send(sctx, e);
  cancel();
  if (err) log.Infof("could not tell %s this machine is full: %v", peer, err);
}

void echoReply(std::shared_ptr<proxy::DataChannel> dc, base::Logger log) {
  base::Result<std::shared_ptr<proxy::RawChannel>> raw = dc->DetachWithDeadline();
  if (!raw) {
    log.Infof("cannot take over the first channel: %v", raw.error());
    return;
  }
  std::array<uint8_t, 64> buf{};
  static constexpr std::string_view kPong = "pong";
  for (;;) {
    base::Result<proxy::RawChannel::Message> m = (*raw)->ReadDataChannel(buf);
    if (!m) return;
    // Quoted: the other device's bytes never reach the log as lines of their own.
    log.Infof("peer says: %q",
              std::string_view(reinterpret_cast<const char*>(buf.data()), m->n));
    base::Result<size_t> w = (*raw)->WriteDataChannel(
        std::span(reinterpret_cast<const uint8_t*>(kPong.data()), kPong.size()), false);
    if (!w) {
      log.Infof("reply failed: %v", w.error());
      return;
    }
  }
}

void answerCall(const base::Context& ctx, const answering& a, const connect::Call& call) {
  const std::string p = call.First.from;
  auto told = [&](const std::string& peer, peerstate::Trigger t) {
    if (a.onCall) a.onCall(peer, t);
  };
  // 1. A restarted caller's old tunnel goes. The superseded conversation closes its connection
  // itself too, and has usually done so already: the restart is logged when either found a
  // tunnel left behind, not for a call that replaced an answer still being made.
  if (call.Supersedes) {
    const bool evicted = a.Conns->Evict(p);
    if (evicted || call.SupersededOpen) {
      a.log.Infof("%s restarted; dropping the connection it left behind", p);
    }
  }
  // 2.
  base::Result<std::shared_ptr<registry::Conn>> entry = a.Conns->Reserve(p);
  if (!entry) {
    a.log.Infof("refusing connection from %s: %v", p, entry.error());
    if (call.Sub) call.Sub->Release();
    if (base::Is(entry.error(), registry::ErrTooManyConnections)) {
      base::Go("refusing " + p, [ctx, session = a.Connect.Session, p, log = a.log,
                                 clock = a.clock] { refuseFull(ctx, session, p, log, *clock); });
    }
    return;
  }
  // 3.
  told(p, peerstate::Trigger::PeerCalling);
  // 4.
  base::Result<connect::Attempt> att = connect::Answer(ctx, a.Connect, call);
  if (!att) {
    if (ctx.Err()) return;
    a.Conns->Abandon(*entry, att.error());
    told(p, peerstate::Trigger::AttemptFailed);
    a.log.Infof("incoming connection failed: %v", att.error());
    return;
  }
  // 5.
  auto attempt = std::make_shared<connect::Attempt>(std::move(*att));
  base::Error err = a.Conns->Attach(ctx, *entry, attempt->Conn, /*answering=*/true,
                                    [attempt] { attempt->Release(); }, a.Events);
  if (err) {
    told(attempt->PeerID, peerstate::Trigger::AttemptFailed);
    a.log.Infof("refusing connection from %s: %v", attempt->PeerID, err);
    if (attempt->Conn) attempt->Conn->Close();
    attempt->Release();
    return;
  }
  // 6.
  told(attempt->PeerID, peerstate::Trigger::AttemptSucceeded);
  a.log.Infof("connected to %s (%d open)", attempt->PeerID, a.Conns->Len());
  std::shared_ptr<registry::PeerConn> pc = (*entry)->Peer();
  if (std::shared_ptr<proxy::DataChannel> primary = pc ? pc->Primary() : nullptr) {
    base::Go("echo " + attempt->PeerID,
             [primary, log = a.log] { echoReply(primary, log); });
  }
}

}  // namespace vantrel::app
