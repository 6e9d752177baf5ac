#include "internal/daemon/registry/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/proxytest/events.h"
#include "internal/daemon/proxy/proxytest/twin.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/registry/registrytest/fake_peer.h"

namespace vantrel::registry {
namespace {

using base::testwait::Eventually;
using registrytest::FakePeer;

// Both ends of one connection: `dialler` opened the primary channel, `answerer` received it.
struct Link {
  std::shared_ptr<FakePeer> dialler;
  std::shared_ptr<FakePeer> answerer;
};

Link NewLink(base::Clock& clock) {
  auto [a, b] = proxytest::Twin(clock);
  Link l{FakePeer::New(a, clock), FakePeer::New(b, clock)};
  EXPECT_FALSE(l.dialler->OpenPrimary("vantrel", 1));
  return l;
}

// A dial function that hands out the dialling end of a fresh link, counts its calls and records
// releases; `gate`, when set, holds each dial until raised or until the dial's context ends.
struct FakeDialer {
  base::Clock* clock;
  std::shared_ptr<base::Signal> gate;
  base::Error fail;
  std::atomic<int> calls{0};
  std::atomic<int> releases{0};
  std::vector<Link> links;
  std::mutex mu;

  Dialer Fn() {
    return [this](const base::Context& ctx, const std::string&) -> base::Result<Dialed> {
      ++calls;
      if (gate) {
        if (base::Select({base::OnSignal(*gate), base::OnDone(ctx)}) == 1) {
          return base::Fail(ctx.Err());
        }
      }
      if (fail) return base::Fail(fail);
      Link l = NewLink(*clock);
      {
        std::lock_guard lk(mu);
        links.push_back(l);
      }
      return Dialed{l.dialler, false, [this] { ++releases; }};
    };
  }
  Link Last() {
    std::lock_guard lk(mu);
    return links.back();
  }
};

// A served stream's task can still be starting when a test ends (a tunnel does not wait for
// them), and it reads the registry's clock; so the clocks live as long as the process.
base::VirtualClock& LastingClock() {
  static std::mutex mu;
  static auto* clocks = new std::deque<base::VirtualClock>();
  std::lock_guard lk(mu);
  return clocks->emplace_back();
}

struct Fixture {
  base::VirtualClock& clock = LastingClock();
  std::shared_ptr<Registry> reg;
  proxytest::Events events;
  explicit Fixture(std::string self) {
    reg = Registry::New([self] { return self; }, clock);
  }
  ~Fixture() { reg->CloseAll(); }
};

template <typename F>
auto Async(F f) {
  return std::async(std::launch::async, std::move(f));
}

TEST(Registry, StateTexts) {
  EXPECT_EQ(String(StateDialing), "dialing");
  EXPECT_EQ(String(StateOpen), "open");
  EXPECT_EQ(String(StateFailed), "failed");
  EXPECT_EQ(String(static_cast<State>(7)), "unknown");
}

TEST(Registry, DialOpensAnEntryWithATunnelAndAJoinerGetsTheSameEntry) {
  Fixture f("aaa");
  FakeDialer d{&f.clock};
  d.gate = std::make_shared<base::Signal>();
  std::vector<std::string> opened;
  std::mutex mu;
  f.reg->OnOpened = [&](const std::string& p) {
    std::lock_guard lk(mu);
    opened.push_back(p);
  };
  auto first = Async([&] { return f.reg->Dial(base::Background(), "bbb", d.Fn(), {}); });
  ASSERT_TRUE(Eventually([&] { return d.calls == 1; }));
  auto second = Async([&] { return f.reg->Dial(base::Background(), "bbb", d.Fn(), {}); });
  // The joiner waits with a timer of its own.
  ASSERT_TRUE(f.clock.WaitForTimers(1, 20s));
  // A third dial that skips the look-up is refused by the reservation itself.
  auto third = f.reg->Reserve("bbb");
  d.gate->Raise();
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1) << r1.error().Message();
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ((*r1)->State().first, StateOpen);
  EXPECT_NE((*r1)->Tunnel(), nullptr);
  EXPECT_EQ((*r1)->Epoch(), 1u);
  EXPECT_EQ(opened, std::vector<std::string>{"bbb"});
  // An open entry refuses any reservation.
  auto again = f.reg->Reserve("bbb");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "already connected to bbb");
  (void)third;
}

TEST(Registry, DialViaPeerJoinsADialInProgress) {
  Fixture f("aaa");
  FakeDialer d{&f.clock};
  d.gate = std::make_shared<base::Signal>();
  auto first = Async([&] { return f.reg->Dial(base::Background(), "bbb", d.Fn(), {}); });
  ASSERT_TRUE(Eventually([&] { return d.calls == 1; }));
  std::atomic<int> asked{0};
  auto second = Async([&] {
    return f.reg->DialViaPeer(
        base::Background(), "bbb",
        [&](const std::string&) {
          ++asked;
          return base::Error();
        },
        0s, d.Fn(), {});
  });
  ASSERT_TRUE(f.clock.WaitForTimers(1, 20s));
  d.gate->Raise();
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(d.calls, 1);
}

TEST(Registry, AwaitGivesUpAfterOneMinute) {
  Fixture f("aaa");
  FakeDialer d{&f.clock};
  d.gate = std::make_shared<base::Signal>();
  auto first = Async([&] { return f.reg->Dial(base::Background(), "bbb", d.Fn(), {}); });
  ASSERT_TRUE(Eventually([&] { return d.calls == 1; }));
  auto second = Async([&] { return f.reg->Dial(base::Background(), "bbb", d.Fn(), {}); });
  ASSERT_TRUE(f.clock.WaitForTimers(1, 20s));
  f.clock.Advance(60s - 1ns);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  f.clock.Advance(1ns);
  auto r = second.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "gave up after 1m0s waiting for the negotiation already under way with bbb");
  // The first negotiation goes on.
  EXPECT_EQ(f.reg->Get("bbb").first->State().first, StateDialing);
  d.gate->Raise();
  ASSERT_TRUE(first.get());
}

// An incoming call while our own dial negotiates, from both sides of the comparison.
TEST(Registry, GlareRuleByDeviceID) {
  struct Case {
    std::string self;
    bool own_survives;
  };
  for (const Case& tc : {Case{"aaa", true}, Case{"ccc", false}}) {
    SCOPED_TRACE(tc.self);
    Fixture f(tc.self);
    FakeDialer d{&f.clock};
    d.gate = std::make_shared<base::Signal>();
    auto dial = Async([&] { return f.reg->Dial(base::Background(), "bbb", d.Fn(), {}); });
    ASSERT_TRUE(Eventually([&] { return d.calls == 1; }));
    auto waiter = Async([&] { return f.reg->Dial(base::Background(), "bbb", d.Fn(), {}); });
    ASSERT_TRUE(f.clock.WaitForTimers(1, 20s));
    auto [own, _] = f.reg->Get("bbb");
    auto in = f.reg->Reserve("bbb");
    if (tc.own_survives) {
      ASSERT_FALSE(in);
      EXPECT_EQ(in.error().Message(),
                "simultaneous dial with bbb: this end has the lower device id, so the incoming "
                "call is refused and our own attempt continues");
      d.gate->Raise();
      auto r = dial.get();
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, own);
      EXPECT_EQ(*waiter.get(), own);
      continue;
    }
    // The own entry left the map and its dial was cancelled; both callers now wait for the
    // incoming call's entry and get it once it is attached.
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_NE(*in, own);
    EXPECT_EQ((*in)->Epoch(), 2u);
    EXPECT_EQ(f.reg->Get("bbb").first, *in);
    ASSERT_TRUE(f.clock.WaitForTimers(2, 20s));  // both now wait on the new entry
    Link l = NewLink(f.clock);
    ASSERT_FALSE(f.reg->Attach(base::Background(), *in, l.answerer, true, nullptr, {}));
    auto r = dial.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, *in);
    EXPECT_EQ(*waiter.get(), *in);
    EXPECT_EQ(d.links.size(), 0u);  // the cancelled dial never produced a connection
  }
}

TEST(Registry, YieldedToNothing) {
  Fixture f("aaa");
  auto r = f.reg->Dial(
      base::Background(), "bbb",
      [](const base::Context&, const std::string&) -> base::Result<Dialed> {
        return base::Fail(base::Errorf("dialer: %w", ErrYielded));
      },
      f.events.Sink());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrYieldedToNothing));
  EXPECT_EQ(f.events.Count("conn.yielded_to_nothing"), 1u);
  EXPECT_FALSE(f.reg->Get("bbb").second);
}

TEST(Registry, DialErrorFailsAndRemovesAndANewReservationHasTheNextEpoch) {
  Fixture f("aaa");
  FakeDialer d{&f.clock};
  d.fail = base::NewError("no route");
  auto r = f.reg->Dial(base::Background(), "bbb", d.Fn(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no route");
  EXPECT_EQ(f.reg->Len(), 0u);
  d.fail = {};
  auto ok = f.reg->Dial(base::Background(), "bbb", d.Fn(), {});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Epoch(), 2u);
}

TEST(Registry, LimitsAndRoom) {
  Fixture f("aaa");
  for (int i = 0; i < DefaultMax; ++i) ASSERT_TRUE(f.reg->Reserve("p" + std::to_string(i)));
  auto r = f.reg->Reserve("another");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrTooManyConnections);
  // A failed entry is dropped before the count is checked.
  auto [p0, _] = f.reg->Get("p0");
  f.reg->Abandon(p0, base::NewError("x"));
  ASSERT_TRUE(f.reg->Reserve("p0"));

  Fixture g("aaa");
  g.reg->Room = [] { return false; };
  auto low = g.reg->Reserve("bbb");
  ASSERT_FALSE(low);
  EXPECT_TRUE(base::Is(low.error(), ErrTooManyConnections));
  EXPECT_EQ(low.error().Message(), "too many concurrent connections: this device is low on memory");
}

TEST(Registry, DialViaPeer) {
  // The peer's call arrives in time: no dial of our own.
  {
    Fixture f("ccc");
    FakeDialer d{&f.clock};
    std::atomic<int> asked{0};
    auto r = Async([&] {
      return f.reg->DialViaPeer(
          base::Background(), "bbb",
          [&](const std::string&) {
            ++asked;
            return base::Error();
          },
          0s, d.Fn(), f.events.Sink());
    });
    ASSERT_TRUE(f.clock.WaitForTimers(1, 20s));
    f.clock.Advance(3s);
    // The peer calls; the lower id does not matter for an entry that waits for that call.
    auto in = f.reg->Reserve("bbb");
    ASSERT_TRUE(in) << in.error().Message();
    ASSERT_TRUE(f.clock.WaitForTimers(1, 20s));
    Link l = NewLink(f.clock);
    ASSERT_FALSE(f.reg->Attach(base::Background(), *in, l.answerer, true, nullptr, {}));
    auto c = r.get();
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, *in);
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(f.events.Count("peer.dial_asked"), 1u);
    EXPECT_EQ(f.events.Count("peer.dial_arrived"), 1u);
  }
  // No call within the 4 s: our own dial.
  {
    Fixture f("aaa");
    FakeDialer d{&f.clock};
    auto r = Async([&] {
      return f.reg->DialViaPeer(
          base::Background(), "bbb", [](const std::string&) { return base::Error(); }, 0s,
          d.Fn(), f.events.Sink());
    });
    ASSERT_TRUE(f.clock.WaitForTimers(1, 20s));
    f.clock.Advance(4s - 1ns);
    EXPECT_EQ(d.calls, 0);
    f.clock.Advance(1ns);
    ASSERT_TRUE(r.get());
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(f.events.Count("peer.dial_not_answered"), 1u);
  }
  // Asking fails: our own dial at once.
  {
    Fixture f("aaa");
    FakeDialer d{&f.clock};
    auto r = f.reg->DialViaPeer(
        base::Background(), "bbb", [](const std::string&) { return base::NewError("down"); },
        0s, d.Fn(), f.events.Sink());
    ASSERT_TRUE(r);
    EXPECT_EQ(f.events.Count("peer.dial_ask_failed"), 1u);
    EXPECT_EQ(f.events.Count("peer.dial_asked"), 0u);
  }
}

TEST(Registry, CancelDialingPrefixesTheErrorWithTheMove) {
  Fixture f("aaa");
  FakeDialer d{&f.clock};
  d.gate = std::make_shared<base::Signal>();
  auto r = Async([&] { return f.reg->Dial(base::Background(), "bbb", d.Fn(), {}); });
  ASSERT_TRUE(Eventually([&] { return d.calls == 1; }));
  EXPECT_EQ(f.reg->CancelDialing(), 1);
  auto res = r.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrCutByMove));
  EXPECT_EQ(res.error().Message(), "the network this negotiation was using went away: context canceled");
  EXPECT_EQ(f.reg->Len(), 0u);
}

TEST(Registry, ShutDownWhileNegotiatingClosesAndReleasesTheResult) {
  Fixture f("aaa");
  auto gate = std::make_shared<base::Signal>();
  std::shared_ptr<FakePeer> made;
  std::atomic<int> released{0};
  std::atomic<bool> dialling{false};
  auto r = Async([&] {
    return f.reg->Dial(
        base::Background(), "bbb",
        [&](const base::Context&, const std::string&) -> base::Result<Dialed> {
          dialling = true;
          gate->Wait();  // ignores its context, as a dial that is already done would
          Link l = NewLink(f.clock);
          made = l.dialler;
          return Dialed{l.dialler, false, [&] { ++released; }};
        },
        {});
  });
  ASSERT_TRUE(Eventually([&] { return dialling.load(); }));
  EXPECT_TRUE(f.reg->Evict("bbb"));
  gate->Raise();
  auto res = r.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), ErrDroppedWhileDialing);
  EXPECT_EQ(made->Closes(), 1);
  EXPECT_EQ(released, 1);
}

TEST(Registry, AttachWithoutAPrimaryChannel) {
  Fixture f("aaa");
  auto [a, b] = proxytest::Twin(f.clock);
  auto bare = FakePeer::New(a, f.clock);
  auto in = f.reg->Reserve("bbb");
  ASSERT_TRUE(in);
  base::Error err = f.reg->Attach(base::Background(), *in, bare, true, nullptr, {});
  EXPECT_EQ(err.Message(), "no data channel");
  EXPECT_EQ(f.reg->Len(), 0u);
  EXPECT_EQ((*in)->State().first, StateFailed);
}

// --- Closing ---

struct Opened {
  std::shared_ptr<Conn> entry;
  Link link;
  std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
};

Opened OpenOne(Fixture& f, const std::string& peer) {
  Opened o;
  o.link = NewLink(f.clock);
  auto in = f.reg->Reserve(peer);
  EXPECT_TRUE(in);
  auto released = o.released;
  auto pc = o.link.dialler;
  EXPECT_FALSE(f.reg->Attach(base::Background(), *in, pc, false,
                             [released, pc] {
                               // The release comes only after the connection closed, or after
                               // the outwait.
                               ++*released;
                             },
                             f.events.Sink()));
  o.entry = *in;
  return o;
}

TEST(Registry, EvictReportsTheEpochAndReleasesAfterTheClose) {
  Fixture f("aaa");
  std::vector<Closed> reports;
  std::mutex mu;
  f.reg->OnClosed = [&](const Closed& c) {
    std::lock_guard lk(mu);
    reports.push_back(c);
  };
  Opened o = OpenOne(f, "bbb");
  EXPECT_TRUE(f.reg->Evict("bbb"));
  EXPECT_FALSE(f.reg->Evict("bbb"));
  EXPECT_EQ(o.link.dialler->Closes(), 1);
  EXPECT_EQ(*o.released, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].PeerID, "bbb");
  EXPECT_EQ(reports[0].Epoch, 1u);
  EXPECT_FALSE(reports[0].DivertedWayOut);
  EXPECT_EQ(o.entry->State().first, StateFailed);
  EXPECT_EQ(o.entry->Peer(), nullptr);
  EXPECT_EQ(o.entry->Tunnel(), nullptr);
  EXPECT_EQ(f.events.Count("conn.close_slow"), 0u);
  EXPECT_FALSE(f.reg->EvictClaimed("bbb"));
}

// How long the peer connection takes to close decides what is said about it.
TEST(Registry, CloseThenReleaseOnTheClock) {
  struct Case {
    base::Duration close;
    std::vector<std::string> kinds;  // in order
    std::vector<std::string> details;
  };
  const Case cases[] = {
      {400ms, {}, {}},
      {1200ms, {"conn.close_slow"}, {"1.2s"}},
      {5s, {"conn.close_outwaited", "conn.close_slow"}, {"3s", "5s"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(base::FormatDuration(tc.close));
    Fixture f("aaa");
    Opened o = OpenOne(f, "bbb");
    o.link.dialler->close_delay = tc.close;
    const size_t before = f.clock.PendingTimers();
    auto ev = Async([&] { return f.reg->Evict("bbb"); });
    ASSERT_TRUE(f.clock.WaitForTimers(before + 2, 20s));  // the outwait and the close
    if (tc.close > 3s) {
      f.clock.Advance(3s);
      ASSERT_TRUE(ev.get());
      EXPECT_EQ(*o.released, 1);  // released at the outwait, before the close ended
      EXPECT_FALSE(o.link.dialler->ClosedSignal()->Raised());
      f.clock.Advance(tc.close - 3s);
      ASSERT_TRUE(Eventually([&] { return f.events.Count("conn.close_slow") == 1; }));
    } else {
      f.clock.Advance(tc.close);
      ASSERT_TRUE(ev.get());
      EXPECT_EQ(*o.released, 1);
    }
    std::vector<std::string> kinds, details;
    for (const auto& e : f.events.All()) {
      if (e.kind.starts_with("conn.close")) {
        kinds.push_back(e.kind);
        details.push_back(e.detail);
      }
    }
    EXPECT_EQ(kinds, tc.kinds);
    EXPECT_EQ(details, tc.details);
  }
}

TEST(Registry, TheWatcherEvictsItsOwnEntryOnly) {
  Fixture f("aaa");
  int reports = 0;
  std::mutex mu;
  f.reg->OnClosed = [&](const Closed&) {
    std::lock_guard lk(mu);
    ++reports;
  };
  Opened one = OpenOne(f, "bbb");
  Opened two = OpenOne(f, "ddd");
  // The connection dies and, at the same moment, someone evicts the peer: one shutdown, one
  // report.
  one.link.dialler->Die();
  f.reg->Evict("bbb");
  ASSERT_TRUE(Eventually([&] { return one.link.dialler->Closes() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return reports == 1;
  }));
  EXPECT_EQ(*one.released, 1);

  // The hook of a replaced entry: the peer has a newer entry, which stays.
  f.reg->Close("ddd");
  Opened three = OpenOne(f, "ddd");
  two.link.dialler->Die();
  three.link.answerer->Die();  // the far end of the newest one: not its closed signal
  EXPECT_TRUE(f.reg->Get("ddd").second);
  EXPECT_EQ(f.reg->Get("ddd").first, three.entry);

  // The newest entry's own connection dies: evicted, conn.ended with no entries left.
  three.link.dialler->Die();
  ASSERT_TRUE(Eventually([&] { return !f.reg->Get("ddd").second; }));
  auto ended_for_ddd = [&] {
    std::vector<std::string> out;
    for (const auto& e : f.events.Of("conn.ended")) {
      if (e.peer_id == "ddd") out.push_back(e.detail);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return !ended_for_ddd().empty(); }));
  EXPECT_EQ(ended_for_ddd(), std::vector<std::string>{"0"});
}

TEST(Registry, CloseAllEmptiesAtOnceWithoutReports) {
  Fixture f("aaa");
  int reports = 0;
  f.reg->OnClosed = [&](const Closed&) { ++reports; };
  std::vector<Opened> all;
  for (const char* p : {"b1", "b2", "b3"}) all.push_back(OpenOne(f, p));
  f.reg->CloseAll();
  EXPECT_EQ(f.reg->Len(), 0u);
  EXPECT_EQ(reports, 0);
  for (const auto& o : all) {
    EXPECT_EQ(o.link.dialler->Closes(), 1);
    EXPECT_EQ(*o.released, 1);
  }
  EXPECT_EQ(f.events.Count("conn.ended"), 0u);
  // Epochs stay.
  auto again = f.reg->Reserve("b1");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Epoch(), 2u);
}

TEST(Registry, RepairAndMoves) {
  Fixture f("aaa");
  std::vector<std::string> starting;
  f.reg->OnRepairStarting = [&](const std::string& p) { starting.push_back(p); };
  Opened o = OpenOne(f, "bbb");
  ASSERT_TRUE(f.reg->Reserve("ccc"));  // dialling, no connection yet
  EXPECT_EQ(f.reg->RepairPaths(), 1);
  EXPECT_EQ(starting, std::vector<std::string>{"bbb"});
  EXPECT_EQ(o.link.dialler->Repairs(), std::vector<std::string>{"this machine moved"});

  EXPECT_TRUE(f.reg->RepairPeer("bbb", f.events.Sink(), "asked by a person"));
  EXPECT_FALSE(f.reg->RepairPeer("ccc", f.events.Sink(), "x"));
  EXPECT_FALSE(f.reg->RepairPeer("zzz", f.events.Sink(), "x"));
  EXPECT_FALSE(f.reg->RepairPeer("zzz", {}, "x"));
  std::vector<std::string> details;
  for (const auto& e : f.events.Of("peer.repair_not_started")) details.push_back(e.detail);
  EXPECT_EQ(details, (std::vector<std::string>{"repair: still negotiating, no route yet",
                                               "repair: no connection in the registry"}));

  EXPECT_EQ(f.reg->OpenPeers(), std::vector<std::string>{"bbb"});
  o.link.dialler->on_relay_ = true;
  EXPECT_TRUE(f.reg->OnRelay("bbb"));
  EXPECT_FALSE(f.reg->OnRelay("ccc"));
  auto ip = base::net::IP::Parse("198.51.100.7");
  ASSERT_TRUE(ip);
  o.link.dialler->SetReflexives({*ip});
  EXPECT_EQ(f.reg->RemoteReflexives().size(), 1u);

  // A diverted way out drops connections that ever connected; the report says so.
  std::vector<Closed> reports;
  std::mutex mu;
  f.reg->OnClosed = [&](const Closed& c) {
    std::lock_guard lk(mu);
    reports.push_back(c);
  };
  EXPECT_EQ(f.reg->DropDiverted(), 0);
  o.link.dialler->ever_connected_ = true;
  EXPECT_EQ(f.reg->DropDiverted(), 1);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return reports.size() == 1;
  }));
  EXPECT_TRUE(reports[0].DivertedWayOut);
}

TEST(Registry, TookIdleAndFlows) {
  Fixture f("aaa");
  Fixture far("bbb");
  // The far registry serves what ours opens, through a pipe it keeps open.
  struct Kept {
    std::mutex mu;
    std::vector<std::shared_ptr<base::net::Conn>> ends;
  };
  auto kept = std::make_shared<Kept>();
  far.reg->DialTarget = [kept](const base::Context&, std::string_view)
      -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto [x, y] = base::net::Pipe();
    std::lock_guard lk(kept->mu);
    kept->ends.push_back(y);
    return x;
  };
  auto open_pair = [&](const std::string& near_id, const std::string& far_id) {
    Link l = NewLink(f.clock);
    auto near_entry = f.reg->Reserve(near_id);
    auto far_entry = far.reg->Reserve(far_id);
    EXPECT_FALSE(f.reg->Attach(base::Background(), *near_entry, l.dialler, false, nullptr, {}));
    EXPECT_FALSE(far.reg->Attach(base::Background(), *far_entry, l.answerer, true, nullptr, {}));
    return (*near_entry)->Tunnel();
  };
  auto t1 = open_pair("p1", "q1");
  auto t2 = open_pair("p2", "q2");
  const proxy::Target target{"127.0.0.1", 9};
  auto s1 = t1->Open(base::Background(), target);
  ASSERT_TRUE(s1) << s1.error().Message();
  auto s2 = t2->Open(base::Background(), target);
  ASSERT_TRUE(s2) << s2.error().Message();
  (void)(*s2)->Close();  // the second tunnel goes idle
  EXPECT_EQ(f.reg->Flows(), (std::pair<int64_t, uint64_t>{1, 1}));
  EXPECT_FALSE(f.reg->TookIdle());  // a stream is in use; the idle flag is consumed
  EXPECT_FALSE(f.reg->TookIdle());
  (void)(*s1)->Close();
  EXPECT_TRUE(f.reg->TookIdle());
  EXPECT_FALSE(f.reg->TookIdle());
}

TEST(Registry, ServesNothingWithItsHooksUnset) {
  Fixture f("aaa");
  Fixture far("bbb");
  // The far registry is given a dialler alone, which records what it is asked and connects
  // nowhere: no admission, no offers, nothing allowed on that machine.
  std::mutex mu;
  std::vector<std::string> asked;
  far.reg->DialTarget =
      [&](const base::Context&,
          std::string_view address) -> base::Result<std::shared_ptr<base::net::Conn>> {
    std::lock_guard lk(mu);
    asked.emplace_back(address);
    return base::Fail(base::NewError("connects nowhere"));
  };
  Link l = NewLink(f.clock);
  auto near_entry = f.reg->Reserve("bbb");
  auto far_entry = far.reg->Reserve("aaa");
  ASSERT_FALSE(f.reg->Attach(base::Background(), *near_entry, l.dialler, false, nullptr, {}));
  ASSERT_FALSE(far.reg->Attach(base::Background(), *far_entry, l.answerer, true, nullptr,
                               far.events.Sink()));
  auto tunnel = (*near_entry)->Tunnel();
  auto open = proxy::WithStatus(
      [tunnel](std::string_view) -> proxy::OpenFunc {
        return [tunnel](const base::Context& ctx, const proxy::Target& t) {
          return tunnel->Open(ctx, t);
        };
      },
      f.clock);
  const proxy::Target targets[] = {
      {"localhost", 22}, {"::1", 22}, {"169.254.169.254", 80}, {"203.0.113.9", 443}};
  for (const auto& t : targets) {
    auto s = open("bbb")(base::Background(), t);
    EXPECT_FALSE(s) << t.String();
  }
  ASSERT_TRUE(
      Eventually([&] { return far.events.Count("service.dial_failed") == std::size(targets); }));
  for (const auto& e : far.events.Of("service.dial_failed")) {
    EXPECT_TRUE(base::Is(e.err, proxy::ErrNotAdmitted)) << e.target << ": " << e.err.Message();
  }
  std::lock_guard lk(mu);
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace vantrel::registry
