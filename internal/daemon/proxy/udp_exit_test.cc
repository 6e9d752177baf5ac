#include "internal/daemon/proxy/udp_exit.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/socket.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/proxytest/echo.h"
#include "internal/daemon/proxy/proxytest/events.h"
#include "internal/daemon/proxy/proxytest/eventually.h"
#include "internal/daemon/proxy/proxytest/memstream.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/proxy/tunnel.h"

namespace vantrel::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::Events;
using proxytest::Eventually;

constexpr auto kHang = 20s;

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::unique_ptr<proxytest::UDPEchoServer> StartEcho() {
  auto s = proxytest::UDPEchoServer::Start();
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

// A flow's socket that says whether it was closed.
class Watched final : public base::net::PacketConn {
 public:
  explicit Watched(std::shared_ptr<base::net::PacketConn> inner) : inner_(std::move(inner)) {}
  base::Result<Packet> ReadFrom(std::span<uint8_t> p) override { return inner_->ReadFrom(p); }
  base::Error WriteTo(std::span<const uint8_t> p, const base::net::AddrPort& to) override {
    return inner_->WriteTo(p, to);
  }
  base::Error SetDeadline(base::Time t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Error Close() override {
    ++closes_;
    return inner_->Close();
  }
  int Closes() const { return closes_.load(); }

 private:
  const std::shared_ptr<base::net::PacketConn> inner_;
  std::atomic<int> closes_{0};
};

// The sockets the exit opened, in order.
struct Sockets {
  std::mutex mu;
  std::vector<std::shared_ptr<Watched>> opened;
  std::atomic<int> failures_left{0};

  UDPDialFunc Dial() {
    return
        [this](const base::Context& ctx) -> base::Result<std::shared_ptr<base::net::PacketConn>> {
          if (failures_left > 0) {
            --failures_left;
            return base::Fail(base::NewError("out of sockets"));
          }
          auto c = ListenUDPLocal(ctx);
          if (!c) return c;
          auto w = std::make_shared<Watched>(*c);
          std::lock_guard lk(mu);
          opened.push_back(w);
          return std::shared_ptr<base::net::PacketConn>(w);
        };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return opened.size();
  }
  int Closes(size_t i) {
    std::lock_guard lk(mu);
    return opened.at(i)->Closes();
  }
};

struct Reply {
  uint32_t flow = 0;
  Target target;
  std::string data;
};

// An exit serving one end of an in-memory pair; the test is the peer on the other end.
// An exit over an in-memory carrier. Unless a test says otherwise, every target is admitted, the
// device offers the exit, and the test's echo on this machine may be reached.
class ExitRig {
 public:
  explicit ExitRig(UDPExitOptions options, UDPDialFunc dial = nullptr,
                   UDPResolveFunc resolve = nullptr) {
    if (!options.admit) {
      options.admit = [](const base::Context&, const std::string&, const Ask&) {
        return Admission{"", true};
      };
    }
    if (!options.offers_exit) options.offers_exit = [] { return true; };
    options.allow_local_targets = true;
    std::tie(near_, far_) = proxytest::MemPair();
    peer_ = NewUDPCarrier(near_);
    exit = NewUDPExit(NewUDPCarrier(far_), std::move(dial), std::move(resolve), "peer-a",
                      events.Sink(), std::move(options));
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    served = std::async(std::launch::async, [e = exit, c = ctx] { return e->Serve(c); });
    reader_ = std::thread([this] {
      UDPFrame f;
      while (!peer_->Read(f)) {
        replies_->Send(Reply{f.flow, f.target, std::string(f.data.begin(), f.data.end())});
      }
      replies_->Close();
    });
  }
  ~ExitRig() {
    cancel();
    (void)near_->Close();
    if (served.valid()) served.wait();
    reader_.join();
  }

  void Send(uint32_t flow, const Target& t, const std::string& data) {
    EXPECT_FALSE(peer_->Send(flow, t, Bytes(data)));
  }
  void SendClose(uint32_t flow) { EXPECT_FALSE(peer_->SendClose(flow)); }
  void SendRaw(const std::vector<uint8_t>& message) { EXPECT_TRUE(near_->Write(message)); }
  std::optional<Reply> Next(base::Duration wait = kHang) {
    std::optional<Reply> got;
    base::Select({base::OnRecv(replies_, got),
                  base::OnTimeout(std::chrono::duration_cast<base::Duration>(wait))});
    return got;
  }
  // Closes the peer's end: the exit's channel fails.
  void CloseChannel() { (void)near_->Close(); }

  Events events;
  std::shared_ptr<UDPExit> exit;
  base::Context ctx;
  base::CancelFunc cancel;
  std::future<base::Error> served;

 private:
  std::shared_ptr<proxytest::MemStream> near_, far_;
  std::shared_ptr<UDPCarrier> peer_;
  std::shared_ptr<base::Chan<Reply>> replies_ = base::MakeChan<Reply>(1024);
  std::thread reader_;
};

TEST(UDPExit, RepliesComeBackUnderTheNameThePeerUsed) {
  auto echo = StartEcho();
  ASSERT_TRUE(echo);
  const int port = echo->Port();
  // The peer names the echo "echo.test"; anything else is resolved as usual.
  UDPResolveFunc resolve = [port](const base::Context& ctx,
                                  const Target& t) -> base::Result<base::net::AddrPort> {
    if (t.host == "echo.test") return base::net::AddrPort(base::net::IP::V4(127, 0, 0, 1), port);
    return ResolveUDPLocal(ctx, t);
  };
  Sockets sockets;
  ExitRig rig(UDPExitOptions{}, sockets.Dial(), resolve);

  rig.Send(7, Target{"echo.test", port}, "by name");
  auto named = rig.Next();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->flow, 7u);
  EXPECT_EQ(named->target, (Target{"echo.test", port}));
  EXPECT_EQ(named->data, "by name");

  // Another flow asks for the same place by number, and hears back by number.
  rig.Send(8, Target{"127.0.0.1", port}, "by number");
  auto numbered = rig.Next();
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->flow, 8u);
  EXPECT_EQ(numbered->target, (Target{"127.0.0.1", port}));
  EXPECT_EQ(numbered->data, "by number");

  // More datagrams of a flow reuse its socket; an empty datagram is a datagram.
  rig.Send(7, Target{"echo.test", port}, "again");
  ASSERT_TRUE(rig.Next());
  EXPECT_EQ(sockets.Count(), 2u);
  EXPECT_EQ(rig.exit->Flows(), 2u);

  // A malformed frame between two good ones is skipped.
  rig.Send(9, Target{"127.0.0.1", port}, "before");
  rig.SendRaw({1, 0, 0, 0, 9, 0, 0, 1});
  rig.Send(9, Target{"127.0.0.1", port}, "after");
  auto before = rig.Next();
  auto after = rig.Next();
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->data + " " + after->data, "before after");

  // Close frames retire flows; one for a flow that does not exist does nothing.
  rig.SendClose(1234);
  rig.SendClose(8);
  ASSERT_TRUE(Eventually([&] { return sockets.Closes(1) == 1; }));
  EXPECT_EQ(rig.exit->Flows(), 2u);
  EXPECT_EQ(sockets.Closes(0), 0);
  rig.Send(8, Target{"127.0.0.1", port}, "a new flow");
  ASSERT_TRUE(rig.Next());
  EXPECT_EQ(sockets.Count(), 4u) << "a retired flow id opens a fresh socket";
  EXPECT_EQ(rig.events.Count("service.dial_failed"), 0u);

  // The channel failing ends the exit with every flow closed.
  rig.CloseChannel();
  ASSERT_EQ(rig.served.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(base::Is(rig.served.get(), base::kEOF));
  EXPECT_EQ(rig.exit->Flows(), 0u);
  for (size_t i = 0; i < sockets.Count(); ++i) EXPECT_EQ(sockets.Closes(i), 1) << i;
}

TEST(UDPExit, IdleFlowsAreSweptAfterTenMinutes) {
  auto echo = StartEcho();
  ASSERT_TRUE(echo);
  const Target target{"127.0.0.1", echo->Port()};
  base::VirtualClock clock;
  UDPExitOptions options;
  options.clock = &clock;
  Sockets sockets;
  ExitRig rig(options, sockets.Dial());
  ASSERT_TRUE(clock.WaitForTimers(1, kHang));  // the sweep's ticker

  clock.Advance(30s);
  rig.Send(1, target, "one");
  ASSERT_TRUE(rig.Next());  // its reply touches the flow at 30 s as well
  clock.Advance(90s);
  rig.Send(2, target, "two");
  ASSERT_TRUE(rig.Next());
  // At 600 s flow 1 has been idle 570 s; at 660 s, 630 s and it goes; flow 2 has been idle 540 s
  // and stays.
  clock.Advance(480s);
  EXPECT_EQ(rig.exit->Flows(), 2u);
  clock.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return rig.exit->Flows() == 1; }));
  EXPECT_EQ(sockets.Closes(0), 1);
  EXPECT_EQ(sockets.Closes(1), 0);
  clock.Advance(120s);
  ASSERT_TRUE(Eventually([&] { return rig.exit->Flows() == 0; }));
  EXPECT_EQ(sockets.Closes(1), 1);
}

TEST(UDPExit, FlowsPerPeerAreCappedOldestIdleFirst) {
  auto echo = StartEcho();
  ASSERT_TRUE(echo);
  const Target target{"127.0.0.1", echo->Port()};
  base::VirtualClock clock;
  UDPExitOptions options;
  options.clock = &clock;
  options.max_flows = 3;
  Sockets sockets;
  ExitRig rig(options, sockets.Dial());

  for (uint32_t flow : {1, 2, 3}) {
    rig.Send(flow, target, "hello");
    ASSERT_TRUE(rig.Next());
    clock.Advance(1s);
  }
  rig.Send(1, target, "flow 1 is busy again");  // now flow 2 has been idle longest
  ASSERT_TRUE(rig.Next());
  clock.Advance(1s);
  rig.Send(4, target, "one more");
  ASSERT_TRUE(rig.Next());
  EXPECT_EQ(rig.exit->Flows(), 3u);
  EXPECT_EQ(sockets.Closes(1), 1) << "flow 2's socket made room";
  EXPECT_EQ(sockets.Closes(0) + sockets.Closes(2), 0);
  EXPECT_EQ(kMaxExitFlows, 1024u);
}

TEST(UDPExit, RefusedTargetsAreNeverWrittenTo) {
  auto echo = StartEcho();
  ASSERT_TRUE(echo);
  const Target allowed{"127.0.0.1", echo->Port()};
  const Target barred{"localhost", echo->Port()};
  std::atomic<int> asked{0};
  UDPExitOptions options;
  options.admit = [&](const base::Context&, const std::string& peer, const Ask& ask) {
    EXPECT_EQ(peer, "peer-a");
    EXPECT_TRUE(ask.door.empty());
    ++asked;
    return Admission{"", ask.target.host != "localhost"};
  };
  options.offer_of = [](const Ask& ask) {
    return ask.target.host == "127.0.0.1" || ask.target.host == "localhost" ? std::string()
                                                                            : std::string("exit");
  };
  options.offers_exit = [] { return false; };
  auto lanes = NewLanes();
  options.lanes = lanes;
  ExitRig rig(options);

  rig.Send(1, barred, "no");
  rig.Send(1, barred, "still no");
  rig.Send(1, Target{"192.0.2.1", 53}, "not an exit");
  rig.Send(1, allowed, "yes");
  auto reply = rig.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "yes") << "nothing else reached the echo";
  rig.Send(1, allowed, "cached");
  ASSERT_TRUE(rig.Next());
  EXPECT_EQ(asked.load(), 3) << "asked per datagram until admitted, then not again";

  auto failed = rig.events.Of("service.dial_failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].target, barred.String());
  EXPECT_TRUE(base::Is(failed[0].err, ErrNotAdmitted));
  EXPECT_EQ(failed[0].peer_id, "peer-a");
  EXPECT_TRUE(base::Is(failed[2].err, ErrNotAdmitted));
  EXPECT_TRUE(base::Is(failed[2].err, ErrExitNotOffered));
  EXPECT_EQ(failed[2].target, "192.0.2.1:53");

  // Lane datagrams go to the lanes and open no flow.
  const size_t flows = rig.exit->Flows();
  rig.Send(kLaneFlow, Target{"lane1:0123456789abcdef0123456789abcdef", 1}, "to nobody");
  ASSERT_TRUE(Eventually([&] { return lanes->InUnknown() == 1; }));
  EXPECT_EQ(rig.exit->Flows(), flows);
}

TEST(UDPExit, FailuresAreReportedAndTheFlowGoesOn) {
  Sockets sockets;
  sockets.failures_left = 2;
  UDPResolveFunc resolve = [](const base::Context&,
                              const Target& t) -> base::Result<base::net::AddrPort> {
    return base::Fail(base::Errorf("%s resolved to nothing", t.host));
  };
  ExitRig rig(UDPExitOptions{}, sockets.Dial(), resolve);
  rig.Send(5, Target{"10.9.9.9", 9}, "a");
  rig.Send(5, Target{"10.9.9.9", 9}, "b");
  rig.Send(5, Target{"nowhere.test", 9}, "c");
  ASSERT_TRUE(Eventually([&] { return rig.events.Count("service.dial_failed") == 3; }));
  const auto failed = rig.events.Of("service.dial_failed");
  // Each datagram of a flow without a socket tries again.
  EXPECT_EQ(failed[0].detail, "5");
  EXPECT_EQ(failed[0].target, "");
  EXPECT_EQ(failed[0].err.Message(), "out of sockets");
  EXPECT_EQ(failed[1].detail, "5");
  EXPECT_EQ(failed[2].target, "nowhere.test:9");
  EXPECT_EQ(failed[2].err.Message(), "nowhere.test resolved to nothing");
  EXPECT_EQ(sockets.Count(), 1u);
  EXPECT_EQ(rig.exit->Flows(), 1u);

  // The context ending closes every flow at once.
  rig.cancel();
  ASSERT_TRUE(Eventually([&] { return rig.exit->Flows() == 0; }));
  EXPECT_EQ(sockets.Closes(0), 1);
}

TEST(UDPExit, ResolvingTargets) {
  struct Case {
    Target target;
    std::string want;  // the destination, or the error's text
  };
  base::net::internal::SetResolver(
      [](const std::string& host, int) -> base::Result<std::vector<base::net::IP>> {
        if (host == "empty.test") return std::vector<base::net::IP>{};
        if (host == "mapped.test") {
          return std::vector<base::net::IP>{*base::net::IP::Parse("::ffff:10.1.2.3")};
        }
        if (host == "two.test") {
          return std::vector<base::net::IP>{*base::net::IP::Parse("2001:db8::5"),
                                            base::net::IP::V4(10, 0, 0, 5)};
        }
        return base::Fail(base::Errorf("lookup %s: no such host", host));
      });
  const std::vector<Case> cases = {
      {{"10.0.0.1", 53}, "10.0.0.1:53"},
      {{"::1", 53}, "[::1]:53"},
      {{"::ffff:10.0.0.1", 53}, "[::ffff:10.0.0.1]:53"},
      {{"mapped.test", 123}, "10.1.2.3:123"},
      {{"two.test", 80}, "[2001:db8::5]:80"},
      {{"empty.test", 80}, "empty.test resolved to nothing"},
      {{"gone.test", 80}, "resolving gone.test: lookup gone.test: no such host"},
  };
  for (const Case& c : cases) {
    auto got = ResolveUDPLocal(base::Background(), c.target);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.target.String();
  }

  // A slow resolver is abandoned when the context ends.
  auto release = std::make_shared<base::Signal>();
  auto entered = std::make_shared<base::Signal>();
  base::net::internal::SetResolver(
      [release, entered](const std::string&, int) -> base::Result<std::vector<base::net::IP>> {
        entered->Raise();
        release->Wait();
        return std::vector<base::net::IP>{};
      });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto waiting = std::async(std::launch::async, [ctx = ctx] {
    return ResolveUDPLocal(ctx, Target{"slow.test", 1});
  });
  ASSERT_TRUE(entered->WaitFor(kHang));
  cancel();
  ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
  auto abandoned = waiting.get();
  ASSERT_FALSE(abandoned);
  EXPECT_TRUE(base::Is(abandoned.error(), base::kCanceled)) << abandoned.error().Message();
  release->Raise();
  base::net::internal::SetResolver(nullptr);
}

// The whole way: a tunnel's UDP carrier, the peer's exit behind its dispatcher, a real echo.
TEST(UDPExit, ThroughTheTunnel) {
  auto echo = StartEcho();
  ASSERT_TRUE(echo);
  const int port = echo->Port();
  Events b_events;
  proxytest::TwinTunnelsOptions o;
  o.b_events = b_events.Sink();
  o.b_local.offer_of = [](const Ask& ask) {
    return ask.target.host == "echo.test" ? std::string() : std::string("exit");
  };
  o.b_local.offers_exit = [] { return false; };
  proxytest::TwinTunnels tt(std::move(o));
  tt.b->SetUDPHooks(
      nullptr, [port](const base::Context&, const Target&) -> base::Result<base::net::AddrPort> {
        return base::net::AddrPort(base::net::IP::V4(127, 0, 0, 1), port);
      });
  auto carrier = tt.a->UDP(base::Background());
  ASSERT_TRUE(carrier) << carrier.error().Message();
  ASSERT_FALSE((*carrier)->Send(3, Target{"echo.test", port}, Bytes("over the tunnel")));
  UDPFrame f;
  ASSERT_FALSE((*carrier)->Read(f));
  EXPECT_EQ(f.flow, 3u);
  EXPECT_EQ(f.target, (Target{"echo.test", port}));
  EXPECT_EQ(std::string(f.data.begin(), f.data.end()), "over the tunnel");
  EXPECT_EQ((*carrier)->GetStats().sent, 1u);

  // This device offers no exit: an outside target goes nowhere.
  ASSERT_FALSE((*carrier)->Send(3, Target{"192.0.2.7", port}, Bytes("outside")));
  ASSERT_TRUE(Eventually([&] { return b_events.Count("service.dial_failed") == 1; }));
  EXPECT_TRUE(base::Is(b_events.Of("service.dial_failed")[0].err, ErrExitNotOffered));
}

// A flow socket that records where it is asked to write and sends nothing.
class RecordingSocket final : public base::net::PacketConn {
 public:
  RecordingSocket(std::shared_ptr<base::net::PacketConn> inner, std::mutex& mu,
                  std::vector<std::string>& written)
      : inner_(std::move(inner)), mu_(mu), written_(written) {}
  base::Result<Packet> ReadFrom(std::span<uint8_t> p) override { return inner_->ReadFrom(p); }
  base::Error WriteTo(std::span<const uint8_t>, const base::net::AddrPort& to) override {
    std::lock_guard lk(mu_);
    written_.push_back(to.String());
    return {};
  }
  base::Error SetDeadline(base::Time t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Error Close() override { return inner_->Close(); }

 private:
  const std::shared_ptr<base::net::PacketConn> inner_;
  std::mutex& mu_;
  std::vector<std::string>& written_;
};

TEST(UDPExit, NothingIntoThisMachineAndNothingUnadmitted) {
  std::mutex mu;
  std::vector<std::string> written;
  UDPDialFunc dial =
      [&](const base::Context& ctx) -> base::Result<std::shared_ptr<base::net::PacketConn>> {
    auto c = ListenUDPLocal(ctx);
    if (!c) return c;
    return std::shared_ptr<base::net::PacketConn>(
        std::make_shared<RecordingSocket>(*c, mu, written));
  };
  // Names stand for addresses as a resolver under a peer's control might make them.
  UDPResolveFunc resolve = [](const base::Context& ctx,
                              const Target& t) -> base::Result<base::net::AddrPort> {
    if (t.host == "metadata.test") {
      return base::net::AddrPort(base::net::IP::V4(169, 254, 169, 254), t.port);
    }
    if (t.host == "outside.test") {
      return base::net::AddrPort(base::net::IP::V4(203, 0, 113, 9), t.port);
    }
    if (t.host == "localhost") return base::net::AddrPort(base::net::IP::V4(127, 0, 0, 1), t.port);
    return ResolveUDPLocal(ctx, t);
  };
  const std::vector<Target> barred = {
      {"127.0.0.1", 53}, {"0x7f.1", 53}, {"2130706433", 53},    {"::ffff:127.0.0.1", 53},
      {"::1", 53},       {"0", 53},      {"metadata.test", 80}, {"fe80::1", 53},
  };
  const std::vector<Target> allowed = {
      {"outside.test", 53}, {"203.0.113.10", 53}, {"localhost", 53}};

  for (bool admitting : {false, true}) {
    SCOPED_TRACE(admitting ? "admitted" : "hooks unset");
    {
      std::lock_guard lk(mu);
      written.clear();
    }
    Events b_events;
    proxytest::TwinTunnelsOptions o;
    o.b_events = b_events.Sink();
    o.b_local = Local{};
    if (admitting) {
      o.b_local.admit = [](const base::Context&, const std::string&, const Ask&) {
        return Admission{"", true};
      };
      o.b_local.offers_exit = [] { return true; };
    }
    proxytest::TwinTunnels tt(std::move(o));
    tt.b->SetUDPHooks(dial, resolve);
    auto carrier = tt.a->UDP(base::Background());
    ASSERT_TRUE(carrier) << carrier.error().Message();
    uint32_t flow = 1;
    for (const Target& t : barred) ASSERT_FALSE((*carrier)->Send(flow++, t, Bytes("no")));
    for (const Target& t : allowed) ASSERT_FALSE((*carrier)->Send(flow++, t, Bytes("yes")));

    const size_t refusals = admitting ? barred.size() : barred.size() + allowed.size();
    ASSERT_TRUE(Eventually([&] { return b_events.Count("service.dial_failed") == refusals; }));
    for (const auto& e : b_events.Of("service.dial_failed")) {
      EXPECT_TRUE(base::Is(e.err, ErrNotAdmitted)) << e.target << ": " << e.err.Message();
      if (admitting) { EXPECT_TRUE(base::Is(e.err, ErrExitNotOffered)) << e.target; }
    }
    const std::vector<std::string> want =
        admitting ? std::vector<std::string>{"203.0.113.9:53", "203.0.113.10:53", "127.0.0.1:53"}
                  : std::vector<std::string>{};
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return written.size() == want.size();
    }));
    std::lock_guard lk(mu);
    EXPECT_EQ(written, want);
  }
}

}  // namespace
}  // namespace vantrel::proxy
