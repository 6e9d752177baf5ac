#include "internal/daemon/proxy/serve.h"

#include <ifaddrs.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/syscall_error.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/proxytest/events.h"
#include "internal/daemon/proxy/proxytest/eventually.h"
#include "internal/daemon/proxy/proxytest/socat.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/proxy/tunnel.h"

namespace vantrel::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::Events;
using proxytest::Eventually;
using proxytest::Socat;
using proxytest::TwinTunnels;
using proxytest::TwinTunnelsOptions;

constexpr auto kHang = 20s;

std::unique_ptr<Socat> StartEcho(const std::string& network) {
  auto s = Socat::Echo(network);
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

Target TargetOf(const Socat& s) { return Target{"127.0.0.1", s.Port()}; }

// The first message the serving side sends: the status byte, or 0 when the stream ended first.
uint8_t StatusOf(Stream& s) {
  auto* m = dynamic_cast<MessageStream*>(&s);
  std::array<uint8_t, kMaxMessage> buf;
  auto got = m->ReadDataChannel(buf);
  if (!got || got->n != 1) return 0;
  return buf[0];
}

std::string Echo(Stream& s, const std::string& text) {
  if (!s.Write(text)) return "(write failed)";
  std::string got;
  std::array<uint8_t, kMaxMessage> buf;
  while (got.size() < text.size()) {
    auto n = s.Read(buf);
    if (!n) return got + "(" + n.error().Message() + ")";
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

// Doors by name: "echo" and "echo2" reach the address, the others fail as named.
class FakeDoors final : public Doors {
 public:
  explicit FakeDoors(std::string address) : address_(std::move(address)) {}
  base::Result<std::shared_ptr<base::net::Conn>> Dial(const base::Context& ctx,
                                                      const std::string& door, const std::string&,
                                                      const std::string& scope) override {
    {
      std::lock_guard lk(mu_);
      scopes_.push_back(door + "=" + scope);
    }
    if (door == "echo" || door == "echo2") return DialLocal(ctx, address_);
    if (door == "soon") return base::Fail(ErrDoorNotUpYet);
    if (door == "gone") return base::Fail(ErrDoorLost);
    if (door == "broken") return base::Fail(base::NewError("the door server crashed"));
    if (door == "slow") {
      ctx.Done().Wait();
      return base::Fail(ctx.Err());
    }
    return base::Fail(ErrDoorNotOffered);
  }
  std::vector<std::string> Scopes() {
    std::lock_guard lk(mu_);
    return scopes_;
  }

 private:
  const std::string address_;
  std::mutex mu_;
  std::vector<std::string> scopes_;
};

TEST(Accept, StatusByteForEveryOutcome) {
  auto echo = StartEcho("tcp");
  ASSERT_TRUE(echo);
  const Target reachable = TargetOf(*echo);
  auto closed_port = base::net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(closed_port);
  const Target unreachable{"127.0.0.1", (*closed_port)->LocalAddr().IPPort()->Port()};
  (void)(*closed_port)->Close();

  struct Case {
    std::string name;
    std::string label;
    bool admitted = true;
    std::string scope;
    bool knows_why = false;
    bool offers_exit = false;
    uint8_t want;
    base::Error want_err;  // what "service.dial_failed" carries, when it is sent
  };
  const std::string reach = reachable.Label();
  // An outside address is the exit's offer; 127.0.0.1 is this device's own.
  const std::string outside = "tcp1:192.0.2.1:443";
  const std::vector<Case> cases = {
      {"reached, under flow control", reach, true, "", false, false, kStatusReachedFlow, {}},
      {"target refuses", unreachable.Label(), true, "", false, false, kStatusNoTarget, {}},
      {"not admitted, older peer", reach, false, "", false, false, kStatusNoTarget, ErrNotAdmitted},
      {"not admitted, peer knows why", reach, false, "", true, false, kStatusNotAdmitted,
       ErrNotAdmitted},
      {"a scope never grants a target", reach, true, "files:/tmp", true, false, kStatusNotAdmitted,
       ErrNotAdmitted},
      {"exit target, no exit offered", outside, true, "", false, false, kStatusNoTarget,
       ErrExitNotOffered},
      {"exit target, no exit offered, peer knows why", outside, true, "", true, false,
       kStatusNotAdmitted, ErrExitNotOffered},
      {"door not offered", "door1:printer", true, "", false, false, kStatusNotOffered,
       ErrDoorNotOffered},
      {"door not up yet", "door1:soon", true, "", false, false, kStatusNotUpYet, ErrDoorNotUpYet},
      {"door lost", "door1:gone", true, "", false, false, kStatusLost, ErrDoorLost},
      {"door fails otherwise", "door1:broken", true, "", false, false, kStatusNoTarget, {}},
      {"door not admitted, older peer", "door1:echo", false, "", false, false, kStatusNotOffered,
       ErrNotAdmitted},
      {"door not admitted, peer knows why", "door1:echo", false, "", true, false,
       kStatusNotAdmitted, ErrNotAdmitted},
      {"door reached", "door1:echo", true, "", false, false, kStatusReachedFlow, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events b_events;
    TwinTunnelsOptions o;
    o.b_events = b_events.Sink();
    o.b_local.dial = DialLocal;
    o.b_local.doors = std::make_shared<FakeDoors>(echo->Address());
    o.b_local.admit = [&c](const base::Context&, const std::string& peer, const Ask&) {
      EXPECT_EQ(peer, "peer-a");
      return Admission{c.scope, c.admitted};
    };
    o.b_local.knows_why = [&c](const std::string&) { return c.knows_why; };
    o.b_local.offer_of = [](const Ask& ask) {
      if (!ask.door.empty()) return std::string(DoorOffer(ask.door));
      return ask.target.host == "127.0.0.1" ? std::string() : std::string("exit");
    };
    o.b_local.offers_exit = [&c] { return c.offers_exit; };
    TwinTunnels tt(std::move(o));

    DataChannelInit init;
    init.id = 3;
    init.protocol = "fc1";
    auto dc = tt.a_conn->CreateDataChannel(c.label, init);
    ASSERT_TRUE(dc);
    auto raw = (*dc)->DetachWithDeadline();
    ASSERT_TRUE(raw);
    auto s = std::make_shared<TunnelStream>(*raw, *dc, 3, nullptr, nullptr, TunnelStream::Hooks{});
    EXPECT_EQ(StatusOf(*s), c.want);
    if (c.want == kStatusReachedFlow) {
      auto flow = MaybeFlow(s, true);
      EXPECT_EQ(Echo(*flow, "served " + c.name), "served " + c.name);
      EXPECT_FALSE(flow->Close());
      ASSERT_TRUE(Eventually([&] { return b_events.Count("serve.closed") == 1; }));
      EXPECT_EQ(b_events.Count("service.dial_failed"), 0u);
    } else {
      ASSERT_TRUE(Eventually([&] { return b_events.Count("service.dial_failed") == 1; }));
      const auto failed = b_events.Of("service.dial_failed")[0];
      EXPECT_EQ(failed.peer_id, "peer-a");
      EXPECT_EQ(failed.target, c.label.starts_with("door1:") ? c.label : c.label.substr(5));
      if (c.want_err) {
        EXPECT_TRUE(base::Is(failed.err, c.want_err)) << failed.err.Message();
      }
      // The refused stream is closed after its status.
      std::array<uint8_t, kMaxMessage> buf;
      EXPECT_FALSE(s->Read(buf));
      EXPECT_EQ(b_events.Count("serve.started"), 0u);
    }
    EXPECT_FALSE(s->Close());
  }
}

TEST(Accept, AdmissionAndConnectShareTenSeconds) {
  base::VirtualClock clock;
  Events b_events;
  TwinTunnelsOptions o;
  o.clock = &clock;
  o.b_events = b_events.Sink();
  auto doors = std::make_shared<FakeDoors>("127.0.0.1:9");
  o.b_local.doors = doors;
  o.b_local.admit = [&clock](const base::Context& ctx, const std::string&, const Ask&) {
    // Admission takes 4 s of the ten.
    (void)clock.Sleep(ctx, 4s);
    return Admission{"", true};
  };
  TwinTunnels tt(std::move(o));
  DataChannelInit init;
  init.id = 3;
  auto dc = tt.a_conn->CreateDataChannel("door1:slow", init);
  ASSERT_TRUE(dc);
  auto raw = (*dc)->DetachWithDeadline();
  ASSERT_TRUE(raw);
  auto s = std::make_shared<TunnelStream>(*raw, *dc, 3, nullptr, nullptr, TunnelStream::Hooks{});
  auto status = std::async(std::launch::async, [s] { return StatusOf(*s); });
  ASSERT_TRUE(clock.WaitForTimers(2, kHang));  // the ten seconds and the admission's four
  clock.Advance(4s);
  ASSERT_TRUE(Eventually([&] { return doors->Scopes().size() == 1; }));
  clock.Advance(6s - 1ns);
  EXPECT_EQ(status.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1ns);
  ASSERT_EQ(status.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(status.get(), kStatusNoTarget);
  ASSERT_TRUE(Eventually([&] { return b_events.Count("service.dial_failed") == 1; }));
  EXPECT_TRUE(base::Is(b_events.Of("service.dial_failed")[0].err, base::kDeadlineExceeded));
}

TEST(Accept, ScopedDoorAndRecheck) {
  auto echo = StartEcho("tcp");
  ASSERT_TRUE(echo);
  auto doors = std::make_shared<FakeDoors>(echo->Address());
  auto inbound = NewInbound();
  auto uses = NewUses();
  std::mutex mu;
  std::string refused_door;  // guarded by mu
  AdmitFunc admit = [&](const base::Context&, const std::string&, const Ask& ask) {
    std::lock_guard lk(mu);
    return Admission{ask.door == "echo2" ? "ro" : "", ask.door != refused_door};
  };
  TwinTunnelsOptions o;
  o.b_local.doors = doors;
  o.b_local.admit = admit;
  o.b_local.inbound = inbound;
  o.b_local.uses = uses;
  o.b_local.offer_of = [](const Ask& ask) { return std::string(DoorOffer(ask.door)); };
  TwinTunnels tt(std::move(o));

  auto one = tt.a->OpenDoor(base::Background(), "echo");
  ASSERT_TRUE(one) << one.error().Message();
  auto two = tt.a->OpenDoor(base::Background(), "echo2");
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(Echo(**one, "one"), "one");
  EXPECT_EQ(Echo(**two, "two"), "two");
  EXPECT_EQ(doors->Scopes(), (std::vector<std::string>{"echo=", "echo2=ro"}));
  EXPECT_EQ(inbound->Len(), 2u);
  EXPECT_EQ(uses->Peers("echo"), std::vector<std::string>{"peer-a"});

  // Nothing changed: nothing ends.
  EXPECT_EQ(inbound->Recheck(base::Background(), admit), 0);
  {
    std::lock_guard lk(mu);
    refused_door = "echo2";
  }
  EXPECT_EQ(inbound->Recheck(base::Background(), admit), 1);
  std::array<uint8_t, kMaxMessage> buf;
  EXPECT_FALSE((*two)->Read(buf)) << "the refused stream ended";
  EXPECT_EQ(Echo(**one, "still here"), "still here");
  ASSERT_TRUE(Eventually([&] { return inbound->Len() == 1; }));
  EXPECT_TRUE(Eventually([&] { return uses->Peers("echo2").empty(); }));
  // A scope that changes ends the stream as well.
  AdmitFunc narrower = [](const base::Context&, const std::string&, const Ask&) {
    return Admission{"narrower", true};
  };
  EXPECT_EQ(inbound->Recheck(base::Background(), narrower), 1);
  ASSERT_TRUE(Eventually([&] { return inbound->Len() == 0; }));
  EXPECT_FALSE((*one)->Close());
  EXPECT_FALSE((*two)->Close());
}

// A stream cut off because its admission was withdrawn leaves the target with a reset, not with
// an end it could take for the whole of what it was sent.
TEST(Accept, AWithdrawnAdmissionResetsTheTarget) {
  auto target = *base::net::Listen("tcp", "127.0.0.1:0");
  auto inbound = NewInbound();
  std::atomic<bool> admitted{true};
  AdmitFunc admit = [&](const base::Context&, const std::string&, const Ask&) {
    return Admission{"", admitted.load()};
  };
  TwinTunnelsOptions o;
  o.b_local.inbound = inbound;
  o.b_local.admit = admit;
  TwinTunnels tt(std::move(o));
  auto accepted = std::async(std::launch::async, [&] { return target->Accept(); });
  const Target to{"127.0.0.1", target->LocalAddr().IPPort()->Port()};
  auto opened = tt.a->Open(base::Background(), to);
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_EQ(StatusOf(**opened), kStatusReachedFlow);
  auto s = MaybeFlow(*opened, true);
  ASSERT_EQ(accepted.wait_for(kHang), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(s->Write(std::string_view("part of a request")));
  std::array<uint8_t, 64> buf;
  ASSERT_TRUE((*conn)->Read(buf));

  admitted = false;
  EXPECT_EQ(inbound->Recheck(base::Background(), admit), 1);
  (void)(*conn)->SetReadDeadline(base::RealClock().Now() + kHang);
  base::Error end;
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n) {
      end = n.error();
      break;
    }
  }
  EXPECT_EQ(base::ErrnoOf(end), ECONNRESET) << end.Message();
  (void)s->Close();
  (void)(*conn)->Close();
  (void)target->Close();
}

TEST(Accept, LaneLivesAsLongAsItsDoorStream) {
  auto echo = StartEcho("tcp");
  ASSERT_TRUE(echo);
  Events b_events;
  auto a_lanes = NewLanes();
  auto b_lanes = NewLanes();
  TwinTunnelsOptions o;
  o.a_local.lanes = a_lanes;  // a's UDP exit hands lane datagrams to its lanes
  o.b_local.lanes = b_lanes;
  o.b_local.doors = std::make_shared<FakeDoors>(echo->Address());
  o.b_events = b_events.Sink();
  TwinTunnels tt(std::move(o));

  Lanes::InLane in = a_lanes->OpenIn();
  auto s = tt.a->OpenDoor(base::Background(), "echo/" + in.token);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(Eventually([&] { return b_events.Count("serve.started") == 1; }));
  const std::string picture = "a frame of the picture";
  EXPECT_FALSE(b_lanes->SendOut(
      in.token,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(picture.data()), picture.size())));
  auto got = in.queue->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), picture);

  EXPECT_FALSE((*s)->Close());
  ASSERT_TRUE(Eventually([&] { return b_events.Count("serve.closed") == 1; }));
  EXPECT_TRUE(b_events.Of("serve.closed")[0].detail.starts_with("lane carrier sent=1 dropped=0"))
      << b_events.Of("serve.closed")[0].detail;
  // The lane is unbound as the serve winds down, just after it says the stream closed.
  EXPECT_TRUE(Eventually([&] { return base::Is(b_lanes->SendOut(in.token, {}), ErrNoLane); }))
      << "unbound with the stream";
  in.close();
}

TEST(Accept, RefusalWords) {
  struct Case {
    base::Error err;
    std::string word;
  };
  const std::vector<Case> cases = {
      {RefusedHere(ErrDoorNotOffered), "not-admitted"},
      {ErrNotAdmitted, "not-admitted"},
      {ErrDoorNotOffered, "not-offered"},
      {base::Errorf("opening: %w", ErrDoorNotUpYet), "not-up-yet"},
      {ErrDoorLost, "lost"},
      {base::NewError("anything else"), ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefusalWord(c.err), c.word) << c.err.Message();
    if (c.word.empty() || c.err == ErrNotAdmitted) continue;
    base::Error back = RefusalFromWord(c.word);
    EXPECT_EQ(RefusalWord(back), c.word);
  }
  base::Error refused = RefusalFromWord("not-admitted");
  EXPECT_TRUE(base::Is(refused, ErrNotAdmitted));
  EXPECT_TRUE(base::Is(refused, ErrDoorNotOffered));
  EXPECT_FALSE(RefusalFromWord("perhaps"));
  EXPECT_EQ(DoorStatus(ErrNotAdmitted), kStatusNotOffered);
}

TEST(Accept, ListenIsLoopbackOnly) {
  auto l = Listen(0);
  ASSERT_TRUE(l) << l.error().Message();
  const auto addr = (*l)->LocalAddr().IPPort();
  EXPECT_EQ(addr->Addr().String(), "127.0.0.1");
  auto again = Listen(addr->Port());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with(
      "listening on 127.0.0.1:" + std::to_string(addr->Port()) + ": "))
      << again.error().Message();
  EXPECT_FALSE((*l)->Close());
}

// A dialler that records what it is asked for and connects nowhere: the far end of an in-memory
// pipe stands in for the target.
class RecordingDial {
 public:
  DialFunc Func() {
    return [this](const base::Context&,
                  std::string_view address) -> base::Result<std::shared_ptr<base::net::Conn>> {
      auto [near, far] = base::net::Pipe();
      std::lock_guard lk(mu_);
      asked_.emplace_back(address);
      kept_.push_back(far);
      return near;
    };
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<std::shared_ptr<base::net::Conn>> kept_;
};

// Opens a stream by its label on side a and gives the status side b answered with.
uint8_t StatusForLabel(TwinTunnels& tt, const std::string& label, uint16_t id) {
  DataChannelInit init;
  init.id = id;
  init.protocol = "fc1";
  auto dc = tt.a_conn->CreateDataChannel(label, init);
  if (!dc) return 0;
  auto raw = (*dc)->DetachWithDeadline();
  if (!raw) return 0;
  auto s = std::make_shared<TunnelStream>(*raw, *dc, id, nullptr, nullptr, TunnelStream::Hooks{});
  const uint8_t status = StatusOf(*s);
  (void)s->Close();
  return status;
}

// This machine's interface addresses other than loopback and link-local ones.
std::vector<base::net::IP> OutsideAddressesOfThisMachine() {
  std::vector<base::net::IP> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    auto ap = base::net::AddrPort::FromSockaddr(i->ifa_addr);
    if (ap && !ap->Addr().IsLoopback() && !ap->Addr().IsLinkLocalUnicast()) {
      out.push_back(ap->Addr());
    }
  }
  ::freeifaddrs(list);
  return out;
}

TEST(Accept, TheExitCarriesNothingIntoThisMachine) {
  struct Case {
    std::string target;
    std::string dialled;  // empty: refused before any dial
  };
  std::vector<Case> cases = {
      {"127.0.0.1:22", ""},
      {"127.1:22", ""},
      {"0:22", ""},
      {"2130706433:22", ""},
      {"0x7f.1:22", ""},
      {"0177.0.0.1:22", ""},
      {"[::ffff:127.0.0.1]:22", ""},
      {"[::1]:22", ""},
      {"0.0.0.0:22", ""},
      {"[::]:22", ""},
      {"169.254.169.254:80", ""},
      {"[fe80::1]:22", ""},
      // The device name router's form for this device's own services: its admission decides.
      {"localhost:22", "localhost:22"},
      {"LocalHost:8080", "LocalHost:8080"},
      // Other hosts are dialled at the address that was checked.
      {"203.0.113.9:443", "203.0.113.9:443"},
      {"[2001:db8::9]:443", "[2001:db8::9]:443"},
  };
  for (const auto& ip : OutsideAddressesOfThisMachine()) {
    cases.push_back({base::net::AddrPort(ip, 22).String(), ""});
  }
  RecordingDial dial;
  Events b_events;
  TwinTunnelsOptions o;
  o.b_events = b_events.Sink();
  o.b_local = Local{};
  o.b_local.dial = dial.Func();
  o.b_local.admit = [](const base::Context&, const std::string&, const Ask&) {
    return Admission{"", true};
  };
  o.b_local.knows_why = [](const std::string&) { return true; };
  o.b_local.offers_exit = [] { return true; };
  TwinTunnels tt(std::move(o));

  std::vector<std::string> want_dialled;
  size_t refused = 0;
  uint16_t id = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const uint8_t status = StatusForLabel(tt, "tcp1:" + c.target, id);
    id += 2;
    if (!c.dialled.empty()) {
      EXPECT_EQ(status, kStatusReachedFlow);
      want_dialled.push_back(c.dialled);
      continue;
    }
    EXPECT_EQ(status, kStatusNotAdmitted);
    ++refused;
    ASSERT_TRUE(Eventually([&] { return b_events.Count("service.dial_failed") == refused; }));
    const base::Error err = b_events.Of("service.dial_failed").back().err;
    EXPECT_TRUE(base::Is(err, ErrExitNotOffered)) << err.Message();
    EXPECT_TRUE(base::Is(err, ErrNotAdmitted)) << err.Message();
  }
  EXPECT_EQ(dial.Asked(), want_dialled);
}

TEST(Accept, ThisMachineCanBeAllowed) {
  RecordingDial dial;
  TwinTunnelsOptions o;
  o.b_local.dial = dial.Func();
  o.b_local.allow_local_targets = true;
  TwinTunnels tt(std::move(o));
  EXPECT_EQ(StatusForLabel(tt, "tcp1:127.0.0.1:22", 3), kStatusReachedFlow);
  EXPECT_EQ(StatusForLabel(tt, "tcp1:169.254.169.254:80", 5), kStatusReachedFlow);
  EXPECT_EQ(dial.Asked(), (std::vector<std::string>{"127.0.0.1:22", "169.254.169.254:80"}));
}

TEST(Accept, UnsetHooksServeNothing) {
  RecordingDial dial;
  Events b_events;
  TwinTunnelsOptions o;
  o.b_events = b_events.Sink();
  o.b_local = Local{};
  o.b_local.dial = dial.Func();
  TwinTunnels tt(std::move(o));
  struct Case {
    std::string label;
    uint8_t status;
  };
  const Case cases[] = {
      {"tcp1:localhost:22", kStatusNoTarget},       {"tcp1:[::1]:22", kStatusNoTarget},
      {"tcp1:169.254.169.254:80", kStatusNoTarget}, {"tcp1:203.0.113.9:443", kStatusNoTarget},
      {"door1:files", kStatusNotOffered},
  };
  uint16_t id = 3;
  for (const Case& c : cases) {
    EXPECT_EQ(StatusForLabel(tt, c.label, id), c.status) << c.label;
    id += 2;
  }
  ASSERT_TRUE(Eventually([&] { return b_events.Count("service.dial_failed") == 5; }));
  for (const auto& e : b_events.Of("service.dial_failed")) {
    EXPECT_TRUE(base::Is(e.err, ErrNotAdmitted)) << e.target << ": " << e.err.Message();
  }
  EXPECT_TRUE(dial.Asked().empty());

  // An admission alone does not make this device an exit: the offer of an outside target is the
  // exit, which is not offered while nothing says it is.
  EXPECT_EQ(DefaultOfferOf(Ask{.target = {"203.0.113.9", 443}}), "exit");
  EXPECT_EQ(DefaultOfferOf(Ask{.target = {"LOCALHOST", 80}}), "");
  EXPECT_EQ(DefaultOfferOf(Ask{.target = {"::1", 80}}), "");
  EXPECT_TRUE(ExitRefused(nullptr, nullptr, Ask{.target = {"203.0.113.9", 443}}));
  EXPECT_FALSE(ExitRefused(nullptr, nullptr, Ask{.target = {"localhost", 443}}));
}

}  // namespace
}  // namespace vantrel::proxy
