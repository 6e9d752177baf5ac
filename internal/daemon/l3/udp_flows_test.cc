// The captured UDP flows with loopback UDP sockets as the captured ones (each connected to the
// test's sender) and carriers over streams in memory, the test playing the far devices.
#include "internal/daemon/l3/udp_flows.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/daemon/proxy/proxytest/memstream.h"
#include "internal/daemon/proxy/udpframe.h"

namespace vantrel::l3 {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <typename F>
bool Eventually(F f, base::Duration limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// A UDP socket on 127.0.0.1 connected to a sender, as a datagram connection: what the stack's
// captured socket is to the flows.
class ConnectedUDP final : public base::net::Conn {
 public:
  explicit ConnectedUDP(uint16_t to) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(to);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~ConnectedUDP() override { ::close(fd_); }
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  base::Error CloseWrite() override { return base::NewError("datagrams"); }
  base::Error SetDeadline(base::Time t) override { return SetReadDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override {
    std::lock_guard lk(mu_);
    deadline_ = t;
    return {};
  }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"udp", Local().String()}; }
  base::net::Addr RemoteAddr() const override { return {}; }
  base::net::AddrPort Local() const {
    return base::net::AddrPort(*base::net::IP::Parse("127.0.0.1"), port_);
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    for (;;) {
      if (closed_) return base::Fail(base::net::kErrClosed);
      {
        std::lock_guard lk(mu_);
        if (deadline_ && base::RealClock().Now() >= *deadline_) {
          return base::Fail(base::net::kErrDeadlineExceeded);
        }
      }
      pollfd f{fd_, POLLIN, 0};
      if (::poll(&f, 1, 5) == 1) {
        ssize_t n = ::recv(fd_, p.data(), p.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
      }
    }
  }
  base::Error DoWrite(std::span<const uint8_t> p) override {
    if (closed_) return base::net::kErrClosed;
    if (::send(fd_, p.data(), p.size(), 0) < 0) return base::Errno(errno);
    return {};
  }

 private:
  const int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<base::Time> deadline_;
};

// One far device: the near carrier the flows use and the far one the test reads and answers on.
struct Device {
  std::shared_ptr<proxytest::MemStream> near_stream, far_stream;
  std::shared_ptr<proxy::UDPCarrier> near, far;
  Device() {
    auto [a, b] = proxytest::MemPair();
    near_stream = a;
    far_stream = b;
    near = proxy::NewUDPCarrier(a);
    far = proxy::NewUDPCarrier(b);
  }
  struct Got {
    uint8_t kind;
    uint32_t flow;
    proxy::Target target;
    std::string data;
  };
  Got Next() {
    proxy::UDPFrame f;
    base::Error e = far->Read(f);
    EXPECT_FALSE(e) << e.Message();
    return {f.kind, f.flow, f.target, std::string(f.data.begin(), f.data.end())};
  }
};

struct Fixture {
  base::VirtualClock clock;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  base::WaitGroup wg;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Device>> devices;  // by device name
  std::vector<event::Event> events;
  std::atomic<uint64_t> received{0}, dropped{0};
  std::shared_ptr<UDPFlows> flows;
  std::shared_ptr<base::net::PacketConn> sender;  // the local program

  Fixture() {
    UDPFlowsConfig c;
    c.clock = &clock;
    // "a.example" and "b.example" live on device "a"; "c.example" on device "c".
    c.open = [this](const base::Context&, const proxy::Target& t) -> base::Result<UDPOpened> {
      const std::string dev = t.host == "c.example" ? "c" : "a";
      std::lock_guard lk(mu);
      auto& d = devices[dev];
      if (!d) d = std::make_shared<Device>();
      return UDPOpened{d->near, t, dev};
    };
    c.emit = [this](const event::Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
    c.enter = [this] {
      if (stopped) return false;
      wg.Add(1);
      return true;
    };
    c.leave = [this] { wg.Done(); };
    c.in_stats = [this] { return UDPInStats{received.load(), dropped.load()}; };
    flows = UDPFlows::Make(std::move(c));
    sender = *base::net::ListenPacket("udp", "127.0.0.1:0");
  }
  ~Fixture() {
    stopped = true;
    ctx.second();
    {
      std::lock_guard lk(mu);
      for (auto& [n, d] : devices) {
        (void)d->near_stream->Close();
        (void)d->far_stream->Close();
      }
    }
    // The sweeper sleeps on the virtual clock until the context ends; readers end with their
    // carriers; pumps with the context.
    wg.Wait();
    (void)sender->Close();
  }
  std::shared_ptr<Device> Dev(const std::string& name) {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return devices.contains(name);
    }));
    std::lock_guard lk(mu);
    return devices[name];
  }
  std::vector<event::Event> Of(const std::string& kind) {
    std::lock_guard lk(mu);
    std::vector<event::Event> out;
    for (auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // A captured socket for the sender, as the stack makes one per destination: connected to the
  // sender; the test's first datagram on it plays the one that opened it.
  std::shared_ptr<ConnectedUDP> Capture(const proxy::Target& t, std::string_view first) {
    auto c = std::make_shared<ConnectedUDP>(SenderAddr().Port());
    flows->Carry(ctx.first, c, SenderAddr(), t);
    // The sender's datagram reaches the captured socket as the stack would hand it over.
    EXPECT_FALSE(sender->WriteTo(Bytes(first), c->Local()));
    return c;
  }
  base::net::AddrPort SenderAddr() {
    return *sender->LocalAddr().IPPort();
  }
  // The next datagram the sender gets: its bytes and where it came from.
  std::pair<std::string, std::string> Reply() {
    std::vector<uint8_t> buf(2048);
    (void)sender->SetReadDeadline(base::RealClock().Now() + 10s);
    auto r = sender->ReadFrom(buf);
    EXPECT_TRUE(r);
    if (!r) return {};
    return {std::string(buf.begin(), buf.begin() + r->n), r->from.String()};
  }
  size_t FlowCount() { return flows->Flows().size(); }
};

TEST(UDPFlows, OneFlowPerSenderAndDeviceWithASocketPerTarget) {
  Fixture f;
  auto s1 = f.Capture({"a.example", 5000}, "to a");
  auto a = f.Dev("a");
  auto g = a->Next();
  EXPECT_EQ(g.flow, 1u);
  EXPECT_EQ(g.target, (proxy::Target{"a.example", 5000}));
  EXPECT_EQ(g.data, "to a");
  auto s2 = f.Capture({"b.example", 5000}, "to b");
  g = a->Next();
  EXPECT_EQ(g.flow, 1u) << "the same sender and device: the same flow";
  EXPECT_EQ(g.data, "to b");
  ASSERT_EQ(f.FlowCount(), 1u);
  EXPECT_EQ(f.flows->Flows()[0].sockets, 2u);

  // Each reply goes back from the socket of the target that sent it.
  ASSERT_FALSE(a->far->Send(1, {"b.example", 5000}, Bytes("from b")));
  EXPECT_EQ(f.Reply(), (std::pair<std::string, std::string>{"from b", s2->Local().String()}));
  ASSERT_FALSE(a->far->Send(1, {"a.example", 5000}, Bytes("from a")));
  EXPECT_EQ(f.Reply(), (std::pair<std::string, std::string>{"from a", s1->Local().String()}));

  // A second device: the next identifier.
  f.Capture({"c.example", 7}, "to c");
  g = f.Dev("c")->Next();
  EXPECT_EQ(g.flow, 2u);

  // A second socket for a filed target is closed; the first carries on.
  auto dup = f.Capture({"a.example", 5000}, "lost");
  EXPECT_TRUE(Eventually([&] {
    std::vector<uint8_t> b(16);
    (void)dup->SetReadDeadline(base::RealClock().Now() + 1ms);
    auto r = dup->Read(b);
    return !r && base::Is(r.error(), base::net::kErrClosed);
  }));
  ASSERT_FALSE(f.sender->WriteTo(Bytes("still"), s1->Local()));
  g = a->Next();
  EXPECT_EQ(g.data, "still");
  EXPECT_EQ(f.flows->Flows()[0].sockets + f.flows->Flows()[1].sockets, 3u);

  // A reply from a target never sent to is dropped, and said once.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(a->far->Send(1, {"z.example", 1}, Bytes("?")));
  EXPECT_TRUE(Eventually([&] { return f.flows->Misdelivered() == 3; }));
  auto said = f.Of("udp.reply_undeliverable");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].target, "z.example:1");
}

TEST(UDPFlows, ACloseFromTheFarSideRetiresTheFlowAndIsAnswered) {
  Fixture f;
  auto s = f.Capture({"a.example", 53}, "hi");
  auto a = f.Dev("a");
  ASSERT_EQ(a->Next().flow, 1u);
  ASSERT_FALSE(a->far->SendClose(1));
  auto g = a->Next();
  EXPECT_EQ(g.kind, proxy::UDPKindClose);
  EXPECT_EQ(g.flow, 1u) << "this side still sends its own close";
  EXPECT_TRUE(Eventually([&] { return f.FlowCount() == 0; }));
  // The next datagram from the sender makes a new flow.
  f.Capture({"a.example", 53}, "again");
  g = a->Next();
  EXPECT_EQ(g.flow, 2u);
  EXPECT_EQ(g.data, "again");
}

TEST(UDPFlows, ABrokenCarrierRetiresItsFlowsAndTheNextDatagramOpensANewOne) {
  Fixture f;
  f.Capture({"a.example", 1}, "x");
  auto first = f.Dev("a");
  ASSERT_EQ(first->Next().flow, 1u);
  f.Capture({"c.example", 1}, "y");
  ASSERT_EQ(f.Dev("c")->Next().flow, 2u);
  {
    std::lock_guard lk(f.mu);
    f.devices.erase("a");
  }
  (void)first->far_stream->Close();
  EXPECT_TRUE(Eventually([&] { return f.FlowCount() == 1; })) << "only the flow on c stays";
  f.Capture({"a.example", 1}, "z");
  auto second = f.Dev("a");
  EXPECT_NE(second, first);
  auto g = second->Next();
  EXPECT_EQ(g.flow, 3u);
  EXPECT_EQ(g.data, "z");
}

TEST(UDPFlows, SilentFlowsAreSweptAndAnsweredOnesStay) {
  Fixture f;
  f.Capture({"a.example", 1}, "quiet");
  auto a = f.Dev("a");
  ASSERT_EQ(a->Next().flow, 1u);
  f.Capture({"c.example", 1}, "talkative");
  auto c = f.Dev("c");
  ASSERT_EQ(c->Next().flow, 2u);
  ASSERT_TRUE(f.clock.WaitForTimers(1, 10s)) << "the sweeper waits";
  // 150 s in 5 s steps; c answers every 60 s.
  for (int s = 5; s <= 150; s += 5) {
    f.clock.Advance(5s);
    if (s % 60 == 0) {
      ASSERT_FALSE(c->far->Send(2, {"c.example", 1}, Bytes("pong")));
      EXPECT_EQ(f.Reply().first, "pong");
    }
    if (s == 125) {
      EXPECT_EQ(f.FlowCount(), 2u) << "silent 125 s, not swept yet";
    }
    // Let the sweep that came due run before time moves on.
    ASSERT_TRUE(Eventually([&] { return f.clock.PendingTimers() >= 1; }));
  }
  ASSERT_TRUE(Eventually([&] { return f.FlowCount() == 1; }));
  EXPECT_EQ(f.flows->Flows()[0].id, 2u);
  EXPECT_EQ(a->Next().kind, proxy::UDPKindClose) << "the swept flow says goodbye";
}

TEST(UDPFlows, InboundDropsAreReportedAtMostEvery30Seconds) {
  Fixture f;
  auto s = f.Capture({"a.example", 1}, "0");
  auto a = f.Dev("a");
  a->Next();
  auto send = [&](const char* m) {
    ASSERT_FALSE(f.sender->WriteTo(Bytes(m), s->Local()));
    a->Next();
  };
  // The first drop is said at once.
  f.received = 10;
  f.dropped = 1;
  send("1");
  ASSERT_EQ(f.Of("udp.inbound_dropped").size(), 1u);
  EXPECT_EQ(f.Of("udp.inbound_dropped")[0].detail, "1/10");
  // Within 30 s, nothing more.
  f.clock.Advance(10s);
  f.received = 500;
  f.dropped = 2;
  send("2");
  EXPECT_EQ(f.Of("udp.inbound_dropped").size(), 1u);
  // 31 s after the last report: 3 drops among 1000 datagrams since, said by the next look
  // (the sweep's or a datagram's).
  f.received = 1010;
  f.dropped = 4;
  f.clock.Advance(21s);
  send("3");
  ASSERT_TRUE(Eventually([&] { return f.Of("udp.inbound_dropped").size() == 2; }));
  EXPECT_EQ(f.Of("udp.inbound_dropped")[1].detail, "3/1000");
}

}  // namespace
}  // namespace vantrel::l3
