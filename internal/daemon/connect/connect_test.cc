#include "internal/daemon/connect/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/proxy/proxytest/events.h"
#include "internal/daemon/proxy/proxytest/twin.h"
#include "internal/daemon/registry/registry.h"
#include "internal/daemon/registry/registrytest/fake_peer.h"
#include "internal/verify/verify.h"

namespace vantrel::connect {
namespace {

using base::testwait::Eventually;
using registry::Outcome;

std::string FingerprintOf(char c) {
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i) out += ':';
    out += c;
    out += c;
  }
  return out;
}

class Hub;

class FakeSub final : public Subscription {
 public:
  std::shared_ptr<base::Chan<protocol::Envelope>> C() const override { return ch_; }
  void Settle() override { settled_ = true; }
  bool Settled() const override { return settled_; }
  bool Superseded() const override { return superseded_; }
  void Release() override;
  // A newer call from the same peer replaces this conversation.
  void Supersede() {
    superseded_ = true;
    ch_->Close();
  }

  std::function<void()> on_release;
  const std::shared_ptr<base::Chan<protocol::Envelope>> ch_ =
      base::MakeChan<protocol::Envelope>(32);
  std::atomic<bool> settled_{false};
  std::atomic<bool> superseded_{false};
};

// One device's signaling session on a hub that relays envelopes between devices as the control
// server does: to the recipient's conversation with the sender when there is one, else, for an
// offer, as a new call.
class FakeSession final : public Session {
 public:
  FakeSession(std::string self, Hub* hub) : self_(std::move(self)), hub_(hub) {}
  base::Error WaitConnected(const base::Context&) override { return {}; }
  void Hurry() override {}
  base::Result<std::shared_ptr<Subscription>> Subscribe(const std::string& peer) override {
    std::lock_guard lk(mu_);
    if (subs_.contains(peer)) {
      return base::Fail(base::Errorf("a conversation with this peer is already in progress: %s",
                                     peer));
    }
    auto s = newSubLocked(peer);
    return std::shared_ptr<Subscription>(s);
  }
  base::Error Send(const base::Context&, const protocol::Envelope& e) override;
  protocol::Verdict AskAbout(const base::Context&, const std::string&) override {
    return protocol::VerdictNoAnswer;
  }
  protocol::Floor ClaimRepair(const base::Context&, const std::string&) override {
    return protocol::FloorUnknown;
  }
  bool Unreachable(const base::Error&) const override { return false; }

  void Deliver(const protocol::Envelope& e) {
    std::lock_guard lk(mu_);
    if (auto it = subs_.find(e.from); it != subs_.end()) {
      it->second->ch_->TrySend(e);
      return;
    }
    if (e.kind != "offer") return;
    calls->TrySend(Call{e, newSubLocked(e.from), false});
  }
  std::shared_ptr<FakeSub> SubFor(const std::string& peer) {
    std::lock_guard lk(mu_);
    auto it = subs_.find(peer);
    return it == subs_.end() ? nullptr : it->second;
  }
  size_t Subs() {
    std::lock_guard lk(mu_);
    return subs_.size();
  }

  const std::shared_ptr<base::Chan<Call>> calls = base::MakeChan<Call>(8);
  const std::string self_;

 private:
  std::shared_ptr<FakeSub> newSubLocked(const std::string& peer) {
    auto s = std::make_shared<FakeSub>();
    std::weak_ptr<FakeSub> weak = s;
    s->on_release = [this, peer, weak] {
      std::lock_guard lk(mu_);
      auto it = subs_.find(peer);
      if (it != subs_.end() && it->second == weak.lock()) subs_.erase(it);
    };
    subs_[peer] = s;
    return s;
  }

  Hub* const hub_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeSub>> subs_;
};

void FakeSub::Release() {
  if (on_release) on_release();
  ch_->Close();
}

// A peer connection that finds its other side through the hub: the dialling side makes a twin
// when it offers and names it in the offer; the answering side takes the twin's far side when it
// handles that offer.
class CrossPeer final : public registry::PeerConn,
                        public std::enable_shared_from_this<CrossPeer> {
 public:
  CrossPeer(PeerConfig cfg, Hub* hub, base::Clock& clock)
      : cfg_(std::move(cfg)), hub_(hub), clock_(clock) {}

  base::Result<std::shared_ptr<const base::Signal>> Offer(const std::string& label) override;
  base::Error Handle(const protocol::Envelope& e) override;
  base::Error VerifyPeer() override;
  void OnForwardChannel(std::function<void(std::shared_ptr<proxy::DataChannel>)> h) override {
    inner()->OnForwardChannel(std::move(h));
  }
  void WatchRoute(std::shared_ptr<registry::RouteWatcher> w) override {
    inner()->WatchRoute(std::move(w));
  }
  void ArmRestart() override {}
  void RepairPathNow(const std::string&) override {}
  std::pair<Outcome, base::Error> BuildRoute(
      const base::Context& ctx, std::function<base::Error(const base::Context&)> step) override {
    base::Error err = step(ctx);
    if (!err) return {Outcome::RouteRestored, {}};
    if (base::Is(err, verify::ErrMismatch)) return {Outcome::FingerprintMismatch, err};
    if (base::Is(err, registry::ErrPeerFull)) return {Outcome::TooManyConnections, err};
    return {Outcome::RouteUnrecoverable, err};
  }
  std::pair<Outcome, base::Error> RepairRouteForRequest(const base::Context&) override {
    return {Outcome::RouteHeld, {}};
  }
  void Close() override {
    if (auto i = inner()) i->Close();
    closed_->Raise();
    torn_->Raise();
  }
  bool DropDiverted() override { return false; }
  std::vector<base::net::IP> Reflexives() const override { return {}; }
  bool OnRelay() const override { return false; }
  std::pair<std::string, std::string> States() const override { return {"checking", "new"}; }
  bool Repairing() const override { return false; }
  std::shared_ptr<proxy::DataChannel> Primary() const override {
    auto i = inner();
    return i ? i->Primary() : nullptr;
  }
  std::shared_ptr<proxy::PeerConnection> WebRTC() const override {
    auto i = inner();
    return i ? i->WebRTC() : nullptr;
  }
  std::shared_ptr<const base::Signal> ClosedSignal() const override { return closed_; }
  std::shared_ptr<const base::Signal> TornDown() const override { return torn_; }
  std::shared_ptr<const base::Signal> PrimaryOpened() const override { return opened_; }
  bool EverConnected() const override { return false; }
  bool RouteLostSeen() const override { return false; }
  int ICEState() const override { return 0; }
  bool DroppedDiverted() const override { return false; }

  std::shared_ptr<registrytest::FakePeer> inner() const {
    std::lock_guard lk(mu_);
    return inner_;
  }

 private:
  void setInner(std::shared_ptr<registrytest::FakePeer> p) {
    std::lock_guard lk(mu_);
    inner_ = p;
  }
  // The inner side's opening is this connection's, once the offer was answered: no channel
  // opens before.
  void bridgeOpened(std::shared_ptr<registrytest::FakePeer> p) {
    base::Go("cross peer opened", [opened = opened_, closed = closed_, p] {
      if (base::Select({base::OnSignal(*p->PrimaryOpened()), base::OnSignal(*closed)}) == 0) {
        opened->Raise();
      }
    });
  }

  const PeerConfig cfg_;
  Hub* const hub_;
  base::Clock& clock_;
  const std::shared_ptr<base::Signal> closed_ = std::make_shared<base::Signal>();
  const std::shared_ptr<base::Signal> torn_ = std::make_shared<base::Signal>();
  const std::shared_ptr<base::Signal> opened_ = std::make_shared<base::Signal>();
  mutable std::mutex mu_;
  std::shared_ptr<registrytest::FakePeer> inner_;
};

class Hub {
 public:
  explicit Hub(base::Clock& clock) : clock_(clock) {}
  // Offers nobody answered: their connections end with the test.
  ~Hub() {
    for (auto& [id, far] : parked_) far->Close();
  }

  std::shared_ptr<FakeSession> Add(const std::string& id, char fp) {
    auto s = std::make_shared<FakeSession>(id, this);
    std::lock_guard lk(mu_);
    sessions_[id] = s;
    devices_.push_back(client::Device{.device_id = id, .device_type = "LINUX", .name = id,
                                      .fingerprint = FingerprintOf(fp), .online = true});
    presented_[id] = FingerprintOf(fp);
    return s;
  }
  void Route(const protocol::Envelope& e) {
    std::shared_ptr<FakeSession> to;
    {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(e.to); it != sessions_.end()) to = it->second;
    }
    if (to) to->Deliver(e);
  }
  std::vector<client::Device> Devices() {
    std::lock_guard lk(mu_);
    return devices_;
  }
  // What a device's certificate says, whatever the directory holds.
  void Present(const std::string& id, char fp) {
    std::lock_guard lk(mu_);
    presented_[id] = FingerprintOf(fp);
  }
  std::string Presented(const std::string& id) {
    std::lock_guard lk(mu_);
    return presented_[id];
  }
  uint64_t Park(std::shared_ptr<proxytest::TwinConn> far) {
    std::lock_guard lk(mu_);
    parked_[++next_] = std::move(far);
    return next_;
  }
  std::shared_ptr<proxytest::TwinConn> Take(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = parked_.find(id);
    if (it == parked_.end()) return nullptr;
    auto far = it->second;
    parked_.erase(it);
    return far;
  }
  // Channels never open on the connections made from now on.
  std::atomic<bool> never_open{false};
  // Held before each connection is built, so that a test can line both dials up.
  std::function<void()> before_build;
  base::Clock& clock_;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeSession>> sessions_;
  std::vector<client::Device> devices_;
  std::map<std::string, std::string> presented_;
  std::map<uint64_t, std::shared_ptr<proxytest::TwinConn>> parked_;
  uint64_t next_ = 0;
};

base::Error FakeSession::Send(const base::Context&, const protocol::Envelope& e) {
  protocol::Envelope out = e;
  out.from = self_;
  hub_->Route(out);
  return {};
}

base::Result<std::shared_ptr<const base::Signal>> CrossPeer::Offer(const std::string& label) {
  auto [a, b] = proxytest::Twin(clock_);
  if (hub_->never_open) a->SetOpenDelay(proxytest::TwinConn::kNever);
  auto p = registrytest::FakePeer::New(a, clock_);
  if (base::Error err = p->OpenPrimary(label, 1)) return base::Fail(err);
  setInner(p);
  protocol::Envelope e;
  e.kind = "offer";
  e.payload = std::to_string(hub_->Park(b));
  if (base::Error err = cfg_.Send(e)) return base::Fail(err);
  return std::shared_ptr<const base::Signal>(opened_);
}

base::Error CrossPeer::Handle(const protocol::Envelope& e) {
  if (e.kind == "answer") {
    if (auto i = inner()) bridgeOpened(i);
    return {};
  }
  if (e.kind == "candidate") return {};
  if (e.kind != "offer") return base::Errorf("unexpected signaling kind %q", e.kind);
  auto far = hub_->Take(std::stoull(e.payload));
  if (!far) return base::NewError("set remote offer: no such offer");
  auto p = registrytest::FakePeer::New(far, clock_);
  setInner(p);
  bridgeOpened(p);
  protocol::Envelope answer;
  answer.kind = "answer";
  return cfg_.Send(answer);
}

base::Error CrossPeer::VerifyPeer() {
  return verify::FingerprintMatches(cfg_.ExpectedFingerprint, hub_->Presented(cfg_.PeerID));
}

class HubAPI final : public API {
 public:
  explicit HubAPI(Hub* hub) : hub_(hub) {}
  base::Result<std::vector<client::Device>> ListDevices(const base::Context&) override {
    return hub_->Devices();
  }
  base::Result<client::Client::TURN> TURNCredential(const base::Context&,
                                                    const std::string&) override {
    return client::Client::TURN{};
  }

 private:
  Hub* const hub_;
};

// One device: its session, its attempt options and, when asked, its registry with an answering
// loop standing in for the daemon core's.
struct Device {
  std::string id;
  std::shared_ptr<FakeSession> session;
  Options opts;
  proxytest::Events events;
  std::shared_ptr<registry::Registry> reg;
  base::TaskHandle answering;
  std::atomic<bool> stop{false};

  Device(Hub& hub, std::string self, char fp, const std::string& peer) : id(std::move(self)) {
    session = hub.Add(id, fp);
    opts.API = std::make_shared<HubAPI>(&hub);
    opts.Session = session;
    opts.SelfDeviceID = [id = id] { return id; };
    opts.PeerDeviceID = peer;
    opts.Events = events.Sink();
    opts.Clock = &hub.clock_;
    Hub* h = &hub;
    opts.NewPeer = [h](const PeerConfig& cfg) -> base::Result<std::shared_ptr<registry::PeerConn>> {
      if (cfg.ExpectedFingerprint.empty()) {
        return base::Fail(
            base::NewError("no expected fingerprint for the peer; refusing to connect unverified"));
      }
      if (h->before_build) h->before_build();
      return std::shared_ptr<registry::PeerConn>(std::make_shared<CrossPeer>(cfg, h, h->clock_));
    };
  }
  ~Device() {
    stop = true;
    session->calls->Close();
    if (reg) {
      answering.Join();
      reg->CloseAll();
    }
  }

  registry::Dialer Dialer() {
    return [this](const base::Context& ctx, const std::string&) -> base::Result<registry::Dialed> {
      auto a = Dial(ctx, opts);
      if (!a) {
        if (auto* f = base::As<Failure>(a.error());
            f && f->Outcome == Outcome::Abandoned && !ctx.Err()) {
          return base::Fail(base::Errorf("%w: %w", registry::ErrYielded, a.error()));
        }
        return base::Fail(a.error());
      }
      auto att = std::make_shared<Attempt>(*a);
      return registry::Dialed{att->Conn, att->Answering, [att] { att->Release(); }};
    };
  }

  void Serve(base::Clock& clock) {
    reg = registry::Registry::New(opts.SelfDeviceID, clock);
    reg->DialTarget = [](const base::Context&, std::string_view)
        -> base::Result<std::shared_ptr<base::net::Conn>> {
      return base::Fail(base::NewError("refused"));
    };
    answering = base::Go("answering " + id, [this] {
      while (auto call = session->calls->Recv()) {
        auto c = reg->Reserve(call->First.from);
        if (!c) {
          call->Sub->Release();
          continue;
        }
        auto a = Answer(base::Background(), opts, *call);
        if (!a) {
          reg->Abandon(*c, a.error());
          continue;
        }
        auto att = std::make_shared<Attempt>(*a);
        if (reg->Attach(base::Background(), *c, att->Conn, true, [att] { att->Release(); },
                        events.Sink())) {
          att->Conn->Close();
          att->Release();
        }
      }
    });
  }

  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& e : events.All()) out.push_back(e.kind);
    return out;
  }
};

TEST(Connect, PickTheTarget) {
  const std::vector<client::Device> devs = {{.device_id = "me"}, {.device_id = "p1"},
                                            {.device_id = "p2"}};
  struct Case {
    std::vector<client::Device> devices;
    std::string wanted;
    std::string want;  // id, or the error's text
  };
  const Case cases[] = {
      {devs, "p2", "p2"},
      {devs, "", "2 peers available; name one with --peer"},
      {devs, "p9", "device p9 is not in the directory for this account"},
      {{{.device_id = "me"}}, "", "no other device is registered to this account"},
      {{{.device_id = "me"}, {.device_id = "p1"}}, "", "p1"},
  };
  for (const Case& tc : cases) {
    auto r = pick(tc.devices, "me", tc.wanted);
    EXPECT_EQ(r ? r->device_id : r.error().Message(), tc.want);
  }

  base::VirtualClock clock;
  Hub hub(clock);
  Device alone(hub, "me", 'A', "");
  auto d = Dial(base::Background(), alone.opts);
  ASSERT_FALSE(d);
  auto* f = base::As<Failure>(d.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Outcome, Outcome::RouteUnrecoverable);
  EXPECT_EQ(d.error().Message(), "no other device is registered to this account");
}

// A directory that fails the way a test asks: at once, or by waiting for the end of its context.
class FailingAPI final : public API {
 public:
  explicit FailingAPI(bool wait) : wait_(wait) {}
  base::Result<std::vector<client::Device>> ListDevices(const base::Context& ctx) override {
    if (!wait_) return base::Fail(base::NewError("boom"));
    ctx.Done().Wait();
    return base::Fail(ctx.Err());
  }
  base::Result<client::Client::TURN> TURNCredential(const base::Context&,
                                                    const std::string&) override {
    return client::Client::TURN{};
  }

 private:
  const bool wait_;
};

TEST(Connect, DirectoryFailureOutcomes) {
  struct Case {
    const char* name;
    bool wait;
    bool cancel;  // the caller gives up
    Outcome want;
    std::string text;
  };
  const Case cases[] = {
      {"error", false, false, Outcome::SignalingDown, "directory lookup: boom"},
      {"own limit", true, false, Outcome::SignalingDown,
       "directory lookup: the directory did not answer within 45s: context deadline exceeded"},
      {"caller cancelled", true, true, Outcome::Abandoned, "directory lookup: context canceled"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::VirtualClock clock;
    Hub hub(clock);
    Device a(hub, "aaa", 'A', "bbb");
    a.opts.API = std::make_shared<FailingAPI>(tc.wait);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto r = std::async(std::launch::async, [&, ctx = ctx] { return Dial(ctx, a.opts); });
    if (tc.wait) {
      ASSERT_TRUE(clock.WaitForTimers(1, 20s));
      if (tc.cancel) {
        cancel();
      } else {
        clock.Advance(45s);
      }
    }
    auto d = r.get();
    cancel();
    ASSERT_FALSE(d);
    auto* f = base::As<Failure>(d.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Outcome, tc.want);
    EXPECT_EQ(d.error().Message(), tc.text);
    EXPECT_EQ(a.Kinds(), std::vector<std::string>{"directory.lookup"});
  }
}

TEST(Connect, DialAndAnswer) {
  base::VirtualClock clock;
  Hub hub(clock);
  Device a(hub, "aaa", 'A', "bbb");
  Device b(hub, "bbb", 'B', "aaa");
  auto r = std::async(std::launch::async, [&] { return Dial(base::Background(), a.opts); });
  auto call = b.session->calls->Recv();
  ASSERT_TRUE(call);
  auto ans = Answer(base::Background(), b.opts, *call);
  ASSERT_TRUE(ans) << ans.error().Message();
  auto dial = r.get();
  ASSERT_TRUE(dial) << dial.error().Message();
  EXPECT_FALSE(dial->Answering);
  EXPECT_TRUE(ans->Answering);
  EXPECT_TRUE(dial->Sub->Settled());
  EXPECT_EQ(a.Kinds(), (std::vector<std::string>{"directory.lookup", "attempt.started",
                                                 "peer.resolved", "offer.sent", "channel.open",
                                                 "fingerprint.matched"}));
  EXPECT_EQ(b.Kinds(),
            (std::vector<std::string>{"attempt.started", "channel.open", "fingerprint.matched"}));
  EXPECT_EQ(a.events.Of("peer.resolved")[0].detail,
            "LINUX; fingerprint " + FingerprintOf('B'));

  // An envelope the connection rejects after settling is only reported; the tunnel stays.
  ASSERT_FALSE(b.session->Send(base::Background(), protocol::Envelope{.kind = "bogus", .to = "aaa"}));
  ASSERT_TRUE(Eventually([&] { return a.events.Count("signaling.envelope_refused") == 1; }));
  auto refused = a.events.Of("signaling.envelope_refused")[0];
  EXPECT_EQ(refused.peer_id, "bbb");
  EXPECT_EQ(refused.detail, "bogus");
  EXPECT_EQ(refused.err.Message(), "unexpected signaling kind \"bogus\"");
  EXPECT_FALSE(dial->Conn->ClosedSignal()->Raised());

  // A newer call from the same peer supersedes the conversation: the pump closes the connection.
  b.session->SubFor("aaa")->Supersede();
  ASSERT_TRUE(Eventually([&] { return ans->Conn->ClosedSignal()->Raised(); }));
  dial->Conn->Close();
  dial->Release();
  ans->Release();
}

// Both devices dial at once, each having subscribed before either offer arrives: the higher id
// answers the lower id's offer instead, and the lower id ignores the higher id's offer.
TEST(Connect, GlareBetweenTwoAttempts) {
  base::VirtualClock clock;
  Hub hub(clock);
  Device a(hub, "aaa", 'A', "bbb");
  Device b(hub, "bbb", 'B', "aaa");
  std::atomic<int> building{0};
  hub.before_build = [&] {
    ++building;
    ASSERT_TRUE(Eventually([&] { return building >= 2; }));
  };
  auto ra = std::async(std::launch::async, [&] { return Dial(base::Background(), a.opts); });
  auto rb = std::async(std::launch::async, [&] {
    auto r = Dial(base::Background(), b.opts);
    return r;
  });
  auto da = ra.get();
  auto db = rb.get();
  ASSERT_TRUE(da) << da.error().Message();
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_FALSE(da->Answering);
  EXPECT_TRUE(db->Answering);
  EXPECT_EQ(b.events.Count("glare.answer_instead"), 1u);
  EXPECT_EQ(a.events.Count("glare.answer_instead"), 0u);
  // The higher id built two connections and closed its own.
  EXPECT_EQ(b.Kinds(), (std::vector<std::string>{"directory.lookup", "attempt.started",
                                                 "peer.resolved", "offer.sent",
                                                 "glare.answer_instead", "attempt.started",
                                                 "channel.open", "fingerprint.matched"}));
  da->Conn->Close();
  db->Conn->Close();
  da->Release();
  db->Release();
}

TEST(Connect, RefusalsAndMismatch) {
  // "call_refused" "full": ErrPeerFull and its outcome; another reason its own sentence.
  for (const std::string reason : {"full", "busy"}) {
    base::VirtualClock clock;
    Hub hub(clock);
    Device a(hub, "aaa", 'A', "bbb");
    Device b(hub, "bbb", 'B', "aaa");
    auto r = std::async(std::launch::async, [&] { return Dial(base::Background(), a.opts); });
    auto call = b.session->calls->Recv();
    ASSERT_TRUE(call);
    protocol::Envelope refuse{.kind = "call_refused", .to = "aaa", .reason = reason};
    ASSERT_FALSE(b.session->Send(base::Background(), refuse));
    auto d = r.get();
    ASSERT_FALSE(d);
    auto* f = base::As<Failure>(d.error());
    ASSERT_NE(f, nullptr);
    if (reason == "full") {
      EXPECT_TRUE(base::Is(d.error(), registry::ErrPeerFull));
      EXPECT_EQ(f->Outcome, Outcome::TooManyConnections);
    } else {
      EXPECT_EQ(d.error().Message(), "the peer refused the call (busy)");
    }
    // Nothing is left behind: the conversation ended.
    EXPECT_EQ(a.session->Subs(), 0u);
    call->Sub->Release();
  }
  // The peer presents another certificate than the directory names.
  base::VirtualClock clock;
  Hub hub(clock);
  Device a(hub, "aaa", 'A', "bbb");
  Device b(hub, "bbb", 'B', "aaa");
  hub.Present("bbb", 'C');
  auto r = std::async(std::launch::async, [&] { return Dial(base::Background(), a.opts); });
  auto call = b.session->calls->Recv();
  ASSERT_TRUE(call);
  auto ans = std::async(std::launch::async, [&] { return Answer(base::Background(), b.opts, *call); });
  auto d = r.get();
  ASSERT_FALSE(d);
  auto* f = base::As<Failure>(d.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Outcome, Outcome::FingerprintMismatch);
  EXPECT_TRUE(base::Is(d.error(), verify::ErrMismatch));
  EXPECT_TRUE(d.error().Message().starts_with("refusing the tunnel: fingerprint mismatch"));
  EXPECT_EQ(a.events.Count("fingerprint.matched"), 0u);
  auto an = ans.get();
  if (an) {
    an->Conn->Close();
    an->Release();
  }
}

TEST(Connect, OverrideIsReportedEachTime) {
  base::VirtualClock clock;
  Hub hub(clock);
  Device a(hub, "aaa", 'A', "bbb");
  Device b(hub, "bbb", 'B', "aaa");
  hub.Present("bbb", 'C');
  a.opts.FingerprintOverride = FingerprintOf('C');
  auto r = std::async(std::launch::async, [&] { return Dial(base::Background(), a.opts); });
  auto call = b.session->calls->Recv();
  ASSERT_TRUE(call);
  auto ans = Answer(base::Background(), b.opts, *call);
  auto d = r.get();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(a.events.Count("fingerprint.override"), 1u);
  EXPECT_EQ(a.events.Of("peer.resolved")[0].detail, "LINUX; fingerprint " + FingerprintOf('C'));
  d->Conn->Close();
  d->Release();
  if (ans) ans->Release();
}

TEST(Connect, HolePunchingSentenceOnTimeout) {
  base::VirtualClock clock;
  Hub hub(clock);
  hub.never_open = true;
  Device a(hub, "aaa", 'A', "bbb");
  Device b(hub, "bbb", 'B', "aaa");
  const size_t before = clock.PendingTimers();
  auto r = std::async(std::launch::async, [&] { return Dial(base::Background(), a.opts); });
  ASSERT_TRUE(Eventually([&] { return a.events.Count("offer.sent") == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(before + 1, 20s));  // the channel wait
  clock.Advance(45s - 1ms);
  EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1ms);
  auto d = r.get();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(),
            "gave up after 45s: hole punching did not complete and no relay is configured "
            "(symmetric NAT or CGNAT)");
  auto call = b.session->calls->TryRecv();
  if (call) call->Sub->Release();
}

// Two registries, each dialling the other through its attempt at the same moment, end with one
// tunnel each way, carrying a stream.
TEST(Connect, TwoRegistriesGlare) {
  base::VirtualClock clock;
  Hub hub(clock);
  Device a(hub, "aaa", 'A', "bbb");
  Device b(hub, "bbb", 'B', "aaa");
  a.Serve(clock);
  b.Serve(clock);
  // Either dial may find its conversation held by the other's call for a moment (the daemon
  // core's dialer then yields) and end yielded to nothing when that call is refused or its entry
  // not reserved yet; the connector dials again, as here.
  auto dial = [](Device& d, const std::string& peer) {
    for (int tries = 1;; ++tries) {
      auto r = d.reg->Dial(base::Background(), peer, d.Dialer(), {});
      if (r || !base::Is(r.error(), registry::ErrYieldedToNothing) || tries == 5) return r;
      // Dial again once the call has its entry or its conversation is gone.
      EXPECT_TRUE(Eventually(
          [&] { return d.reg->Get(peer).second || d.session->SubFor(peer) == nullptr; }));
    }
  };
  auto ra = std::async(std::launch::async, [&] { return dial(a, "bbb"); });
  auto rb = std::async(std::launch::async, [&] { return dial(b, "aaa"); });
  auto ea = ra.get();
  auto eb = rb.get();
  ASSERT_TRUE(ea) << ea.error().Message();
  ASSERT_TRUE(eb) << eb.error().Message();
  ASSERT_TRUE(Eventually([&] { return b.reg->OpenPeers() == std::vector<std::string>{"aaa"}; }));
  ASSERT_TRUE(Eventually([&] { return a.reg->OpenPeers() == std::vector<std::string>{"bbb"}; }));
  // The two entries are the two ends of one connection: a stream opened on one reaches the other,
  // whose serving side answers it (here with a refusal of the dial).
  auto tunnel = a.reg->Get("bbb").first->Tunnel();
  ASSERT_NE(tunnel, nullptr);
  auto s = tunnel->Open(base::Background(), proxy::Target{"127.0.0.1", 9});
  ASSERT_TRUE(s) << s.error().Message();
  uint8_t status = 0;
  auto n = (*s)->Read(std::span<uint8_t>(&status, 1));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_NE(status, 0);
  (void)(*s)->Close();
}

}  // namespace
}  // namespace vantrel::connect
