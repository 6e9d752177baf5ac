#include "internal/daemon/autoconn/autoconn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/connect/connect.h"
#include "internal/daemon/proxy/proxytest/echo.h"
#include "internal/daemon/proxy/proxytest/events.h"
#include "internal/daemon/proxy/proxytest/twin.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/registry/registrytest/fake_peer.h"
#include "internal/daemon/signaling/signaling.h"
#include "internal/verify/verify.h"

namespace vantrel::autoconn {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;
using registrytest::FakePeer;

constexpr const char* kSelf = "self";

// A fake peer connection whose route readings a test sets: it carries everything else to the
// fake over the twin.
class KnobPeer final : public registry::PeerConn {
 public:
  explicit KnobPeer(std::shared_ptr<FakePeer> f) : f_(std::move(f)) {}
  std::atomic<int> ice{0};
  std::atomic<bool> ever{false};
  std::atomic<bool> repairing{false};
  std::atomic<bool> route_lost{false};

  base::Result<std::shared_ptr<const base::Signal>> Offer(const std::string& l) override {
    return f_->Offer(l);
  }
  base::Error Handle(const protocol::Envelope& e) override { return f_->Handle(e); }
  base::Error VerifyPeer() override { return f_->VerifyPeer(); }
  void OnForwardChannel(std::function<void(std::shared_ptr<proxy::DataChannel>)> h) override {
    f_->OnForwardChannel(std::move(h));
  }
  void WatchRoute(std::shared_ptr<registry::RouteWatcher> w) override { f_->WatchRoute(w); }
  void ArmRestart() override { f_->ArmRestart(); }
  void RepairPathNow(const std::string& r) override { f_->RepairPathNow(r); }
  std::pair<registry::Outcome, base::Error> BuildRoute(
      const base::Context& ctx, std::function<base::Error(const base::Context&)> s) override {
    return f_->BuildRoute(ctx, std::move(s));
  }
  std::pair<registry::Outcome, base::Error> RepairRouteForRequest(
      const base::Context& ctx) override {
    return f_->RepairRouteForRequest(ctx);
  }
  void Close() override { f_->Close(); }
  bool DropDiverted() override { return f_->DropDiverted(); }
  std::vector<base::net::IP> Reflexives() const override { return f_->Reflexives(); }
  bool OnRelay() const override { return f_->OnRelay(); }
  std::pair<std::string, std::string> States() const override { return f_->States(); }
  bool Repairing() const override { return repairing; }
  std::shared_ptr<proxy::DataChannel> Primary() const override { return f_->Primary(); }
  std::shared_ptr<proxy::PeerConnection> WebRTC() const override { return f_->WebRTC(); }
  std::shared_ptr<const base::Signal> ClosedSignal() const override { return f_->ClosedSignal(); }
  std::shared_ptr<const base::Signal> TornDown() const override { return f_->TornDown(); }
  std::shared_ptr<const base::Signal> PrimaryOpened() const override { return f_->PrimaryOpened(); }
  bool EverConnected() const override { return ever; }
  bool RouteLostSeen() const override { return route_lost; }
  int ICEState() const override { return ice; }
  bool DroppedDiverted() const override { return f_->DroppedDiverted(); }

  const std::shared_ptr<FakePeer>& Fake() const { return f_; }

 private:
  const std::shared_ptr<FakePeer> f_;
};

// One scripted dial: what the dialer does for one call.
using Script = std::function<base::Result<registry::Dialed>(const base::Context&)>;

// This device with its connector, and the peer devices on the far side of in-memory links: each
// peer has a registry of its own that answers and serves what this device opens.
struct World {
  base::VirtualClock clock;
  proxytest::Events events;
  std::shared_ptr<directory::Cache> dir;
  std::shared_ptr<gate::Gate> gate;
  std::shared_ptr<registry::Registry> reg;
  std::shared_ptr<Connector> c;
  std::atomic<bool> signaling{true};
  std::atomic<int> dials{0};

  std::mutex mu;  // guards everything below
  std::vector<client::Device> devices;
  std::map<std::string, std::deque<Script>> scripts;
  std::map<std::string, std::shared_ptr<registry::Registry>> far;
  std::map<std::string, std::shared_ptr<KnobPeer>> last;

  World() {
    dir = directory::Cache::New(
        [this](const base::Context&) -> base::Result<directory::DeviceList> {
          std::lock_guard lk(mu);
          return devices;
        },
        [] { return std::string(kSelf); }, clock);
    // The middle of each back-off's spread: the first retry wait is exactly 1 s.
    gate = gate::Gate::New(backoff::Policy{}, clock, [] { return 0.5; });
    reg = registry::Registry::New([] { return std::string(kSelf); }, clock);
    c = Connector::New(clock);
    c->Dir = dir;
    c->Gate = gate;
    c->Conns = reg;
    c->Events = events.Sink();
    c->CanReachSignaling = [this] { return signaling.load(); };
    c->Dial = [this](const base::Context& ctx,
                     const std::string& peer) -> base::Result<registry::Dialed> {
      ++dials;
      Script s;
      {
        std::lock_guard lk(mu);
        auto& q = scripts[peer];
        if (!q.empty()) {
          s = std::move(q.front());
          q.pop_front();
        }
      }
      if (s) return s(ctx);
      return Link(peer);
    };
    // What the daemon wires: a closed registry entry is a trigger.
    std::weak_ptr<Connector> weak = c;
    reg->OnClosed = [weak](const registry::Closed& cl) {
      if (auto self = weak.lock())
        (void)self->OnCall(base::Background(), cl.PeerID, Trigger::TunnelClosed);
    };
  }
  ~World() {
    // Dials started by triggers, and the directory's refreshes after a failed punch, run on
    // tasks of their own and use this world's clock.
    EXPECT_TRUE(Eventually([] {
      for (const auto& t : base::LiveTasks()) {
        if (t.name.starts_with("autoconn open") || t.name.starts_with("autoconn close") ||
            t.name == "directory refresh") {
          return false;
        }
      }
      return true;
    }));
    reg->CloseAll();
    std::lock_guard lk(mu);
    for (auto& [id, r] : far) r->CloseAll();
  }

  void AddDevice(const std::string& id, const std::string& name, bool online) {
    std::lock_guard lk(mu);
    devices.push_back(client::Device{.device_id = id, .name = name, .online = online});
  }
  void Then(const std::string& peer, Script s) {
    std::lock_guard lk(mu);
    scripts[peer].push_back(std::move(s));
  }
  void ThenFail(const std::string& peer, base::Error err) {
    Then(peer,
         [err](const base::Context&) -> base::Result<registry::Dialed> { return base::Fail(err); });
  }

  // A fresh link to the peer: the far side's registry answers and serves it; this side's end is
  // what the dial gives.
  base::Result<registry::Dialed> Link(const std::string& peer) {
    auto [a, b] = proxytest::Twin(clock);
    auto mine = std::make_shared<KnobPeer>(FakePeer::New(a, clock));
    auto theirs = FakePeer::New(b, clock);
    if (base::Error err = mine->Fake()->OpenPrimary("vantrel", 1)) return base::Fail(err);
    std::shared_ptr<registry::Registry> r;
    {
      std::lock_guard lk(mu);
      auto& slot = far[peer];
      if (!slot) {
        slot = registry::Registry::New([peer] { return peer; }, clock);
        // The far device serves what it is asked, the test's echo on this machine included.
        slot->Admit = [](const base::Context&, const std::string&, const proxy::Ask&) {
          return proxy::Admission{"", true};
        };
        slot->AllowLocalTargets = true;
      }
      r = slot;
      last[peer] = mine;
    }
    r->CloseAll();
    auto in = r->Reserve(kSelf);
    if (!in) return base::Fail(in.error());
    if (base::Error err = r->Attach(base::Background(), *in, theirs, true, [] {}, {})) {
      return base::Fail(err);
    }
    return registry::Dialed{mine, false, [] {}};
  }
  std::shared_ptr<KnobPeer> Last(const std::string& peer) {
    std::lock_guard lk(mu);
    return last[peer];
  }

  // The details of the state events, in order.
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const auto& e : events.All()) {
      if (e.kind.starts_with("state.")) out.push_back(e.kind + " " + e.detail);
    }
    return out;
  }
  // The kinds of every event but the registry's and the tunnel's own.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events.All()) {
      if (e.kind.starts_with("state.") || e.kind.starts_with("punch.") ||
          e.kind.starts_with("peer.refused") || e.kind == "peer.came_online" ||
          e.kind == "peer.went_offline" || e.kind.starts_with("tunnel.asked_for") ||
          e.kind.starts_with("attempt.") || e.kind.starts_with("glare.") ||
          e.kind.starts_with("conn.peer_full") || e.kind.starts_with("conn.too_many") ||
          e.kind.starts_with("fingerprint.") || e.kind.starts_with("directory.") ||
          e.kind.starts_with("tunnel.reopen_failed")) {
        out.push_back(e.kind);
      }
    }
    return out;
  }
  std::optional<State> Stored(const std::string& peer) const {
    auto [s, ok] = c->stored(peer);
    if (!ok) return std::nullopt;
    return s;
  }
};

template <typename F>
auto Async(F f) {
  return std::async(std::launch::async, std::move(f));
}

const proxy::Target kTarget{"127.0.0.1", 8080};

std::string Step(std::string_view from, std::string_view to, std::string_view when,
                 std::string_view action) {
  return base::Sprintf("state.step %s → %s, when %s, and ordered: %s", from, to, when, action);
}
std::string Stayed(std::string_view s, std::string_view when) {
  return base::Sprintf("state.stayed %s → %s, when %s, and ordered: nothing", s, s, when);
}

// --- Turns ---

TEST(Connector, NotNowTexts) {
  EXPECT_EQ(MakeNotNow(State::NoSignaling, Trigger::Asked).Message(),
            "nothing to do while this device cannot reach the signaling server");
  const auto err = MakeNotNow(State::AwaitingSignaling, Trigger::AskedToClose);
  EXPECT_EQ(err.Message(), "nothing to do while this peer is awaiting-signaling");
  ASSERT_NE(base::As<NotNow>(err), nullptr);
  EXPECT_EQ(base::As<NotNow>(err)->Trigger, Trigger::AskedToClose);
}

TEST(Connector, AskOpensStaysAndThePeerLettingGoCloses) {
  World w;
  w.AddDevice("id-nas", "nas", true);
  EXPECT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
  EXPECT_EQ(w.Stored("id-nas"), State::Open);
  EXPECT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
  // The question does not store; the eviction it leads to comes back as the closing trigger.
  EXPECT_TRUE(w.c->PeerDropped(base::Background(), "id-nas"));
  EXPECT_EQ(w.Stored("id-nas"), std::nullopt);
  EXPECT_FALSE(w.reg->Get("id-nas").second);
  EXPECT_EQ(w.Steps(), (std::vector<std::string>{
                           Step("idle", "dialing", "somebody asked for it", "open the tunnel"),
                           Step("dialing", "open", "the attempt succeeded", "nothing"),
                           Stayed("open", "somebody asked for it"),
                           "state.step open, when the peer let go, and the table answers: close "
                           "the tunnel",
                           Step("open", "idle", "the connection is gone", "nothing"),
                       }));
  EXPECT_EQ(w.dials, 1);
  // Asking to close what is not there is already met.
  EXPECT_FALSE(w.c->CloseTunnel(base::Background(), "id-nas"));
  EXPECT_EQ(w.Stored("id-nas"), std::nullopt);
}

// Stopped while hooks still hold it (as at the daemon's stop): the turn task ends, and a turn
// asked for afterwards is answered at once, moving nothing.
TEST(Connector, StopEndsTheTurnTaskWhileHeld) {
  auto turn_tasks = [] {
    int n = 0;
    for (const base::TaskInfo& t : base::LiveTasks()) n += t.name == "autoconn turns";
    return n;
  };
  const int before = turn_tasks();
  World w;
  w.AddDevice("id-nas", "nas", true);
  EXPECT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
  EXPECT_EQ(turn_tasks(), before + 1);
  w.c->Stop();
  EXPECT_TRUE(base::testwait::Eventually([&] { return turn_tasks() == before; }));
  const size_t steps = w.Steps().size();
  EXPECT_EQ(w.c->OnCall(base::Background(), "id-nas", Trigger::Asked), Action::Nothing);
  EXPECT_EQ(w.Steps().size(), steps);
  EXPECT_EQ(w.Stored("id-nas"), State::Open);
}

TEST(Connector, DriftIsReportedAndAdoptedOnlyWhereTheTableSaysSo) {
  const std::string drift_prefix = "state.drifted ";
  const std::string say = ", but the registry, the WebRTC stack and the gate say ";
  {
    // Stored idle while the registry holds an open tunnel: the turn continues from open.
    World w;
    w.AddDevice("id-nas", "nas", true);
    auto d = w.Link("id-nas");
    ASSERT_TRUE(d);
    auto in = w.reg->Reserve("id-nas");
    ASSERT_TRUE(in);
    ASSERT_FALSE(w.reg->Attach(base::Background(), *in, d->conn, false, [] {}, {}));
    EXPECT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
    EXPECT_EQ(w.Steps(), (std::vector<std::string>{
                             drift_prefix + "idle" + say + "open, when somebody asked for it",
                             Stayed("open", "somebody asked for it")}));
    EXPECT_EQ(w.Stored("id-nas"), State::Open);
    EXPECT_EQ(w.dials, 0);
  }
  {
    // Stored open while the registry holds nothing and the gate is clear: it dials afresh.
    World w;
    w.AddDevice("id-nas", "nas", true);
    ASSERT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
    w.reg->CloseAll();  // behind the connector's back: no report
    const auto before = w.Steps().size();
    EXPECT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
    auto steps = w.Steps();
    steps.erase(steps.begin(), steps.begin() + before);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         drift_prefix + "open" + say + "idle, when somebody asked for it",
                         Step("idle", "dialing", "somebody asked for it", "open the tunnel"),
                         Step("dialing", "open", "the attempt succeeded", "nothing")}));
    EXPECT_EQ(w.dials, 2);
  }
  {
    // Stored repairing in the same situation drifts but stays: asking has no cell there.
    World w;
    w.AddDevice("id-nas", "nas", true);
    ASSERT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
    EXPECT_EQ(w.c->NetworkChanged(base::Background()), 1);
    EXPECT_EQ(w.Stored("id-nas"), State::Repairing);
    EXPECT_EQ(w.Last("id-nas")->Fake()->Repairs(), std::vector<std::string>{"this machine moved"});
    w.reg->CloseAll();
    const auto before = w.Steps().size();
    EXPECT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
    auto steps = w.Steps();
    steps.erase(steps.begin(), steps.begin() + before);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         drift_prefix + "repairing" + say + "idle, when somebody asked for it",
                         Stayed("repairing", "somebody asked for it")}));
    EXPECT_EQ(w.dials, 1);
  }
  {
    // The route died and the registry already shows it dead: no drift.
    World w;
    w.AddDevice("id-nas", "nas", true);
    ASSERT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
    auto pc = w.Last("id-nas");
    pc->ice = registry::kICEFailed;
    pc->ever = true;
    EXPECT_EQ(w.c->StateOf("id-nas"), State::RouteDead);
    EXPECT_EQ(w.c->RouteDied(base::Background(), "id-nas"), Action::Renegotiate);
    EXPECT_EQ(w.Steps().back(),
              Step("open", "repairing", "the route died", "renegotiate the route"));
    EXPECT_EQ(w.events.Count("state.drifted"), 0u);
    // A lost route on a connection whose ICE has not failed reads as a repair.
    pc->ice = 0;
    pc->route_lost = true;
    EXPECT_EQ(w.c->StateOf("id-nas"), State::Repairing);
    EXPECT_TRUE(w.c->Rebuilding("id-nas"));
  }
}

TEST(Connector, EveryPeerVisitsEachPeerOnce) {
  World w;
  w.AddDevice("id-nas", "nas", true);
  w.AddDevice("id-tv", "tv", true);
  ASSERT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));  // registry, gate and stored
  w.Last("id-nas")->Fake()->on_relay_ = true;
  (void)w.gate->Record("id-tv", gate::Outcome::PunchFailed);  // the gate alone
  const auto before = w.events.Count("state.step") + w.events.Count("state.stayed");
  EXPECT_EQ(w.c->NetworkChanged(base::Background()), 1);
  EXPECT_EQ(w.events.Count("state.step") + w.events.Count("state.stayed"), before + 2);
  // Settling only visits peers on a relay.
  EXPECT_EQ(w.c->NetworkSettled(base::Background()), 0);  // repairing has no cell for it
  EXPECT_EQ(w.events.Count("state.step") + w.events.Count("state.stayed"), before + 3);
}

TEST(Connector, ACallThatSupersedesTheDialIsJoined) {
  // This device's id sorts higher, so its dial yields to the peer's call and joins it.
  World w;
  w.AddDevice("id-nas", "nas", true);
  auto hold = std::make_shared<base::Signal>();
  w.Then("id-nas", [hold](const base::Context& ctx) -> base::Result<registry::Dialed> {
    (void)base::Select({base::OnSignal(*hold), base::OnDone(ctx)});
    return base::Fail(base::Cause(ctx) ? base::Cause(ctx) : base::NewError("let go"));
  });
  auto asked = Async([&] { return w.c->OpenTunnel(base::Background(), "id-nas"); });
  ASSERT_TRUE(Eventually([&] { return w.dials == 1; }));
  auto in = w.reg->Reserve("id-nas");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(w.c->OnCall(base::Background(), "id-nas", Trigger::PeerCalling), Action::Nothing);
  // The peer's call arrives on this side as the answering end of a fresh link.
  auto [a, b] = proxytest::Twin(w.clock);
  auto theirs = FakePeer::New(a, w.clock);
  auto mine = FakePeer::New(b, w.clock);
  ASSERT_FALSE(theirs->OpenPrimary("vantrel", 1));
  ASSERT_FALSE(w.reg->Attach(base::Background(), *in, mine, true, [] {}, {}));
  EXPECT_FALSE(asked.get());
  EXPECT_EQ(w.c->OnCall(base::Background(), "id-nas", Trigger::AttemptSucceeded), Action::Nothing);
  hold->Raise();
  EXPECT_EQ(w.dials, 1);
  EXPECT_EQ(w.Steps(), (std::vector<std::string>{
                           Step("idle", "dialing", "somebody asked for it", "open the tunnel"),
                           Stayed("dialing", "the peer is calling"),
                           Step("dialing", "open", "the attempt succeeded", "nothing"),
                           Stayed("open", "the attempt succeeded"),
                       }));
  EXPECT_EQ(w.gate->Standing("id-nas"), gate::Standing::Clear);
}

// --- Dial results ---

TEST(Connector, DialFailuresBecomeGateRecordsTriggersAndEvents) {
  struct Case {
    std::string name;
    base::Error err;
    std::optional<State> stored;
    gate::Standing standing;
    std::vector<std::string> kinds;  // after the first step
  };
  const std::vector<Case> cases = {
      {"plain",
       base::NewError("no path"),
       State::Paced,
       gate::Standing::Paced,
       {"state.step", "punch.failed"}},
      {"silent",
       connect::MakeFailure(registry::Outcome::PeerSilent, base::NewError("quiet")),
       State::Paced,
       gate::Standing::Paced,
       {"state.step"}},
      {"relay",
       connect::MakeFailure(registry::Outcome::RouteUnrecoverable, connect::ErrRelayAlsoFailed),
       State::Paced,
       gate::Standing::Paced,
       {"state.step", "punch.relay_failed"}},
      {"directory",
       base::Errorf("look-up: %w", connect::ErrDirectoryTimeout),
       State::NoSignaling,
       gate::Standing::Clear,
       {"state.step", "directory.timeout"}},
      {"unreachable",
       signaling::ErrUnreachable,
       State::NoSignaling,
       gate::Standing::Clear,
       {"state.step"}},
      {"diverted",
       registry::ErrWayOutDiverted,
       State::Held,
       gate::Standing::Held,
       {"state.step", "punch.vpn_carries_traffic"}},
      {"mismatch",
       base::Errorf("%w: directory says A", verify::ErrMismatch),
       State::Paced,
       gate::Standing::Paced,
       {"state.step", "fingerprint.mismatch"}},
      {"peer full",
       base::Errorf("%w: %w", registry::ErrTooManyConnections, registry::ErrPeerFull),
       State::Failed,
       gate::Standing::Clear,
       {"state.step", "conn.peer_full"}},
      {"too many",
       registry::ErrTooManyConnections,
       State::Failed,
       gate::Standing::Clear,
       {"state.step", "conn.too_many"}},
      {"claimed",
       signaling::ErrConversationClaimed,
       State::Failed,
       gate::Standing::Clear,
       {"state.step", "glare.stood_down"}},
      {"cancelled",
       base::kCanceled,
       State::Failed,
       gate::Standing::Clear,
       {"state.step", "attempt.cancelled"}},
      {"deadline",
       base::kDeadlineExceeded,
       State::Failed,
       gate::Standing::Clear,
       {"state.step", "attempt.cancelled"}},
      {"refused repair",
       connect::MakeFailure(registry::Outcome::RepairRefused),
       std::nullopt /* dialing has no cell for it */,
       gate::Standing::Paced,
       // The gate already paces the peer the table still has dialling.
       {"state.drifted", "state.stayed", "punch.failed"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    World w;
    w.AddDevice("id-nas", "nas", true);
    w.ThenFail("id-nas", tc.err);
    const base::Error err = w.c->OpenTunnel(base::Background(), "id-nas");
    EXPECT_TRUE(base::Is(err, tc.err)) << err.Message();
    auto kinds = w.Kinds();
    ASSERT_FALSE(kinds.empty());
    kinds.erase(kinds.begin());
    EXPECT_EQ(kinds, tc.kinds);
    if (tc.stored) {
      EXPECT_EQ(w.Stored("id-nas"), tc.stored);
    } else {
      EXPECT_EQ(w.Stored("id-nas"), State::Dialing);
    }
    EXPECT_EQ(w.gate->Standing("id-nas"), tc.standing);
  }
}

TEST(Connector, DialRetriesAfterAMoveAndOnceAfterYieldingToNothing) {
  World w;
  w.AddDevice("id-nas", "nas", true);
  w.ThenFail("id-nas", registry::ErrCutByMove);
  w.ThenFail("id-nas", registry::ErrCutByMove);
  w.ThenFail("id-nas", registry::ErrYieldedToNothing);
  EXPECT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
  EXPECT_EQ(w.dials, 4);
  EXPECT_EQ(w.events.Count("attempt.cut_by_move"), 2u);
  EXPECT_EQ(w.events.Of("attempt.cut_by_move")[0].device, "nas");
  EXPECT_EQ(w.Stored("id-nas"), State::Open);

  // Yielding to nothing twice is recorded quietly as a failed attempt.
  World q;
  q.AddDevice("id-nas", "nas", true);
  q.ThenFail("id-nas", registry::ErrYieldedToNothing);
  q.ThenFail("id-nas", registry::ErrYieldedToNothing);
  EXPECT_TRUE(
      base::Is(q.c->OpenTunnel(base::Background(), "id-nas"), registry::ErrYieldedToNothing));
  EXPECT_EQ(q.dials, 2);
  EXPECT_EQ(q.Kinds(), (std::vector<std::string>{"state.step", "state.step"}));
  EXPECT_EQ(q.Stored("id-nas"), State::Failed);

  // A move that keeps cutting stops with the context.
  World m;
  m.AddDevice("id-nas", "nas", true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  for (int i = 0; i < 3; ++i) m.ThenFail("id-nas", registry::ErrCutByMove);
  m.Then("id-nas", [cancel](const base::Context&) -> base::Result<registry::Dialed> {
    cancel();
    return base::Fail(registry::ErrCutByMove);
  });
  EXPECT_TRUE(base::Is(m.c->OpenTunnel(ctx, "id-nas"), registry::ErrCutByMove));
  EXPECT_EQ(m.dials, 4);
  EXPECT_EQ(m.events.Count("attempt.cut_by_move"), 3u);
}

TEST(Connector, HeldPeersAndWayOutDiverted) {
  World w;
  w.AddDevice("id-nas", "nas", true);
  ASSERT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
  // Diverted while open: the gate holds the peer and the table closes its tunnel.
  w.c->WayOutDiverted("id-nas");
  EXPECT_EQ(w.Stored("id-nas"), State::Held);
  EXPECT_FALSE(w.reg->Get("id-nas").second);
  ASSERT_EQ(w.events.Count("punch.vpn_carries_traffic"), 1u);
  EXPECT_EQ(w.events.Of("punch.vpn_carries_traffic")[0].device, "nas");
  // Asking while held: a refusal whose text ends with the state, and no dial.
  const base::Error err = w.c->OpenTunnel(base::Background(), "id-nas");
  ASSERT_NE(base::As<NotNow>(err), nullptr);
  EXPECT_TRUE(err.Message().ends_with("held")) << err.Message();
  EXPECT_EQ(w.dials, 1);
  // Callers get the gate's reason.
  auto s = w.c->Open("nas")(base::Background(), kTarget);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "nas: another VPN is carrying this device's traffic, so nothing is attempted for "
            "id-nas");
  // The moved network reopens the held peer, and a failed reopening is reported.
  w.ThenFail("id-nas", base::NewError("still no path"));
  EXPECT_EQ(w.c->NetworkChanged(base::Background()), 1);
  ASSERT_TRUE(Eventually([&] { return w.events.Count("tunnel.reopen_failed") == 1; }));
  EXPECT_EQ(w.dials, 2);

  // A peer the directory no longer lists is still held; its events carry no name.
  World g;
  g.c->WayOutDiverted("id-gone");
  EXPECT_EQ(g.gate->Standing("id-gone"), gate::Standing::Held);
  ASSERT_EQ(g.events.Count("punch.vpn_carries_traffic"), 1u);
  EXPECT_EQ(g.events.Of("punch.vpn_carries_traffic")[0].device, "");
  g.c->WayOutDiverted("id-gone");
  EXPECT_EQ(g.events.Count("punch.failed_again"), 1u);
}

// --- Requests ---

TEST(Connector, AskedRetriesOnceWhenTheWalkFindsTheTunnelGone) {
  World w;
  w.AddDevice("id-nas", "nas", true);
  std::atomic<int> walks{0};
  w.c->RepairRouteNow = [&](const base::Context&, const std::string&) {
    ++walks;
    return std::pair{registry::Outcome::TunnelGone, base::Error()};
  };
  ASSERT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
  auto pc = w.Last("id-nas");
  pc->ice = registry::kICEFailed;
  pc->ever = true;
  // Open → repairing (the walk without waiting is the registry's repair) → route-dead.
  (void)w.c->RouteDied(base::Background(), "id-nas");
  (void)w.c->OnCall(base::Background(), "id-nas", Trigger::PathDidNotComeUp);
  ASSERT_EQ(w.Stored("id-nas"), State::RouteDead);
  EXPECT_EQ(walks, 0);
  const auto before = w.Steps().size();
  EXPECT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
  EXPECT_EQ(walks, 1);
  EXPECT_EQ(w.dials, 2);
  EXPECT_EQ(w.Stored("id-nas"), State::Open);
  auto steps = w.Steps();
  steps.erase(steps.begin(), steps.begin() + before);
  EXPECT_EQ(steps,
            (std::vector<std::string>{
                Step("route-dead", "repairing", "somebody asked for it", "renegotiate the route"),
                // The walk's own question sees the dead route it is repairing.
                "state.drifted repairing, but the registry, the WebRTC stack and the gate say "
                "route-dead, when the peer let go",
                "state.step repairing, when the peer let go, and the table answers: close "
                "the tunnel",
                Step("repairing", "idle", "the connection is gone", "nothing"),
                Step("idle", "dialing", "somebody asked for it", "open the tunnel"),
                Step("dialing", "open", "the attempt succeeded", "nothing"),
            }));
}

TEST(Connector, PacedPeersWaitOnTheClockThenStartFromFailed) {
  World w;
  w.AddDevice("id-nas", "nas", true);
  w.ThenFail("id-nas", base::NewError("no path"));
  auto open = w.c->Open("nas");
  auto first = open(base::Background(), kTarget);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "no path");
  EXPECT_EQ(w.Stored("id-nas"), State::Paced);
  auto second = open(base::Background(), kTarget);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "nas: waiting before trying id-nas again");
  w.clock.Advance(1s);
  // The wait ran out: the stored paced reads as failed, and closing a paced peer forgets it.
  EXPECT_EQ(w.c->StateOf("id-nas"), State::Failed);
  auto third = open(base::Background(), kTarget);
  ASSERT_TRUE(third) << third.error().Message();
  (void)(*third)->Close();
  EXPECT_EQ(w.dials, 2);
  EXPECT_EQ(w.Kinds(), (std::vector<std::string>{"tunnel.asked_for", "state.step", "state.step",
                                                 "punch.failed", "peer.refused_again",
                                                 "tunnel.asked_for", "state.step", "state.step"}));
  auto steps = w.Steps();
  EXPECT_EQ(steps[1], Step("dialing", "paced", "the attempt failed on the peer", "nothing"));
  EXPECT_EQ(steps[2], Step("failed", "dialing", "somebody asked for it", "open the tunnel"));
  EXPECT_EQ(w.events.Of("tunnel.asked_for")[0].detail, "127.0.0.1:8080");

  World p;
  p.AddDevice("id-nas", "nas", true);
  p.ThenFail("id-nas", base::NewError("no path"));
  (void)p.c->OpenTunnel(base::Background(), "id-nas");
  ASSERT_EQ(p.Stored("id-nas"), State::Paced);
  EXPECT_FALSE(p.c->CloseTunnel(base::Background(), "id-nas"));
  EXPECT_EQ(p.Stored("id-nas"), std::nullopt);
}

TEST(Connector, SignalingStates) {
  World w;
  w.AddDevice("id-nas", "nas", true);
  w.ThenFail("id-nas", signaling::ErrUnreachable);
  w.signaling = false;
  (void)w.c->OpenTunnel(base::Background(), "id-nas");
  ASSERT_EQ(w.Stored("id-nas"), State::NoSignaling);
  EXPECT_TRUE(w.c->WaitingForSignaling("id-nas"));
  EXPECT_TRUE(w.c->Rebuilding("id-nas"));
  // Callers are told this device cannot ask.
  auto s = w.c->Open("nas")(base::Background(), kTarget);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), proxy::ErrCannotAsk));
  EXPECT_EQ(s.error().Message(), "nas: " + proxy::ErrCannotAsk.Message());
  // Once signaling is back, a request heals the peer first and then dials.
  w.signaling = true;
  EXPECT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
  EXPECT_EQ(w.Stored("id-nas"), State::Open);
  auto steps = w.Steps();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[steps.size() - 3],
            Step("no-signaling", "idle", "signaling came back", "nothing"));
}

TEST(Connector, WalkResultsAndPresence) {
  World w;
  w.AddDevice("id-nas", "nas", true);
  ASSERT_FALSE(w.c->OpenTunnel(base::Background(), "id-nas"));
  (void)w.c->OnCall(base::Background(), "id-nas", Trigger::SignalingDidNotAnswer);
  ASSERT_EQ(w.Stored("id-nas"), State::AwaitingSignaling);
  // A walk that ends while signaling answers again renegotiates at once.
  auto before = w.Steps().size();
  w.c->RouteWalked(base::Background(), "id-nas", registry::Outcome::RepairRefused);
  auto steps = w.Steps();
  steps.erase(steps.begin(), steps.begin() + before);
  EXPECT_EQ(
      steps,
      (std::vector<std::string>{
          Stayed("awaiting-signaling", "the repair could not start yet"),
          Step("awaiting-signaling", "repairing", "signaling came back", "renegotiate the route"),
      }));
  EXPECT_EQ(w.Last("id-nas")->Fake()->Repairs().size(), 1u);

  // A dead route to a peer the directory lists as offline is closed from a task of its own.
  {
    std::lock_guard lk(w.mu);
    w.devices[0].online = false;
  }
  w.dir->Invalidate();
  ASSERT_TRUE(Eventually([&] { return !w.dir->Present("id-nas").online; }));
  (void)w.c->OnCall(base::Background(), "id-nas", Trigger::PathDidNotComeUp);
  ASSERT_TRUE(Eventually([&] { return !w.reg->Get("id-nas").second; }));
  EXPECT_FALSE(w.Stored("id-nas").has_value());
  steps = w.Steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(),
                      Step("route-dead", "idle", "the peer went offline", "close the tunnel")),
            steps.end());

  // A paced peer that comes online may be tried again at once.
  World p;
  p.AddDevice("id-nas", "nas", true);
  p.ThenFail("id-nas", base::NewError("no path"));
  (void)p.c->OpenTunnel(base::Background(), "id-nas");
  ASSERT_EQ(p.gate->Standing("id-nas"), gate::Standing::Paced);
  p.c->PeerCameOnline("id-nas");
  EXPECT_EQ(p.Steps().back(), Step("paced", "failed", "the peer came online", "nothing"));
  EXPECT_EQ(p.gate->Standing("id-nas"), gate::Standing::Failing);
  EXPECT_EQ(p.events.Count("peer.came_online"), 1u);
}

// --- Streams ---

TEST(Connector, OpenReturnsAStreamAndAnOfflineDeviceIsRefused) {
  auto echo = proxytest::EchoServer::Start();
  ASSERT_TRUE(echo);
  World w;
  w.AddDevice("id-nas", "nas", true);
  auto open = proxy::WithStatus([c = w.c](std::string_view d) { return c->Open(d); }, w.clock);
  const auto addr = (*echo)->Address();
  const proxy::Target target{addr.substr(0, addr.rfind(':')),
                             std::stoi(addr.substr(addr.rfind(':') + 1))};
  auto s = open("nas")(base::Background(), target);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Write("hello"));
  std::string got;
  char buf[16];
  while (got.size() < 5) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  (void)(*s)->Close();
  // A second stream rides the same tunnel: no gate, no turn, no event.
  const auto events = w.events.All().size();
  auto again = w.c->Open("nas")(base::Background(), target);
  ASSERT_TRUE(again);
  (void)(*again)->Close();
  EXPECT_EQ(w.dials, 1);
  EXPECT_EQ(w.Kinds().size(), 3u);
  EXPECT_GE(w.events.All().size(), events);

  World off;
  off.AddDevice("id-nas", "nas", false);
  for (int i = 0; i < 2; ++i) {
    auto r = off.c->Open("nas")(base::Background(), target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "nas: the peer is offline, so nothing was attempted");
  }
  EXPECT_EQ(off.Kinds(), (std::vector<std::string>{"peer.refused", "peer.refused_again"}));
  EXPECT_EQ(off.dials, 0);
  auto unknown = off.c->Open("tv")(base::Background(), target);
  ASSERT_FALSE(unknown);
  EXPECT_NE(base::As<directory::ErrNoSuchDevice>(unknown.error()), nullptr);
}

TEST(Connector, AnOpenEntryIsUsedEvenForAnOfflinePeerTheGateRefuses) {
  World w;
  w.AddDevice("id-nas", "nas", false);
  (void)w.gate->Record("id-nas", gate::Outcome::Security);  // a long wait
  auto d = w.Link("id-nas");
  ASSERT_TRUE(d);
  auto in = w.reg->Reserve("id-nas");
  ASSERT_TRUE(in);
  ASSERT_FALSE(w.reg->Attach(base::Background(), *in, d->conn, false, [] {}, {}));
  auto s = w.c->OpenDoor(base::Background(), "id-nas", "files");
  // The far side offers no doors: the refusal ends the call, and nothing was asked for.
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), proxy::ErrNotAdmitted) ||
              base::Is(s.error(), proxy::ErrDoorNotOffered))
      << s.error().Message();
  EXPECT_TRUE(w.Kinds().empty());
}

TEST(Connector, ADeadTunnelIsDroppedAndMadeAgainOnce) {
  World w;
  w.AddDevice("id-nas", "nas", true);
  auto open = w.c->Open("nas");
  auto s = open(base::Background(), kTarget);
  ASSERT_TRUE(s);
  (void)(*s)->Close();
  w.Last("id-nas")->Fake()->Side()->Close();
  // UDP neither retries nor rests.
  auto udp = w.c->OpenUDP(base::Background(), "nas");
  ASSERT_FALSE(udp);
  EXPECT_EQ(w.dials, 1);
  const auto before = w.Kinds().size();
  s = open(base::Background(), kTarget);
  ASSERT_TRUE(s) << s.error().Message();
  (void)(*s)->Close();
  EXPECT_EQ(w.dials, 2);
  auto kinds = w.Kinds();
  kinds.erase(kinds.begin(), kinds.begin() + before);
  EXPECT_EQ(kinds, (std::vector<std::string>{"state.step", "tunnel.asked_for", "state.step",
                                             "state.step"}));
  EXPECT_EQ(w.Steps()[2], Step("open", "idle", "the connection is gone", "nothing"));

  // Dead twice: the second use error ends the call.
  w.Last("id-nas")->Fake()->Side()->Close();
  w.Then("id-nas", [&w](const base::Context&) -> base::Result<registry::Dialed> {
    auto d = w.Link("id-nas");
    if (d) std::static_pointer_cast<KnobPeer>(d->conn)->Fake()->Side()->Close();
    return d;
  });
  s = open(base::Background(), kTarget);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), proxy::ErrTunnelDead)) << s.error().Message();
  EXPECT_EQ(w.dials, 3);
}

TEST(Connector, ATunnelFoundDeadWithoutSignalingRestsUntilSignalingReturns) {
  World w;
  w.AddDevice("id-nas", "nas", true);
  auto open = w.c->Open("nas");
  auto s = open(base::Background(), kTarget);
  ASSERT_TRUE(s);
  (void)(*s)->Close();
  auto side = w.Last("id-nas")->Fake()->Side();
  side->Close();
  w.signaling = false;
  s = open(base::Background(), kTarget);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), proxy::ErrCannotAsk));
  EXPECT_TRUE(base::Is(s.error(), proxy::ErrTunnelDead) == false);
  EXPECT_TRUE(s.error().Message().starts_with(proxy::ErrCannotAsk.Message() + " (" +
                                              proxy::ErrTunnelDead.Message()))
      << s.error().Message();
  EXPECT_TRUE(w.reg->Get("id-nas").second);
  // Every later stream through the same entry is refused without touching the tunnel.
  const auto tried = side->History().size();
  for (int i = 0; i < 2; ++i) {
    s = open(base::Background(), kTarget);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), proxy::ErrCannotAsk));
    EXPECT_EQ(s.error().Message(),
              proxy::ErrCannotAsk.Message() +
                  " (the tunnel was found carrying nothing, and it rests until this device can "
                  "reach the signaling server again)");
  }
  EXPECT_EQ(side->History().size(), tried);
  EXPECT_EQ(w.dials, 1);
  // Signaling is back: the marks are cleared, the dead tunnel dropped and a new one made.
  w.signaling = true;
  s = open(base::Background(), kTarget);
  ASSERT_TRUE(s) << s.error().Message();
  (void)(*s)->Close();
  EXPECT_EQ(w.dials, 2);
}

// --- Load ---

TEST(Connector, HundredPeersFailAndRecoverOnOneTurnTask) {
  constexpr int kPeers = 100;
  constexpr int kProbes = 20;
  World w;
  w.reg->Max = 2 * kPeers;
  std::vector<std::string> ids;
  for (int i = 0; i < kPeers; ++i) {
    ids.push_back(base::Sprintf("id-%03d", i));
    w.AddDevice(ids.back(), base::Sprintf("dev-%03d", i), true);
    w.ThenFail(ids.back(), base::NewError("no path"));
  }
  std::mutex mu;
  // µs per turn that orders nothing: while the peers fail and recover, and with nothing else.
  std::vector<double> latencies, quiet;
  const auto phase = [&](auto body, std::vector<double>& into) {
    std::vector<std::future<void>> all;
    for (int i = 0; i < kPeers; ++i) {
      all.push_back(Async([&, i] {
        body(i);
        std::vector<double> mine;
        for (int k = 0; k < kProbes; ++k) {
          const auto t0 = std::chrono::steady_clock::now();
          (void)w.c->OnCall(base::Background(), ids[i], Trigger::PeerRepairing);
          mine.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
        std::lock_guard lk(mu);
        into.insert(into.end(), mine.begin(), mine.end());
      }));
    }
    for (auto& f : all) f.get();
  };
  std::atomic<int> failed{0}, refused{0}, opened{0};
  std::vector<std::shared_ptr<proxy::Stream>> streams(kPeers);
  phase(
      [&](int i) {
        if (!w.c->Open(base::Sprintf("dev-%03d", i))(base::Background(), kTarget)) ++failed;
      },
      latencies);
  phase(
      [&](int i) {
        auto r = w.c->Open(base::Sprintf("dev-%03d", i))(base::Background(), kTarget);
        if (!r && r.error().Message().find("waiting before trying") != std::string::npos) ++refused;
      },
      latencies);
  w.clock.Advance(1s);
  phase(
      [&](int i) {
        auto r = w.c->Open(base::Sprintf("dev-%03d", i))(base::Background(), kTarget);
        if (r) {
          ++opened;
          streams[i] = *r;
        }
      },
      latencies);
  phase([](int) {}, quiet);
  EXPECT_EQ(failed, kPeers);
  EXPECT_EQ(refused, kPeers);
  EXPECT_EQ(opened, kPeers);
  EXPECT_EQ(w.dials, 2 * kPeers);
  for (const auto& id : ids) EXPECT_EQ(w.Stored(id), State::Open) << id;
  for (auto& s : streams) {
    if (s) (void)s->Close();
  }
  // One turn task for every peer, and nothing else of the connector's left running.
  const auto count = [](std::string_view prefix) {
    int n = 0;
    for (const auto& t : base::LiveTasks()) n += t.name.starts_with(prefix) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return count("autoconn turns") == 1; }));
  EXPECT_TRUE(Eventually([&] { return count("autoconn open") + count("autoconn close") == 0; }));

  // The reference, measured here and now: the same shape with nothing in the turn. As many
  // callers hand a reply channel to one task through a queue of 64 and wait for its answer.
  std::vector<double> ref;
  {
    base::Chan<std::shared_ptr<base::Chan<int>>> queue(64);
    auto server = Async([&] {
      while (auto reply = queue.Recv()) (void)(*reply)->TrySend(1);
    });
    std::vector<std::future<void>> callers;
    for (int i = 0; i < kPeers; ++i) {
      callers.push_back(Async([&] {
        std::vector<double> mine;
        for (int k = 0; k < kProbes; ++k) {
          const auto t0 = std::chrono::steady_clock::now();
          auto reply = std::make_shared<base::Chan<int>>(1);
          (void)queue.Send(reply);
          (void)reply->Recv();
          mine.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
        std::lock_guard lk(mu);
        ref.insert(ref.end(), mine.begin(), mine.end());
      }));
    }
    for (auto& f : callers) f.get();
    queue.Close();
    server.get();
  }
  const auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * (v.size() - 1))];
  };
  std::printf(
      "turn latency, %d peers failing and recovering: p50 %.0f µs, p99 %.0f µs over %zu turns; "
      "the same callers with nothing else running: p50 %.0f µs, p99 %.0f µs; reference "
      "hand-over with as many callers: p50 %.0f µs, p99 %.0f µs\n",
      kPeers, pct(latencies, 0.5), pct(latencies, 0.99), latencies.size(), pct(quiet, 0.5),
      pct(quiet, 0.99), pct(ref, 0.5), pct(ref, 0.99));
}

}  // namespace
}  // namespace vantrel::autoconn
