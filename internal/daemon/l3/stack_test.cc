// The stack on a device made of a socket pair: the test thread plays the programs with a second
// core at the pair's other end; the opener is the test's, its streams in memory with an echo at
// the far end.
#include "internal/daemon/l3/stack.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/l3/l3test/faulty.h"
#include "internal/daemon/l3/testutil_test.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/proxytest/memstream.h"
#include "internal/daemon/proxy/splice.h"
#include "netstack/pair_test_util.h"

namespace vantrel::l3 {
namespace {

using namespace std::chrono_literals;
using netstack::Addr;
using netstack::Tuple;
using netstack::TCPState;

struct Events {
  std::mutex mu;
  std::vector<event::Event> all;
  event::Emit Sink() {
    return [this](const event::Event& e) {
      std::lock_guard lk(mu);
      all.push_back(e);
    };
  }
  std::vector<event::Event> Of(const std::string& kind) {
    std::lock_guard lk(mu);
    std::vector<event::Event> out;
    for (auto& e : all) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
};

struct Fixture {
  std::shared_ptr<netstack::testing::PairDevice> dev;
  netstack::testing::Programs p;
  std::shared_ptr<Stack> st = Stack::Make();
  Events ev;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  std::vector<base::TaskHandle> echoes;
  std::mutex mu;
  std::vector<proxy::Target> opened;

  explicit Fixture(const std::function<void(Stack&)>& set = nullptr) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    dev = std::make_shared<netstack::testing::PairDevice>(sv[0]);
    p.fd = sv[1];
    st->events = ev.Sink();
    // The programs send from 198.18.0.1 (this machine's address on the TUN) and, in one test,
    // from 10.9.9.9 (another machine routing through this one).
    st->local_source = [](const Addr& a) { return a != Addr::V4(10, 9, 9, 9); };
    st->names = NewNames();
    st->suffix = "vantrel.internal";
    st->carry = [](const base::Context&, const std::string& name) {
      return name == "nas" ? CarriedByDevice : NotCarried;
    };
    st->open = [this](const base::Context&, const proxy::Target& t)
        -> base::Result<std::shared_ptr<proxy::Stream>> { return Echo(t); };
    if (set) set(*st);
    EXPECT_FALSE(st->Start(ctx.first, dev));
  }
  ~Fixture() {
    ctx.second();
    st->Wait();
    for (auto& e : echoes) e.Join();
    ::close(p.fd);
  }

  // A stream whose far end echoes what it reads.
  std::shared_ptr<proxy::Stream> Echo(const proxy::Target& t) {
    auto [near, far] = proxytest::MemPair();
    std::lock_guard lk(mu);
    opened.push_back(t);
    echoes.push_back(base::Go("echo", [far = far] {
      std::vector<uint8_t> buf(proxy::kMaxMessage);
      for (;;) {
        auto n = far->Read(buf);
        if (!n || !far->Write(std::span(buf).first(*n))) break;
      }
      (void)far->Close();
    }));
    return near;
  }

  // The same under credit flow control at both ends.
  std::shared_ptr<proxy::Stream> FlowEcho(const proxy::Target& t) {
    auto [near, far] = proxytest::MemPair();
    auto far_flow = proxy::MaybeFlow(far, true);
    std::lock_guard lk(mu);
    opened.push_back(t);
    echoes.push_back(base::Go("echo", [far = far_flow] {
      std::vector<uint8_t> buf(proxy::kMaxMessage);
      for (;;) {
        auto n = far->Read(buf);
        if (!n || !far->Write(std::span(buf).first(*n))) break;
      }
      (void)far->Close();
    }));
    return proxy::MaybeFlow(near, true);
  }

  netstack::ConnID Connect(Addr dst, uint16_t port, uint16_t from = 40000) {
    const Tuple t{{Addr::V4(198, 18, 0, 1), from}, {dst, port}};
    auto id = p.s.Connect(t);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  bool Reset(netstack::ConnID id) {
    auto info = p.s.Info(id);
    return !info || info->state == TCPState::kClosed;
  }
};

TEST(Stack, AConnectionCompletesOnlyOnceTheFarDeviceSaidYesAndCarriesBytes) {
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  Fixture* fx = nullptr;
  Fixture f([&](Stack& s) {
    s.open = [&, answered](const base::Context&, const proxy::Target& t)
        -> base::Result<std::shared_ptr<proxy::Stream>> {
      answered.wait();
      return fx->Echo(t);
    };
  });
  fx = &f;
  auto ip = f.st->names->Lease("nas.vantrel.internal");
  ASSERT_TRUE(ip);
  auto id = f.Connect(Addr::FromIP(*ip), 443);
  // The SYN is held while the far device has not answered.
  EXPECT_FALSE(f.p.PumpUntil([&] { return f.p.s.Info(id)->state != TCPState::kSynSent; }, 300ms));
  answer.set_value();
  ASSERT_TRUE(f.p.PumpUntil([&] { return f.p.s.Info(id)->state == TCPState::kEstablished; }));
  ASSERT_TRUE(f.p.s.Write(id, std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>("hello"), 5)));
  std::string got;
  ASSERT_TRUE(f.p.PumpUntil([&] {
    std::vector<uint8_t> buf(64);
    if (auto r = f.p.s.Read(id, buf); r && *r) got.append(buf.begin(), buf.begin() + *r);
    return got == "hello";
  }));
  std::lock_guard lk(f.mu);
  ASSERT_EQ(f.opened.size(), 1u);
  EXPECT_EQ(f.opened[0], (proxy::Target{"nas.vantrel.internal", 443}));
}

TEST(Stack, RefusalsAreResetsAndOnlyRealFailuresAreReported) {
  struct Case {
    const char* name;
    base::Error open_err;     // what the opener gives (nil: it opens)
    bool six = false;         // an IPv6 destination
    bool leased = true;       // the destination is a leased placeholder
    const char* event = nullptr;  // the route failure's target, when one is reported
  };
  const Case cases[] = {
      {"no lease", {}, false, false, "198.18.0.9:443"},
      {"ipv6", {}, true, true, nullptr},
      {"refused by the device", proxy::RefusedHere(proxy::ErrNoTarget), false, true, nullptr},
      {"no status", proxy::ErrNoStatus, false, true, nullptr},
      {"tunnel dead", proxy::ErrTunnelDead, false, true, "nas.vantrel.internal:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> opens{0};
    Fixture f([&](Stack& s) {
      s.open = [&](const base::Context&, const proxy::Target&)
          -> base::Result<std::shared_ptr<proxy::Stream>> {
        opens++;
        return base::Fail(c.open_err);
      };
    });
    Addr dst = Addr::V4(198, 18, 0, 9);
    if (c.leased) dst = Addr::FromIP(*f.st->names->Lease("nas.vantrel.internal"));
    if (c.six) {
      const uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
      dst = Addr::From6(v6);
      const uint8_t src[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      auto id = f.p.s.Connect(Tuple{{Addr::From6(src), 40000}, {dst, 443}});
      ASSERT_TRUE(id);
      ASSERT_TRUE(f.p.PumpUntil([&] { return f.Reset(*id); }));
    } else {
      auto id = f.Connect(dst, 443);
      ASSERT_TRUE(f.p.PumpUntil([&] { return f.Reset(id); }));
    }
    // The report follows the reset.
    if (c.event) {
      EXPECT_TRUE(f.p.PumpUntil([&] { return !f.ev.Of("tun.route_failed").empty(); }));
    } else {
      f.p.PumpUntil([] { return false; }, 100ms);
    }
    auto failed = f.ev.Of("tun.route_failed");
    if (c.event) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].target, c.event);
    } else {
      EXPECT_TRUE(failed.empty());
    }
    EXPECT_EQ(opens.load(), c.leased && !c.six ? 1 : 0);
  }
}

TEST(Stack, DNSAtAnyDestinationIsAnsweredByTheBuiltInServer) {
  Fixture f;
  const Tuple t{{Addr::V4(198, 18, 0, 1), 5353}, {Addr::V4(8, 8, 8, 8), 53}};
  auto id = f.p.s.OpenUDP(t);
  ASSERT_TRUE(id);
  ASSERT_FALSE(f.p.s.WriteUDP(*id, dnstest::Query(7, "nas.vantrel.internal")));
  std::vector<uint8_t> reply;
  ASSERT_TRUE(f.p.PumpUntil([&] {
    auto d = f.p.s.ReadUDP(*id);
    if (d) reply.assign(d->payload.bytes().begin(), d->payload.bytes().end());
    return d.has_value();
  }));
  ASSERT_GE(reply.size(), 16u) << testing::PrintToString(reply);
  const uint8_t* a = reply.data() + reply.size() - 4;
  auto name = f.st->names->Name(Addr::From4(a).ToIP());
  ASSERT_TRUE(name) << "the answer is a leased placeholder";
  EXPECT_TRUE(name->starts_with("nas")) << *name;
}

TEST(Stack, CapturedUDPIsCarriedAndAnsweredFromTheAddressItWentTo) {
  auto [near, far] = proxytest::MemPair();
  auto carrier = proxy::NewUDPCarrier(near);
  auto far_carrier = proxy::NewUDPCarrier(far);
  Fixture f([&](Stack& s) {
    s.open_udp = [&](const base::Context&, const proxy::Target& t) -> base::Result<UDPOpened> {
      return UDPOpened{carrier, t, "nas"};
    };
  });
  const Addr a1 = Addr::FromIP(*f.st->names->Lease("nas.vantrel.internal"));
  const Addr a2 = Addr::FromIP(*f.st->names->Lease("printer.vantrel.internal"));
  const Addr me = Addr::V4(198, 18, 0, 1);
  std::vector<netstack::UDPID> ids;
  for (Addr to : {a1, a2}) {
    auto id = f.p.s.OpenUDP(Tuple{{me, 5000}, {to, 7}});
    ASSERT_TRUE(id);
    ids.push_back(*id);
    const std::string m = "to " + to.String();
    ASSERT_FALSE(f.p.s.WriteUDP(*id, std::span<const uint8_t>(
                                          reinterpret_cast<const uint8_t*>(m.data()), m.size())));
  }
  // Both reach the device in one flow, each under its own target.
  std::vector<std::pair<uint32_t, proxy::Target>> got;
  auto reader = base::Go("far", [&] {
    for (int i = 0; i < 2; i++) {
      proxy::UDPFrame fr;
      if (far_carrier->Read(fr)) return;
      got.push_back({fr.flow, fr.target});
      (void)far_carrier->Send(fr.flow, fr.target, fr.target.host == "printer.vantrel.internal"
                                                      ? std::span<const uint8_t>(
                                                            reinterpret_cast<const uint8_t*>("P"), 1)
                                                      : std::span<const uint8_t>(
                                                            reinterpret_cast<const uint8_t*>("N"), 1));
    }
  });
  std::map<netstack::UDPID, std::string> replies;
  ASSERT_TRUE(f.p.PumpUntil([&] {
    for (auto id : ids) {
      if (auto d = f.p.s.ReadUDP(id)) {
        replies[id].append(d->payload.bytes().begin(), d->payload.bytes().end());
      }
    }
    return replies.size() == 2;
  }));
  reader.Join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, got[1].first) << "one flow for one sender and one device";
  // The program's endpoint for each destination only takes what comes from that destination.
  EXPECT_EQ(replies[ids[0]], "N");
  EXPECT_EQ(replies[ids[1]], "P");
  ASSERT_EQ(f.st->Flows()->Flows().size(), 1u);
  EXPECT_EQ(f.st->Flows()->Flows()[0].sockets, 2u);

  // A placeholder without a lease is dropped and reported.
  auto lost = f.p.s.OpenUDP(Tuple{{me, 5001}, {Addr::V4(198, 18, 0, 9), 7}});
  ASSERT_FALSE(f.p.s.WriteUDP(*lost, std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>("x"), 1)));
  ASSERT_TRUE(f.p.PumpUntil([&] { return !f.ev.Of("tun.route_failed").empty(); }));
  EXPECT_EQ(f.ev.Of("tun.route_failed")[0].target, "198.18.0.9:7");
  (void)far->Close();
}

TEST(Stack, ADeviceThatFailsKillsTheStackAndItsConnections) {
  Fixture f;
  auto ip = f.st->names->Lease("nas.vantrel.internal");
  auto id = f.Connect(Addr::FromIP(*ip), 80);
  ASSERT_TRUE(f.p.PumpUntil([&] { return f.p.s.Info(id)->state == TCPState::kEstablished; }));
  ASSERT_NE(f.st->Dead(), nullptr);
  EXPECT_FALSE(f.st->Dead()->Raised());
  f.dev->fail_ = true;
  // Anything that wakes the loop lets it meet the failure.
  ASSERT_TRUE(f.p.s.Write(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
  ASSERT_TRUE(f.p.PumpUntil([&] { return f.st->Dead()->Raised(); }));
  auto died = f.ev.Of("tun.died");
  ASSERT_EQ(died.size(), 1u);
  EXPECT_TRUE(died[0].err.Message().starts_with("l3: reading packets: ")) << died[0].err.Message();
  // The running connection was closed with the stack's endpoints: its stream ended too.
  EXPECT_EQ(f.st->Driver()->Usage().tcp_endpoints, 0u);
  ASSERT_TRUE(f.p.PumpUntil([&] {
    std::lock_guard lk(f.mu);
    return f.echoes.size() == 1 && f.echoes[0].Finished();
  }));
  // No task is admitted any more: a new SYN goes unanswered.
  auto late = f.Connect(Addr::FromIP(*ip), 81, 40001);
  EXPECT_FALSE(f.p.PumpUntil([&] { return f.p.s.Info(late)->state != TCPState::kSynSent; }, 200ms));
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.opened.size(), 1u);
}

// Writes the TUN refuses (its interface set down) drop their packets: the stack tells the first
// failure once and lives on, its connection with it.
TEST(Stack, AFailedWriteIsToldAndTheStackLivesOn) {
  Fixture f;
  auto ip = f.st->names->Lease("nas.vantrel.internal");
  auto id = f.Connect(Addr::FromIP(*ip), 80);
  ASSERT_TRUE(f.p.PumpUntil([&] { return f.p.s.Info(id)->state == TCPState::kEstablished; }));
  f.dev->fail_writes_ = true;
  // The echo's answer is what the stack cannot write.
  ASSERT_TRUE(f.p.s.Write(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
  ASSERT_TRUE(f.p.PumpUntil([&] { return f.st->Driver()->WriteFailures() >= 2; }));
  auto told = f.ev.Of("tun.write_failed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].err.Message(), "netstack: writing packets: input/output error");
  EXPECT_FALSE(f.st->Dead()->Raised());
  EXPECT_TRUE(f.ev.Of("tun.died").empty());
  f.dev->fail_writes_ = false;
  std::string got;
  ASSERT_TRUE(f.p.PumpUntil([&] {
    std::vector<uint8_t> buf(16);
    auto r = f.p.s.Read(id, buf);
    if (r && *r > 0) got.append(reinterpret_cast<const char*>(buf.data()), *r);
    return got == "x";
  }));
  EXPECT_FALSE(f.st->Dead()->Raised());
}

TEST(Stack, PacketsFromOtherMachinesAreDroppedAndCounted) {
  std::atomic<int> opens{0};
  Fixture f([&](Stack& s) {
    s.open = [&](const base::Context&, const proxy::Target&)
        -> base::Result<std::shared_ptr<proxy::Stream>> {
      opens++;
      return base::Fail(proxy::ErrNoTarget);
    };
  });
  const Addr to = Addr::FromIP(*f.st->names->Lease("nas.vantrel.internal"));
  auto id = f.p.s.Connect(Tuple{{Addr::V4(10, 9, 9, 9), 40000}, {to, 443}});
  ASSERT_TRUE(id);
  auto dns = f.p.s.OpenUDP(Tuple{{Addr::V4(10, 9, 9, 9), 5353}, {Addr::V4(8, 8, 8, 8), 53}});
  ASSERT_FALSE(f.p.s.WriteUDP(*dns, dnstest::Query(1, "nas.vantrel.internal")));
  ASSERT_TRUE(f.p.PumpUntil([&] { return f.st->FromElsewhere() >= 2; }));
  f.p.PumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(f.p.s.Info(*id)->state, TCPState::kSynSent) << "neither answered nor reset";
  EXPECT_FALSE(f.p.s.ReadUDP(*dns));
  EXPECT_EQ(opens.load(), 0);
  // This machine's own program still gets through.
  auto mine = f.Connect(to, 443);
  ASSERT_TRUE(f.p.PumpUntil([&] { return f.Reset(mine); }));
  EXPECT_EQ(opens.load(), 1);
}

TEST(LocalAddrs, KnowsThisMachinesAddresses) {
  auto l = LocalAddrs::Open();
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_TRUE((*l)->Has(Addr::V4(127, 0, 0, 1)));
  EXPECT_FALSE((*l)->Has(Addr::V4(192, 0, 2, 77))) << "a documentation address is no one's";
}

TEST(Stack, StartsWithoutAnOpenerNever) {
  auto st = Stack::Make();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  auto dev = std::make_shared<netstack::testing::PairDevice>(sv[0]);
  EXPECT_TRUE(base::Is(st->Start(base::Background(), dev), ErrNoOpener));
  EXPECT_EQ(st->Dead(), nullptr);
  ::close(sv[1]);
}

TEST(Stack, MTUAndBuffersFromTheEnvironment) {
  for (auto [mtu, want] : {std::pair<uint32_t, uint32_t>{0, 1280}, {1420, 1420}}) {
    Fixture f([mtu = mtu](Stack& s) { s.mtu = mtu; });
    EXPECT_EQ(f.st->Driver()->MTU(), want);
  }
  struct Case {
    const char* value;
    uint32_t want;
  };
  for (const Case& c : {Case{"abc", 262144}, {"0", 262144}, {"-5", 262144}, {"", 262144},
                        {"1048576", 1048576}, {"12x", 262144}}) {
    ::setenv("VANTREL_L3_RCVBUF", c.value, 1);
    EXPECT_EQ(EnvBytes32("VANTREL_L3_RCVBUF", 262144), c.want) << c.value;
  }
  ::unsetenv("VANTREL_L3_RCVBUF");
  EXPECT_EQ(EnvBytes32("VANTREL_L3_RCVBUF", 262144), 262144u);
  // A size the core cannot take (below its minimum) fails the start.
  ::setenv("VANTREL_L3_SNDBUF", "100", 1);
  auto st = Stack::Make();
  st->open = [](const base::Context&, const proxy::Target&)
      -> base::Result<std::shared_ptr<proxy::Stream>> { return base::Fail(proxy::ErrNoTarget); };
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  auto dev = std::make_shared<netstack::testing::PairDevice>(sv[0]);
  base::Error e = st->Start(base::Background(), dev);
  ::unsetenv("VANTREL_L3_SNDBUF");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("l3: setting the send buffer: ")) << e.Message();
  ::close(sv[1]);
}


// The relay carries established connections on readiness notices: an idle one holds no task.
TEST(Stack, IdleConnectionsHoldNoTaskOfTheirOwn) {
 for (bool flow : {false, true}) {
  SCOPED_TRACE(flow ? "under flow control" : "plain streams");
  Fixture* fx = nullptr;
  Fixture f([&](Stack& s) {
    if (!flow) return;
    // Both ends under credit flow control, as the far device answers a stream that asked.
    s.open = [&](const base::Context&, const proxy::Target& t)
        -> base::Result<std::shared_ptr<proxy::Stream>> { return fx->FlowEcho(t); };
  });
  fx = &f;
  const Addr to = Addr::FromIP(*f.st->names->Lease("nas.vantrel.internal"));
  constexpr int kConns = 20;
  std::vector<netstack::ConnID> ids;
  for (int i = 0; i < kConns; i++) ids.push_back(f.Connect(to, 80, static_cast<uint16_t>(41000 + i)));
  for (auto id : ids) {
    ASSERT_TRUE(f.p.s.Write(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
  }
  int echoed = 0;
  ASSERT_TRUE(f.p.PumpUntil([&] {
    std::vector<uint8_t> buf(8);
    for (auto id : ids) {
      if (auto r = f.p.s.Read(id, buf); r && *r) echoed += static_cast<int>(*r);
    }
    return echoed == kConns;
  }));
  EXPECT_EQ(f.st->Relayed(), static_cast<size_t>(kConns));
  ASSERT_TRUE(f.p.PumpUntil([&] {
    for (const base::TaskInfo& t : base::LiveTasks()) {
      if (t.name == "l3.handle" || t.name.starts_with("splice") || t.name == "flow receive") {
        return false;
      }
    }
    return true;
  }, 5s)) << base::DumpTasks();
  // Closing from the program's side ends each one's stream.
  for (auto id : ids) f.p.s.Close(id);
  ASSERT_TRUE(f.p.PumpUntil([&] { return f.st->Relayed() == 0; }));
  ASSERT_TRUE(f.p.PumpUntil([&] {
    std::lock_guard lk(f.mu);
    for (auto& e : f.echoes) {
      if (!e.Finished()) return false;
    }
    return true;
  }));
 }
}

// The far end of the one stream a test's opener made, shared with the opener's task.
template <typename S>
class FarEnd {
 public:
  void Set(std::shared_ptr<S> s) {
    std::lock_guard lk(mu_);
    s_ = std::move(s);
  }
  std::shared_ptr<S> Get() {
    std::lock_guard lk(mu_);
    return s_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<S> s_;
};

// A connection from the programs to the device "nas" on port 80, once it is established.
netstack::ConnID ConnectToNas(Fixture& f) {
  const Addr to = Addr::FromIP(*f.st->names->Lease("nas.vantrel.internal"));
  auto id = f.Connect(to, 80);
  EXPECT_TRUE(f.p.PumpUntil([&] { return f.p.s.Info(id)->state == TCPState::kEstablished; }));
  return id;
}

TEST(Stack, AProgramThatStopsReadingIsCutOffAfterTheStallLimitOnTheClock) {
  base::VirtualClock vc;
  FarEnd<proxytest::MemStream> far;
  Fixture f([&](Stack& s) {
    s.clock = &vc;
    s.open = [&](const base::Context&, const proxy::Target&)
        -> base::Result<std::shared_ptr<proxy::Stream>> {
      auto [n, fr] = proxytest::MemPair();
      far.Set(fr);
      return std::shared_ptr<proxy::Stream>(n);
    };
  });
  auto id = ConnectToNas(f);
  std::shared_ptr<proxytest::MemStream> fs = far.Get();
  ASSERT_TRUE(fs);
  // Far more than the program's window and the connection's send buffer hold.
  std::vector<uint8_t> chunk(proxy::kMaxMessage, 'z');
  for (int i = 0; i < 2048; i++) ASSERT_TRUE(fs->Write(chunk));
  uint32_t held = 0;
  ASSERT_TRUE(f.p.PumpUntil([&] {
    const uint32_t now = f.p.s.Info(id)->readable;
    const bool still = now > 0 && now == held;
    held = now;
    return still;
  }, 10s));
  f.p.PumpUntil([] { return false; }, 200ms);
  vc.Advance(4s);
  f.p.PumpUntil([] { return false; }, 200ms);
  EXPECT_FALSE(fs->Closed()) << "cut off before the limit";
  // Zero-window probes may let a message through now and then, but one waits out the limit.
  for (int i = 0; i < 20 && !fs->Closed(); i++) {
    vc.Advance(1s);
    f.p.PumpUntil([&] { return fs->Closed(); }, 100ms);
  }
  EXPECT_TRUE(fs->Closed());
  EXPECT_TRUE(f.p.PumpUntil([&] { return f.st->Relayed() == 0; }, 5s));
  EXPECT_TRUE(f.ev.Of("tun.splice_crashed").empty());
  // The program is told its bytes stopped short: a reset, not an end.
  EXPECT_TRUE(f.p.PumpUntil([&] { return base::Is(f.p.s.ConnError(id), netstack::ErrConnReset); }))
      << f.p.s.ConnError(id).Message();
}

// The program reads an end only after every byte of a stream that ended; a stream that failed
// under its bytes reaches it as a reset, whatever it had read by then.
TEST(Stack, AnEndReachesTheProgramAsAFinOnlyWhenTheStreamEndedWhole) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "the stream fails" : "the stream ends");
    FarEnd<proxytest::MemStream> far;
    Fixture f([&](Stack& s) {
      s.open = [&](const base::Context&, const proxy::Target&)
          -> base::Result<std::shared_ptr<proxy::Stream>> {
        auto [n, fr] = proxytest::MemPair();
        far.Set(fr);
        if (broken) {
          return std::shared_ptr<proxy::Stream>(
              std::make_shared<l3test::FaultyStream>(n, l3test::FaultyStream::kBreaksAtEnd));
        }
        return std::shared_ptr<proxy::Stream>(n);
      };
    });
    auto id = ConnectToNas(f);
    std::shared_ptr<proxytest::MemStream> fs = far.Get();
    ASSERT_TRUE(fs);
    // More than the connection's send buffer: bytes are still on their way at the stream's end.
    const auto body = l3test::SendBodyAndClose(*fs, 600);
    ASSERT_TRUE(body);
    std::vector<uint8_t> got;
    const base::Error end = f.p.ReadToEnd(id, got, 10s);
    ASSERT_TRUE(end) << "no end after " << got.size() << " bytes";
    if (broken) {
      EXPECT_TRUE(base::Is(end, netstack::ErrConnReset)) << end.Message();
      EXPECT_LE(got.size(), body->size());
    } else {
      EXPECT_TRUE(base::Is(end, base::kEOF)) << end.Message();
      EXPECT_TRUE(got == *body) << got.size();
    }
    EXPECT_TRUE(f.p.PumpUntil([&] { return f.st->Relayed() == 0; }, 5s));
  }
}

// A large body from a stream under flow control reaches the program whole and in order: the
// relay reads the stream many messages at a time and keeps what the connection does not take at
// once, also while the program stops reading for a while.
std::vector<uint8_t> Body(size_t n) {
  std::vector<uint8_t> body(n);
  uint32_t x = 12345;
  for (auto& b : body) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return body;
}

// The capture's opener for the flow-control tests: in-memory stream pairs under flow control,
// the far end of the last one opened kept in `far`.
std::function<void(Stack&)> OpensFlowStreams(FarEnd<proxy::Stream>& far) {
  return [&far](Stack& s) {
    s.open = [&far](const base::Context&, const proxy::Target&)
        -> base::Result<std::shared_ptr<proxy::Stream>> {
      auto [n, fr] = proxytest::MemPair();
      far.Set(proxy::MaybeFlow(fr, true));
      return proxy::MaybeFlow(n, true);
    };
  };
}

TEST(Stack, ABodyUnderFlowControlReachesTheProgramWhole) {
  FarEnd<proxy::Stream> far;
  Fixture f(OpensFlowStreams(far));
  auto id = ConnectToNas(f);
  std::shared_ptr<proxy::Stream> fs = far.Get();
  ASSERT_TRUE(fs);
  const std::vector<uint8_t> body = Body(3 << 20);
  auto writer = std::async(std::launch::async, [&] {
    for (size_t off = 0; off < body.size(); off += 60000) {
      const size_t n = std::min<size_t>(60000, body.size() - off);
      if (!fs->Write(std::span<const uint8_t>(body).subspan(off, n))) return false;
    }
    return true;
  });
  // The program reads nothing for a while: the connection fills and the relay holds the rest.
  f.p.PumpUntil([] { return false; }, 200ms);
  std::vector<uint8_t> got;
  ASSERT_TRUE(f.p.PumpUntil([&] {
    std::vector<uint8_t> buf(256 * 1024);
    while (auto r = f.p.s.Read(id, buf)) {
      if (*r == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    return got.size() >= body.size();
  }, 30s)) << got.size();
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(got == body);
  (void)fs->Close();
  EXPECT_TRUE(f.p.PumpUntil([&] { return f.st->Relayed() == 0; }, 5s));
}

// The other way: a large body from the program reaches the far end whole and in order, the
// relay writing the stream as far as its credit goes, also while the far end stops reading for
// a while; the program's end reaches the far end after the last byte.
TEST(Stack, ABodyFromTheProgramUnderFlowControlReachesTheFarEndWhole) {
  FarEnd<proxy::Stream> far;
  Fixture f(OpensFlowStreams(far));
  auto id = ConnectToNas(f);
  std::shared_ptr<proxy::Stream> fs = far.Get();
  ASSERT_TRUE(fs);
  auto* far_flow = dynamic_cast<proxy::FlowStream*>(fs.get());
  ASSERT_TRUE(far_flow);
  const std::vector<uint8_t> body = Body(3 << 20);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(100000);
    // The far end reads nothing until a whole window waits for it: the relay has used all its
    // credit and waits for more.
    if (!base::testwait::Eventually(
            [&] { return far_flow->GetStats().queued >= proxy::FlowWindow; })) {
      return std::pair(got, base::Errorf("the window never filled"));
    }
    for (;;) {
      auto n = fs->Read(buf);
      if (!n) return std::pair(got, n.error());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  size_t sent = 0;
  bool closed = false;
  const bool done = f.p.PumpUntil([&] {
    while (sent < body.size()) {
      auto w = f.p.s.Write(id, std::span<const uint8_t>(body).subspan(sent));
      if (!w || *w == 0) break;
      sent += *w;
    }
    if (sent == body.size() && !closed) closed = !f.p.s.CloseWrite(id);
    return closed && reader.wait_for(0s) == std::future_status::ready;
  }, 30s);
  // A reader still waiting is let go.
  if (!done) (void)fs->Close();
  ASSERT_TRUE(done) << sent << " sent, " << far_flow->GetStats().consumed << " read";
  auto [got, end] = reader.get();
  EXPECT_TRUE(base::Is(end, base::kEOF)) << end.Message();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  EXPECT_TRUE(f.p.PumpUntil([&] { return f.st->Relayed() == 0; }, 5s));
}

TEST(Stack, ACrashCarryingAConnectionIsReportedAndEndsOnlyIt) {
  std::vector<std::shared_ptr<proxytest::MemStream>> fars;
  std::mutex far_mu;
  Fixture f([&](Stack& s) {
    s.open = [&](const base::Context&, const proxy::Target&)
        -> base::Result<std::shared_ptr<proxy::Stream>> {
      auto [n, fr] = proxytest::MemPair();
      std::lock_guard lk(far_mu);
      fars.push_back(fr);
      return std::shared_ptr<proxy::Stream>(
          std::make_shared<l3test::FaultyStream>(n, l3test::FaultyStream::kWritesThrow));
    };
  });
  const Addr to = Addr::FromIP(*f.st->names->Lease("nas.vantrel.internal"));
  auto quiet = f.Connect(to, 80, 40001);
  auto id = f.Connect(to, 443, 40002);
  ASSERT_TRUE(f.p.PumpUntil([&] {
    return f.p.s.Info(id)->state == TCPState::kEstablished &&
           f.p.s.Info(quiet)->state == TCPState::kEstablished;
  }));
  ASSERT_TRUE(f.p.s.Write(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)));
  ASSERT_TRUE(f.p.PumpUntil([&] { return !f.ev.Of("tun.splice_crashed").empty(); }));
  auto crashed = f.ev.Of("tun.splice_crashed");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(crashed[0].target, "nas.vantrel.internal:443");
  EXPECT_TRUE(base::Is(crashed[0].err, proxy::ErrPanicked));
  EXPECT_NE(crashed[0].err.Message().find("the write broke"), std::string::npos);
  ASSERT_TRUE(f.p.PumpUntil([&] { return f.st->Relayed() == 1; }));
  EXPECT_NE(f.p.s.Info(quiet)->state, TCPState::kClosed);
}

}  // namespace
}  // namespace vantrel::l3
