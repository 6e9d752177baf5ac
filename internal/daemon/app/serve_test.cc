// The serve loop's connector wiring and the daemon's glue around single tunnels, on the virtual
// clock: a real connector and registry over in-memory peer connections, a signaling session that
// never connects, a scripted directory and the exit route table as a stand-in that can be held
// busy.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "base/eventually_test.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/autoconn/autoconn.h"
#include "internal/daemon/proxy/proxytest/events.h"
#include "internal/daemon/proxy/proxytest/twin.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/registry/registrytest/fake_peer.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {

struct ServeTestAccess {
  static std::shared_ptr<Daemon> Make() { return std::make_shared<Daemon>(Daemon::Key()); }
  static void Clock(Daemon& d, base::Clock& c) { d.clock_ = &c; }
  static void Wire(Daemon& d, const base::Context& ctx,
                   const std::shared_ptr<autoconn::Connector>& c) {
    d.wireConnector(ctx, c);
    d.wireTunnelClaims(ctx, c);
  }
  // Replaces the daemon's per-peer trigger input, as the hooks read it.
  static void OnCall(Daemon& d, std::function<void(const std::string&, peerstate::Trigger)> f) {
    d.on_call_ = std::move(f);
  }
  static void OnRouteWalked(Daemon& d,
                            std::function<void(const std::string&, registry::Outcome)> f) {
    d.on_route_walked_ = std::move(f);
  }
  static void OnRouteDead(Daemon& d, std::function<void(const std::string&)> f) {
    d.on_route_dead_ = std::move(f);
  }
  static bool Rebuilding(Daemon& d, const std::string& name) { return d.exit_rebuilding_(name); }
  static bool Unreachable(Daemon& d, const std::string& name) {
    return d.exit_unreachable_(name);
  }
  static void Routes(Daemon& d, std::shared_ptr<exitRoutes> r) { d.exit_ = std::move(r); }
  static void ArmMove(Daemon& d) {
    d.path_repair_armed_ = true;
    d.move_repair_owed_ = true;
  }
  static bool Owed(Daemon& d) { return d.move_repair_owed_; }
  static void RepairDead(Daemon& d, std::function<int()> f) { d.repairDeadOnReconnect(f); }
  static void RouteDied(Daemon& d, const std::string& peer) { d.routeDied(peer); }
  static void PathSettled(Daemon& d) { d.pathSettled(); }
  static void Logger(Daemon& d, base::Logger l) { d.logger_ = std::move(l); }
  static void ServeTun(Daemon& d) { d.serveTun(base::Background(), {}, {}); }
  static void WireConnector(Daemon& d, const base::Context& ctx,
                            const std::shared_ptr<autoconn::Connector>& c) {
    d.wireConnector(ctx, c);
  }
  // A TUN that cannot be made, without touching the machine.
  static void TunRefused(Daemon& d) {
    auto p = std::make_shared<tunPlumbing>(*d.tun_plumbing_);
    p->create = [](const std::string&) -> base::Result<std::shared_ptr<tun::Device>> {
      return base::Fail(base::NewError("no TUN here"));
    };
    d.tun_plumbing_ = p;
  }
  static std::pair<registry::Outcome, base::Error> RepairNow(Daemon& d, const std::string& peer) {
    return d.repairRouteNow(base::Background(), peer);
  }
};

namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;
using peerstate::Trigger;
using registry::Outcome;
using registrytest::FakePeer;

// Timers of tunnels and tasks still winding down read the clock after a test ends.
base::VirtualClock& LastingClock() {
  static std::mutex mu;
  static auto* clocks = new std::deque<base::VirtualClock>();
  std::lock_guard lk(mu);
  return clocks->emplace_back();
}

directory::Device device(std::string id, std::string name, bool online) {
  directory::Device d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  d.online = online;
  return d;
}

// A daemon wired to a real connector: "NAS" and "PC" online, "Box" and "Quiet" offline.
struct Rig {
  base::VirtualClock& clock = LastingClock();
  proxytest::Events events;
  std::shared_ptr<Daemon> d = ServeTestAccess::Make();
  std::shared_ptr<autoconn::Connector> c = autoconn::Connector::New(clock);
  // Shared with what tasks still winding down after the test may call.
  std::shared_ptr<std::atomic<bool>> reachable = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> claims = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> opened_before = std::make_shared<std::atomic<int>>(0);
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, Trigger>> triggers;  // guarded by mu
    std::vector<std::pair<std::string, Outcome>> walked;    // guarded by mu
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<std::shared_ptr<FakePeer>> peers;

  Rig() {
    ServeTestAccess::Clock(*d, clock);
    d->Events = events.Sink();
    d->Conns = registry::Registry::New([] { return std::string("id-self"); }, clock);
    d->Conns->OnOpened = [n = opened_before](const std::string&) { ++*n; };
    d->Directory = directory::Cache::New(
        [](const base::Context&) -> base::Result<directory::DeviceList> {
          return directory::DeviceList{device("id-nas", "NAS", true), device("id-pc", "PC", true),
                                       device("id-box", "Box", false),
                                       device("id-quiet", "Quiet", false)};
        },
        [] { return std::string("id-self"); }, clock);
    d->Session = signaling::Session::New(nullptr, [] { return std::string("id-self"); },
                                         events.Sink(), clock);
    c->Conns = d->Conns;
    c->Dir = d->Directory;
    c->Gate = gate::Gate::New(backoff::Signaling, clock);
    c->Events = events.Sink();
    c->CanReachSignaling = [r = reachable] { return r->load(); };
    c->Dial = [](const base::Context&, const std::string&) -> base::Result<registry::Dialed> {
      return base::Fail(base::NewError("no dialling in this test"));
    };
    ServeTestAccess::Wire(*d, base::Background(), c);
    auto claims_were = d->Session->Claims;
    d->Session->Claims = [n = claims, claims_were] {
      ++*n;
      return claims_were();
    };
  }
  ~Rig() { d->Conns->CloseAll(); }

  // From here on the hooks' triggers and walk outcomes are recorded instead of applied.
  void Record() {
    ServeTestAccess::OnCall(*d, [seen = seen](const std::string& peer, Trigger t) {
      std::lock_guard lk(seen->mu);
      seen->triggers.emplace_back(peer, t);
    });
    ServeTestAccess::OnRouteWalked(*d, [seen = seen](const std::string& peer, Outcome o) {
      std::lock_guard lk(seen->mu);
      seen->walked.emplace_back(peer, o);
    });
  }
  std::vector<std::pair<std::string, Trigger>> Triggers() {
    std::lock_guard lk(seen->mu);
    return seen->triggers;
  }
  std::vector<std::pair<std::string, Outcome>> Walked() {
    std::lock_guard lk(seen->mu);
    return seen->walked;
  }

  // An open tunnel to the peer in the registry; its peer connection is returned.
  std::shared_ptr<FakePeer> Open(const std::string& peer) {
    auto [a, b] = proxytest::Twin(clock);
    auto theirs = FakePeer::New(a, clock);
    auto mine = FakePeer::New(b, clock);
    EXPECT_FALSE(theirs->OpenPrimary("vantrel", 1));
    auto in = d->Conns->Reserve(peer);
    EXPECT_TRUE(in);
    if (!in) return nullptr;
    EXPECT_FALSE(d->Conns->Attach(base::Background(), *in, mine, true, [] {}, {}));
    peers.push_back(theirs);
    peers.push_back(mine);
    return mine;
  }
  // The connector holds the peer as waiting for signaling.
  void WaitingForSignaling(const std::string& peer) {
    (void)c->on(base::Background(), peer, Trigger::PeerCalling);
    (void)c->on(base::Background(), peer, Trigger::SignalingDidNotAnswer);
    *reachable = false;
    ASSERT_TRUE(c->WaitingForSignaling(peer));
  }
  std::vector<std::string> Details(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : events.Of(kind)) out.push_back(e.detail);
    return out;
  }
};

TEST(ServeHooks, EachHookAppliesItsTrigger) {
  Rig r;
  r.Record();
  r.d->Conns->OnRepairStarting("id-a");
  r.d->Session->OnDialRequested("id-b");
  r.d->Session->OnRepairHeld("id-c");
  r.d->Conns->OnClosed(registry::Closed{"id-d", 1, false});
  EXPECT_EQ(r.Triggers(), (std::vector<std::pair<std::string, Trigger>>{
                              {"id-a", Trigger::WalkStarted},
                              {"id-b", Trigger::Asked},
                              {"id-c", Trigger::PeerRepairing},
                              {"id-d", Trigger::TunnelClosed}}));
  auto heeded = r.events.Of("peer.dial_heeded");
  ASSERT_EQ(heeded.size(), 1u);
  EXPECT_EQ(heeded[0].peer_id, "id-b");

  // The connector's own repair goes through the daemon's.
  auto [outcome, err] = r.c->RepairRouteNow(base::Background(), "id-gone");
  EXPECT_EQ(outcome, Outcome::Abandoned);
  EXPECT_FALSE(err);
  EXPECT_EQ(r.Details("peer.repair_not_started"),
            std::vector<std::string>{"repair: no connection in the registry"});
}

// The control socket serves before Serve wires the connector: its tunnel actions and the
// registry's notices read the connector's hooks while the serve steps set them. Under the thread
// sanitizer a hook read without its lock is a race.
TEST(ServeHooks, HooksAreReadSafelyWhileServeSetsThem) {
  Rig r;
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  base::TaskHandle reader = base::Go("tunnel actions", [&] {
    for (int i = 0; !done || i < 20; ++i) {
      r.d->DisconnectPeer("id-none");
      ServeTestAccess::RouteDied(*r.d, "id-none");
      (void)ServeTestAccess::Rebuilding(*r.d, "Nowhere");
      ++rounds;
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto c = autoconn::Connector::New(r.clock);
    c->Conns = r.d->Conns;
    c->Dir = r.d->Directory;
    c->Gate = gate::Gate::New(backoff::Signaling, r.clock);
    c->Events = r.events.Sink();
    ServeTestAccess::WireConnector(*r.d, base::Background(), c);
  }
  done = true;
  reader.Join();
  EXPECT_EQ(r.events.Of("tunnel.closed").size(), static_cast<size_t>(rounds.load()));
}

TEST(ServeHooks, RouteNoticesReachTheConnectorOnATaskOfTheirOwn) {
  Rig r;
  auto release = std::make_shared<base::Signal>();
  auto got = std::make_shared<std::promise<std::string>>();
  auto f = got->get_future();
  ServeTestAccess::OnRouteDead(*r.d, [release, got](const std::string& peer) {
    got->set_value(peer);
    release->Wait();
  });
  // Returns although the connector's side has not finished.
  ServeTestAccess::RouteDied(*r.d, "id-nas");
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "id-nas");
  release->Raise();

  // A settled path pokes the exit routing's tidy queue without waiting, however often.
  auto routes = std::make_shared<exitRoutes>();
  routes->tidyKick = base::MakeChan<bool>(1);
  ServeTestAccess::Routes(*r.d, routes);
  ServeTestAccess::PathSettled(*r.d);
  ServeTestAccess::PathSettled(*r.d);
  EXPECT_TRUE(routes->tidyKick->TryRecv().has_value());
  EXPECT_FALSE(routes->tidyKick->TryRecv().has_value());
}

TEST(ServeHooks, ATunThatCannotBeMadeStopsTheAttachOnly) {
  for (std::string tun : {"", "vt0"}) {
    auto d = ServeTestAccess::Make();
    std::vector<std::string> kinds;
    d->Events = [&kinds](const event::Event& e) {
      kinds.push_back(e.kind + " " + e.detail);
      return true;
    };
    d->Tun = tun;
    ServeTestAccess::TunRefused(*d);
    ServeTestAccess::ServeTun(*d);
    if (tun.empty()) {
      EXPECT_TRUE(kinds.empty());
    } else {
      EXPECT_EQ(kinds, std::vector<std::string>{"tun.stopped vt0"});
    }
  }
}

TEST(ServeExitQuestions, Rows) {
  Rig r;
  r.Open("id-nas");
  ASSERT_TRUE(r.d->Conns->Reserve("id-pc"));  // dialing
  r.WaitingForSignaling("id-quiet");
  struct Row {
    std::string name;
    bool rebuilding;
    bool unreachable;
  };
  for (const Row& row : std::vector<Row>{
           {"Ghost", false, false},  // not in the directory
           {"Box", false, true},     // offline
           {"Quiet", true, false},   // offline, but this device cannot reach signaling
           {"NAS", false, false},    // online and open
           {"PC", true, false},      // online and dialing
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ServeTestAccess::Rebuilding(*r.d, row.name), row.rebuilding);
    EXPECT_EQ(ServeTestAccess::Unreachable(*r.d, row.name), row.unreachable);
  }
  // Names are matched exactly.
  EXPECT_FALSE(ServeTestAccess::Unreachable(*r.d, "box"));
}

TEST(ServeReconnect, NoMoveArmedAsksNoRepairOfEveryPath) {
  Rig r;
  auto nas = r.Open("id-nas");
  r.WaitingForSignaling("id-quiet");
  *r.reachable = true;
  r.d->Session->OnConnect();
  // Every known peer was told that signaling is back: the one held for it went idle.
  EXPECT_EQ(r.c->stored("id-quiet").first, peerstate::State::Idle);
  EXPECT_EQ(r.events.Count("net.repairs_asked"), 0u);
  EXPECT_EQ(r.events.Count("route.dead_repaired"), 0u);
  EXPECT_TRUE(nas->Repairs().empty());

  // Only a count above 0 is reported.
  ServeTestAccess::RepairDead(*r.d, [] { return 0; });
  ServeTestAccess::RepairDead(*r.d, [] { return 3; });
  EXPECT_EQ(r.Details("route.dead_repaired"), std::vector<std::string>{"3"});
}

TEST(ServeReconnect, TwoReconnectsAfterOneMoveRepairOnce) {
  Rig r;
  auto nas = r.Open("id-nas");
  ServeTestAccess::ArmMove(*r.d);
  r.d->Session->OnConnect();
  r.d->Session->OnConnect();
  EXPECT_EQ(r.Details("net.repairs_asked"), std::vector<std::string>{"1"});
  EXPECT_EQ(r.events.Count("net.repairs_waited"), 0u);
  EXPECT_EQ(nas->Repairs().size(), 1u);
  EXPECT_FALSE(ServeTestAccess::Owed(*r.d));
}

// Holds the exit routing's lock on a task of its own until released.
struct BusyExit {
  std::shared_ptr<exitRoutes> routes = std::make_shared<exitRoutes>();
  std::shared_ptr<base::Signal> release = std::make_shared<base::Signal>();
  std::thread holder;
  explicit BusyExit(base::Clock& clock) {
    routes->clock = &clock;
    auto held = std::make_shared<base::Signal>();
    holder = std::thread([this, held] {
      std::lock_guard lk(routes->mu);
      held->Raise();
      release->Wait();
    });
    held->Wait();
  }
  ~BusyExit() {
    release->Raise();
    holder.join();
  }
};

TEST(ServeReconnect, BusyExitRoutingDelaysTheRepairAtMostFiveSeconds) {
  Rig r;
  BusyExit busy(r.clock);
  ServeTestAccess::Routes(*r.d, busy.routes);
  ServeTestAccess::ArmMove(*r.d);
  const size_t timers = r.clock.PendingTimers();
  r.d->Session->OnConnect();  // returns at once: the wait runs on a task
  EXPECT_EQ(r.events.Count("net.repairs_asked"), 0u);
  ASSERT_TRUE(r.clock.WaitForTimers(timers + 1, 10s));
  r.clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return r.events.Count("net.repairs_asked") == 1; }));
  EXPECT_EQ(r.Details("net.repairs_waited"), std::vector<std::string>{"5s (cap)"});
  EXPECT_FALSE(ServeTestAccess::Owed(*r.d));
}

TEST(ServeReconnect, ExitRoutingThatSettlesInTimeGivesItsWait) {
  Rig r;
  auto busy = std::make_unique<BusyExit>(r.clock);
  ServeTestAccess::Routes(*r.d, busy->routes);
  ServeTestAccess::ArmMove(*r.d);
  const size_t timers = r.clock.PendingTimers();
  r.d->Session->OnConnect();
  ASSERT_TRUE(r.clock.WaitForTimers(timers + 1, 10s));
  r.clock.Advance(1250ms);
  busy.reset();
  ASSERT_TRUE(Eventually([&] { return r.events.Count("net.repairs_asked") == 1; }));
  EXPECT_EQ(r.Details("net.repairs_waited"), std::vector<std::string>{"1.25s"});
}

// --- Tunnel timing --------------------------------------------------------------------------------

// The connector's dials go through the timing once the daemon has wired it: the proxy's first
// request to a device logs how long its tunnel took to open, or why it did not.
TEST(TunnelTiming, TheWiredConnectorsDialsAreTimed) {
  Rig r;
  auto c = autoconn::Connector::New(r.clock);
  const base::Error refused = base::NewError("refused");
  c->Dial = [&](const base::Context&, const std::string& peer) -> base::Result<registry::Dialed> {
    r.clock.Advance(400ms);
    if (peer == "id-box") return base::Fail(refused);
    return registry::Dialed{nullptr, true, nullptr};
  };
  ServeTestAccess::Wire(*r.d, base::Background(), c);
  base::Result<registry::Dialed> ok = c->Dial(base::Background(), "id-pc");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->answering);
  base::Result<registry::Dialed> no = c->Dial(base::Background(), "id-box");
  ASSERT_FALSE(no);
  EXPECT_TRUE(base::Is(no.error(), refused));
  auto opened = r.events.Of("tunnel.opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].peer_id, "id-pc");
  EXPECT_EQ(opened[0].detail, "400ms");
  auto failed = r.events.Of("tunnel.open_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].peer_id, "id-box");
  EXPECT_TRUE(base::Is(failed[0].err, refused));
}

TEST(TunnelTiming, OpenAndCloseReports) {
  Rig r;
  const base::Error refused = base::NewError("refused");
  base::Error err = r.d->timeTunnel(base::Background(), "id-nas", [&](const base::Context&) {
    r.clock.Advance(1500ms);
    return refused;
  });
  EXPECT_TRUE(base::Is(err, refused));
  auto failed = r.events.Of("tunnel.open_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].detail, "1.5s");
  EXPECT_EQ(failed[0].peer_id, "id-nas");
  EXPECT_TRUE(base::Is(failed[0].err, refused));

  // Without a health sample: the bare duration; with one, the tunnel's health line after it.
  auto dial = [&](const base::Context&) {
    r.clock.Advance(250ms);
    return base::Error();
  };
  EXPECT_FALSE(r.d->timeTunnel(base::Background(), "id-pc", dial));
  r.Open("id-nas");
  EXPECT_FALSE(r.d->timeTunnel(base::Background(), "id-nas", dial));
  auto opened = r.Details("tunnel.opened");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "250ms");
  EXPECT_TRUE(opened[1].starts_with("250ms rwnd=")) << opened[1];

  // Closing a peer with no tunnel still reports and wakes the watchers.
  ipc::Subscription sub = r.d->Subscribe();
  r.d->DisconnectPeer("id-box");
  auto closed = r.events.Of("tunnel.closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].peer_id, "id-box");
  EXPECT_EQ(closed[0].detail, "0s");
  EXPECT_TRUE(sub.wakes->TryRecv().has_value());
  sub.cancel();

  // The health line is taken while the tunnel still exists; the tunnel is gone after.
  r.d->DisconnectPeer("id-nas");
  closed = r.events.Of("tunnel.closed");
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_TRUE(closed[1].detail.starts_with("0s rwnd=")) << closed[1].detail;
  EXPECT_FALSE(r.d->Conns->Get("id-nas").second);
}

TEST(TunnelClaims, OneReportPerTunnelOpenedOrClosed) {
  Rig r;
  r.Record();
  auto routes = std::make_shared<exitRoutes>();
  routes->tidyKick = base::MakeChan<bool>(1);
  ServeTestAccess::Routes(*r.d, routes);
  r.Open("id-nas");
  ASSERT_TRUE(Eventually([&] { return *r.claims == 1; }));
  EXPECT_EQ(*r.opened_before, 1);  // the hook that was there runs too
  r.d->Conns->Close("id-nas");
  ASSERT_TRUE(Eventually([&] { return *r.claims == 2; }));
  EXPECT_EQ(r.Triggers(), (std::vector<std::pair<std::string, Trigger>>{
                              {"id-nas", Trigger::TunnelClosed}}));
  EXPECT_TRUE(routes->tidyKick->TryRecv().has_value());

  // A disowned tunnel the connector does not drop (none is open here): nothing is said.
  r.d->Session->OnTunnelDropped("id-pc");
  EXPECT_EQ(r.events.Count("conn.disowned_by_server"), 0u);
  // One the connector drops is said and gone.
  r.Open("id-pc");
  r.d->Session->OnTunnelDropped("id-pc");
  auto disowned = r.events.Of("conn.disowned_by_server");
  ASSERT_EQ(disowned.size(), 1u);
  EXPECT_EQ(disowned[0].peer_id, "id-pc");
  EXPECT_FALSE(r.d->Conns->Get("id-pc").second);
}

TEST(TunnelRepair, UnansweredRequestOutcomes) {
  struct Case {
    Outcome outcome;
    base::Error repair_err;
    base::Error want;  // none: no error
    bool cannot_ask;
  };
  const base::Error late = base::NewError("out of time");
  for (const Case& tc : std::vector<Case>{
           {Outcome::TunnelGone, {}, proxy::ErrTunnelDead, false},
           {Outcome::PeerSilent, {}, proxy::ErrPeerAbsent, false},
           {Outcome::SignalingDown, {}, proxy::ErrCannotAsk, true},
           {Outcome::RouteUnrecoverable, {}, proxy::ErrRouteDead, false},
           {Outcome::RouteRestored, {}, {}, false},
           {Outcome::OutOfTime, late, late, false},
       }) {
    SCOPED_TRACE(registry::String(tc.outcome));
    Rig r;
    r.Record();
    auto nas = r.Open("id-nas");
    std::optional<base::Duration> patience;
    nas->on_repair_for_request = [&](const base::Context& ctx) {
      if (auto dl = ctx.Deadline()) patience = *dl - r.clock.Now();
      return std::pair{tc.outcome, tc.repair_err};
    };
    base::Error got = r.d->Conns->OnUnanswered("id-nas");
    if (tc.want) {
      EXPECT_TRUE(base::Is(got, tc.want)) << got.Message();
    } else {
      EXPECT_FALSE(got) << got.Message();
    }
    EXPECT_EQ(patience, std::optional<base::Duration>(12s));
    EXPECT_EQ(r.events.Count("tunnel.cannot_ask"), tc.cannot_ask ? 1u : 0u);
    EXPECT_EQ(r.Triggers(), (std::vector<std::pair<std::string, Trigger>>{
                                {"id-nas", Trigger::WalkStarted}}));
    EXPECT_EQ(r.Walked(), (std::vector<std::pair<std::string, Outcome>>{{"id-nas", tc.outcome}}));
  }
}

TEST(TunnelRepair, UnansweredRequestThatStartsNoRepair) {
  // A move's repair is owed: it renegotiates, so nothing starts here and the request fails not.
  {
    Rig r;
    r.Record();
    auto nas = r.Open("id-nas");
    std::atomic<int> repairs{0};
    nas->on_repair_for_request = [&](const base::Context&) {
      ++repairs;
      return std::pair{Outcome::RouteRestored, base::Error()};
    };
    ServeTestAccess::ArmMove(*r.d);
    EXPECT_FALSE(r.d->Conns->OnUnanswered("id-nas"));
    EXPECT_EQ(r.events.Count("tunnel.awaits_move_repair"), 1u);
    EXPECT_TRUE(r.Triggers().empty());
    EXPECT_EQ(repairs, 0);
  }
  // Signaling is unreachable and the peer waits for it: the request cannot be checked.
  {
    Rig r;
    r.WaitingForSignaling("id-quiet");
    r.Record();
    base::Error got = r.d->Conns->OnUnanswered("id-quiet");
    EXPECT_TRUE(base::Is(got, proxy::ErrCannotAsk)) << got.Message();
    EXPECT_EQ(r.events.Count("tunnel.cannot_ask"), 1u);
    EXPECT_TRUE(r.Triggers().empty());
  }
  // A peer still negotiating has no route to repair.
  {
    Rig r;
    ASSERT_TRUE(r.d->Conns->Reserve("id-pc"));
    auto [outcome, err] = ServeTestAccess::RepairNow(*r.d, "id-pc");
    EXPECT_EQ(outcome, Outcome::Abandoned);
    EXPECT_FALSE(err);
    EXPECT_EQ(r.Details("peer.repair_not_started"),
              std::vector<std::string>{"repair: still negotiating, no route yet"});
  }
}

}  // namespace
}  // namespace vantrel::app
