#include "internal/daemon/peerlink/peerlink.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "rtc/webrtc/stats.h"

namespace vantrel::peerlink {
namespace {

// --- The stack's objects as the stream layer uses them -------------------------------------------

class Raw final : public proxy::RawChannel {
 public:
  explicit Raw(std::shared_ptr<datachannel::ReadWriteCloserDeadliner> rw) : rw_(std::move(rw)) {}
  base::Result<Message> ReadDataChannel(std::span<uint8_t> p) override {
    base::Result<datachannel::ReadResult> r = rw_->ReadDataChannel(p);
    if (!r) return base::Fail(r.error());
    return Message{r->n, r->isString};
  }
  base::Result<size_t> ReadDataChannelMessages(std::span<const std::span<uint8_t>> bufs,
                                               std::span<Message> out) override {
    std::array<datachannel::ReadResult, sctp::Stream::kMaxReadMessages> got;
    const size_t most = std::min({bufs.size(), out.size(), got.size()});
    base::Result<size_t> r = rw_->ReadDataChannelMessages(bufs.first(most), std::span(got).first(most));
    if (!r) return base::Fail(r.error());
    for (size_t i = 0; i < *r; ++i) out[i] = Message{got[i].n, got[i].isString};
    return *r;
  }
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool text) override {
    return rw_->WriteDataChannel(p, text);
  }
  base::Result<size_t> WriteDataChannelMessages(std::span<const std::span<const uint8_t>> msgs,
                                                bool text) override {
    return rw_->WriteDataChannelMessages(msgs, text);
  }
  base::Error Close() override { return rw_->Close(); }
  bool ReadReady() override { return rw_->ReadReady(); }
  bool OnReadable(std::function<void()> fn) override { return rw_->OnReadable(std::move(fn)); }

 private:
  const std::shared_ptr<datachannel::ReadWriteCloserDeadliner> rw_;
};

proxy::DataChannelState stateOf(webrtc::DataChannelState s) {
  switch (s) {
    case webrtc::DataChannelState::kOpen:
      return proxy::DataChannelState::Open;
    case webrtc::DataChannelState::kClosing:
      return proxy::DataChannelState::Closing;
    case webrtc::DataChannelState::kClosed:
      return proxy::DataChannelState::Closed;
    default:
      return proxy::DataChannelState::Connecting;
  }
}

// The channels of one connection that wait to open. The stream layer holds a channel weakly
// until it opens (the stack holds its own channels), so the connection keeps their wrappers until
// they open or close, and no longer than itself.
class Channel;
class Waiting {
 public:
  void add(const std::shared_ptr<Channel>& c) {
    std::lock_guard lk(mu_);
    set_.insert(c);
  }
  void remove(const std::shared_ptr<Channel>& c) {
    std::lock_guard lk(mu_);
    set_.erase(c);
  }

 private:
  std::mutex mu_;  // guards set_; a leaf
  std::set<std::shared_ptr<Channel>> set_;
};

class Channel final : public proxy::DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<webrtc::DataChannel> dc, std::weak_ptr<Waiting> waiting)
      : dc_(std::move(dc)), waiting_(std::move(waiting)) {}
  void OnOpen(std::function<void()> handler) override {
    std::weak_ptr<Channel> weak = weak_from_this();
    if (auto w = waiting_.lock()) w->add(shared_from_this());
    dc_->OnOpen([weak, waiting = waiting_, handler = std::move(handler)] {
      if (handler) handler();
      auto self = weak.lock();
      auto w = waiting.lock();
      if (self && w) w->remove(self);
    });
  }
  base::Result<std::shared_ptr<proxy::RawChannel>> DetachWithDeadline() override {
    auto rw = dc_->DetachWithDeadline();
    if (!rw) return base::Fail(rw.error());
    return std::shared_ptr<proxy::RawChannel>(std::make_shared<Raw>(std::move(*rw)));
  }
  base::Error Close() override {
    if (auto w = waiting_.lock()) w->remove(shared_from_this());
    return dc_->Close();
  }
  std::string Label() const override { return dc_->Label(); }
  std::string Protocol() const override { return dc_->Protocol(); }
  std::optional<uint16_t> ID() const override { return dc_->ID(); }
  uint64_t BufferedAmount() const override { return dc_->BufferedAmount(); }
  proxy::DataChannelState ReadyState() const override { return stateOf(dc_->ReadyState()); }

 private:
  const std::shared_ptr<webrtc::DataChannel> dc_;
  const std::weak_ptr<Waiting> waiting_;
};

std::shared_ptr<proxy::DataChannel> wrapWaiting(std::shared_ptr<webrtc::DataChannel> dc,
                                                const std::shared_ptr<Waiting>& waiting) {
  return dc ? std::make_shared<Channel>(std::move(dc), waiting) : nullptr;
}

class SCTP final : public proxy::SCTPTransport {
 public:
  explicit SCTP(std::shared_ptr<webrtc::SCTPTransport> t) : t_(std::move(t)) {}
  proxy::SCTPTransportStats Stats() const override {
    proxy::SCTPTransportStats out;
    if (!t_->association()) return out;
    const webrtc::SCTPTransportStats s = t_->Stats();
    out.congestion_window = s.CongestionWindow;
    out.receiver_window = s.ReceiverWindow;
    out.smoothed_round_trip_time = s.SmoothedRoundTripTime;
    out.bytes_sent = s.BytesSent;
    out.bytes_received = s.BytesReceived;
    return out;
  }
  base::Result<sctp::AssociationMetadata> Metadata() const override {
    std::shared_ptr<sctp::Association> a = t_->association();
    if (!a) return base::Fail(base::NewError("no SCTP association"));
    auto [m, ok] = a->Metadata();
    if (!ok) return base::Fail(base::NewError("the SCTP association is not established"));
    return m;
  }
  uint64_t BufferedAmount() const override {
    std::shared_ptr<sctp::Association> a = t_->association();
    return a ? static_cast<uint64_t>(std::max<int64_t>(0, a->BufferedAmount())) : 0;
  }
  sctp::SendStall SendStall() const override {
    return t_->association() ? t_->SendStall() : sctp::SendStall{};
  }
  base::Result<base::Duration> Heartbeat(const base::Context& ctx) override {
    if (!t_->association()) return base::Fail(base::NewError("no SCTP association"));
    return t_->Heartbeat(ctx);
  }

 private:
  const std::shared_ptr<webrtc::SCTPTransport> t_;
};

proxy::ICEState iceOf(webrtc::ICEConnectionState s) {
  switch (s) {
    case webrtc::ICEConnectionState::kChecking:
      return proxy::ICEState::Checking;
    case webrtc::ICEConnectionState::kConnected:
      return proxy::ICEState::Connected;
    case webrtc::ICEConnectionState::kCompleted:
      return proxy::ICEState::Completed;
    case webrtc::ICEConnectionState::kDisconnected:
      return proxy::ICEState::Disconnected;
    case webrtc::ICEConnectionState::kFailed:
      return proxy::ICEState::Failed;
    case webrtc::ICEConnectionState::kClosed:
      return proxy::ICEState::Closed;
    default:
      return proxy::ICEState::New;
  }
}

class Peer final : public proxy::PeerConnection {
 public:
  explicit Peer(std::shared_ptr<webrtc::PeerConnection> pc) : pc_(std::move(pc)) {}
  base::Result<std::shared_ptr<proxy::DataChannel>> CreateDataChannel(
      const std::string& label, const proxy::DataChannelInit& init) override {
    webrtc::DataChannelInit o;
    o.Ordered = init.ordered;
    o.MaxRetransmits = init.max_retransmits;
    if (!init.protocol.empty()) o.Protocol = init.protocol;
    o.ID = init.id;
    auto dc = pc_->CreateDataChannel(label, &o);
    if (!dc) return base::Fail(dc.error());
    return wrapWaiting(std::move(*dc), waiting_);
  }
  proxy::ICEState ICEConnectionState() const override { return iceOf(pc_->ICEConnectionState()); }
  std::shared_ptr<proxy::SCTPTransport> SCTP() const override {
    // The stack makes its transport once; the wrapper is made once for it.
    std::shared_ptr<webrtc::SCTPTransport> t = pc_->SCTP();
    if (!t) return nullptr;
    std::lock_guard lk(mu_);
    if (sctp_of_ != t) {
      sctp_of_ = t;
      sctp_ = WrapSCTP(t);
    }
    return sctp_;
  }
  proxy::StatsReport GetStats() const override {
    proxy::StatsReport out;
    for (const auto& [id, entry] : pc_->GetStats()) {
      if (!entry) continue;
      if (auto pair = std::dynamic_pointer_cast<const webrtc::ICECandidatePairStats>(entry)) {
        out[id] = proxy::CandidatePairStats{pair->Nominated, pair->RequestsSent,
                                            pair->ResponsesReceived};
      } else {
        out[id] = proxy::OtherStats{entry->Type};
      }
    }
    return out;
  }
  // A channel of this connection as the stream layer uses it.
  std::shared_ptr<proxy::DataChannel> wrap(std::shared_ptr<webrtc::DataChannel> dc) const {
    return wrapWaiting(std::move(dc), waiting_);
  }

 private:
  const std::shared_ptr<webrtc::PeerConnection> pc_;
  const std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
  mutable std::mutex mu_;  // guards the two below; a leaf
  mutable std::shared_ptr<webrtc::SCTPTransport> sctp_of_;
  mutable std::shared_ptr<proxy::SCTPTransport> sctp_;
};

// --- The connection as the registry and the attempt use it ---------------------------------------

class Watcher final : public peer::RouteWatcher {
 public:
  explicit Watcher(std::shared_ptr<registry::RouteWatcher> w) : w_(std::move(w)) {}
  void RouteLost() override { w_->RouteLost(); }

 private:
  const std::shared_ptr<registry::RouteWatcher> w_;
};

using PrimaryChan = peer::Conn::PrimaryChan;

class Link final : public registry::PeerConn, public std::enable_shared_from_this<Link> {
 public:
  explicit Link(std::shared_ptr<peer::Conn> conn)
      : conn_(std::move(conn)), pc_(std::make_shared<Peer>(conn_->PeerConnection())) {}
  ~Link() override {
    gone_->Raise();
    (void)conn_->Close();
  }

  // The answering side's primary channel, taken when the peer's channel opens: no task waits for
  // it (on the dialling side it never comes).
  void awaitAnswer() {
    std::weak_ptr<Link> weak = weak_from_this();
    conn_->OnAnswer(
        [weak, ch = conn_->Answer(), opened = opened_] { keep(weak, ch->TryRecv(), *opened); });
  }

  base::Result<std::shared_ptr<const base::Signal>> Offer(const std::string& label) override {
    base::Result<PrimaryChan> ch = conn_->Offer(label);
    if (!ch) return base::Fail(ch.error());
    auto opened = std::make_shared<base::Signal>();
    await(*ch, opened);
    return std::shared_ptr<const base::Signal>(opened);
  }
  base::Error Handle(const protocol::Envelope& e) override { return conn_->Handle(e); }
  base::Error VerifyPeer() override { return conn_->VerifyPeer(); }
  void OnForwardChannel(std::function<void(std::shared_ptr<proxy::DataChannel>)> h) override {
    conn_->OnForwardChannel([h = std::move(h), pc = pc_](std::shared_ptr<webrtc::DataChannel> ch) {
      h(pc->wrap(std::move(ch)));
    });
  }
  void WatchRoute(std::shared_ptr<registry::RouteWatcher> w) override {
    conn_->WatchRoute(w ? std::make_shared<Watcher>(std::move(w)) : nullptr);
  }
  void ArmRestart() override { conn_->ArmRestart(); }
  void RepairPathNow(const std::string& reason) override { conn_->RepairPathNow(reason); }
  std::pair<registry::Outcome, base::Error> BuildRoute(
      const base::Context& ctx, std::function<base::Error(const base::Context&)> step) override {
    return conn_->BuildRoute(ctx, std::move(step));
  }
  std::pair<registry::Outcome, base::Error> RepairRouteForRequest(
      const base::Context& ctx) override {
    return conn_->RepairRouteForRequest(ctx);
  }
  void Close() override {
    gone_->Raise();
    (void)conn_->Close();
  }
  bool DropDiverted() override { return conn_->DropDiverted(); }
  std::vector<base::net::IP> Reflexives() const override { return conn_->Reflexives(); }
  bool OnRelay() const override { return conn_->OnRelay(); }
  std::pair<std::string, std::string> States() const override {
    const peer::Conn::StatePair s = conn_->States();
    return {std::string(webrtc::String(s.ice)), std::string(webrtc::String(s.pc))};
  }
  bool Repairing() const override { return conn_->Repairing(); }
  std::shared_ptr<proxy::DataChannel> Primary() const override {
    std::lock_guard lk(mu_);
    return primary_;
  }
  std::shared_ptr<proxy::PeerConnection> WebRTC() const override { return pc_; }
  std::shared_ptr<const base::Signal> ClosedSignal() const override {
    return conn_->ClosedSignal();
  }
  void OnClosed(const base::Context& ctx, std::function<void()> fn) override {
    conn_->OnClosed([ctx, fn = std::move(fn)] {
      if (!ctx.Err()) fn();
    });
  }
  std::shared_ptr<const base::Signal> TornDown() const override {
    return conn_->TornDownSignal();
  }
  std::shared_ptr<const base::Signal> PrimaryOpened() const override { return opened_; }
  bool EverConnected() const override { return conn_->EverConnected(); }
  bool RouteLostSeen() const override { return conn_->RouteLostSeen(); }
  int ICEState() const override { return static_cast<int>(conn_->States().ice); }
  bool DroppedDiverted() const override { return conn_->DroppedForWayOut(); }

  const std::shared_ptr<peer::Conn>& conn() const { return conn_; }

 private:
  // Waits, on a task of its own, for the channel `ch` delivers once it opens, then keeps it as
  // the primary and raises `opened`. The task ends when this link is closed or dropped.
  void await(PrimaryChan ch, std::shared_ptr<base::Signal> opened) {
    std::weak_ptr<Link> weak = weak_from_this();
    base::Go("peer primary channel",
             [weak, ch = std::move(ch), gone = gone_, opened = std::move(opened)] {
               std::optional<std::shared_ptr<webrtc::DataChannel>> got;
               if (base::Select({base::OnRecv(ch, got), base::OnSignal(*gone)}) != 0) return;
               keep(weak, std::move(got), *opened);
             });
  }
  // Keeps an opened channel as the primary, then raises `opened`.
  static void keep(const std::weak_ptr<Link>& weak,
                   std::optional<std::shared_ptr<webrtc::DataChannel>> got, base::Signal& opened) {
    if (!got || !*got) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      self->primary_ = self->pc_->wrap(std::move(*got));
    }
    opened.Raise();
  }

  const std::shared_ptr<peer::Conn> conn_;
  const std::shared_ptr<Peer> pc_;
  const std::shared_ptr<base::Signal> opened_ = std::make_shared<base::Signal>();
  const std::shared_ptr<base::Signal> gone_ = std::make_shared<base::Signal>();
  mutable std::mutex mu_;  // guards primary_; a leaf
  std::shared_ptr<proxy::DataChannel> primary_;
};

}  // namespace

std::shared_ptr<peer::Conn> Unwrap(const std::shared_ptr<registry::PeerConn>& link) {
  const auto* l = dynamic_cast<const Link*>(link.get());
  return l ? l->conn() : nullptr;
}

std::shared_ptr<registry::PeerConn> Wrap(std::shared_ptr<peer::Conn> conn) {
  if (!conn) return nullptr;
  auto link = std::make_shared<Link>(std::move(conn));
  link->awaitAnswer();
  return link;
}

std::shared_ptr<proxy::PeerConnection> WrapPeerConnection(
    std::shared_ptr<webrtc::PeerConnection> pc) {
  return pc ? std::make_shared<Peer>(std::move(pc)) : nullptr;
}

std::shared_ptr<proxy::DataChannel> WrapDataChannel(std::shared_ptr<webrtc::DataChannel> dc) {
  return wrapWaiting(std::move(dc), nullptr);
}

std::shared_ptr<proxy::SCTPTransport> WrapSCTP(std::shared_ptr<webrtc::SCTPTransport> t) {
  return t ? std::make_shared<SCTP>(std::move(t)) : nullptr;
}

peer::Config ConfigFor(const connect::PeerConfig& pc) {
  peer::Config c;
  if (pc.Identity) c.Identity = *pc.Identity;
  c.STUNURL = pc.STUNURL;
  c.RelayServer = pc.RelayServer;
  if (pc.FreshRelay) {
    c.FreshRelay = [fresh = pc.FreshRelay](const base::Context&) { return fresh(); };
  }
  c.ForceRelay = pc.ForceRelay;
  c.ExpectedFingerprint = pc.ExpectedFingerprint;
  c.ExcludeInterfaces = pc.ExcludeInterfaces;
  c.OwnInterface = pc.OwnInterface;
  c.InterfacesInUse = pc.InterfacesInUse;
  c.Renominate = pc.Renominate;
  c.RelayWait = pc.RelayWait;
  c.MaxBindingRequests = pc.MaxBindingRequests;
  c.SelfID = pc.SelfID;
  c.PeerID = pc.PeerID;
  c.DropPrivateRemoteCandidates = pc.DropPrivateRemoteCandidates;
  c.OnRemoteReflexive = pc.OnRemoteReflexive;
  c.OnRemoteDiscovered = pc.OnRemoteDiscovered;
  c.OnPathSettled = pc.OnPathSettled;
  c.OnRouteDead = pc.OnRouteDead;
  c.OnRouteAlive = pc.OnRouteAlive;
  c.OnRouteWalked = pc.OnRouteWalked;
  c.Send = pc.Send;
  c.Ask = pc.Ask;
  c.ClaimRepair = pc.ClaimRepair;
  c.Events = pc.Events;
  c.Diag = pc.Diag;
  c.PeerName = pc.PeerName;
  return c;
}

base::Result<std::shared_ptr<registry::PeerConn>> NewPeer(const connect::PeerConfig& pc) {
  base::Result<std::shared_ptr<peer::Conn>> conn = peer::Conn::New(ConfigFor(pc));
  if (!conn) return base::Fail(conn.error());
  return Wrap(std::move(*conn));
}

}  // namespace vantrel::peerlink
