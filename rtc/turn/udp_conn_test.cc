// The relayed connection against the scripted server: permissions before the first datagram,
// Send indications until a channel is bound and ChannelData after, channel numbers, the binding
// refresh and its failures, the receive queue, read deadlines and close.
#include "rtc/turn/udp_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "rtc/turn/fake_server_test.h"

namespace vantrel::turn {
namespace {

using namespace turntest;
using std::chrono::milliseconds;
using std::chrono::seconds;

base::net::AddrPort Peer(const char* text) { return *base::net::AddrPort::Parse(text); }

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Polls (in real time) until the binding for `peer` is in `want`.
bool WaitState(UDPConn& c, const base::net::AddrPort& peer, bindingState want) {
  return Eventually([&] {
    auto b = c.bindings().findByAddr(peer);
    return b && b->state() == want;
  });
}

// Reads one datagram (giving up after a long wait in real time).
std::pair<std::string, base::net::AddrPort> Read(UDPConn& c) {
  std::vector<uint8_t> buf(1500);
  (void)c.SetReadDeadline(base::RealClock().Now() + kPatience);
  auto p = c.ReadFrom(buf);
  (void)c.SetReadDeadline({});
  if (!p) return {"error: " + p.error().Message(), {}};
  return {std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(p->n)), p->from};
}

int IndexOf(const std::vector<Received>& rs, std::string_view kind) {
  for (size_t i = 0; i < rs.size(); ++i) {
    if (rs[i].kind == kind) return static_cast<int>(i);
  }
  return -1;
}

TEST(TurnUDPConn, SendIndicationUntilBoundThenChannelDataBothWays) {
  FakeServer server;
  server.Echo();
  ClientSide s(server.addr());
  auto conn = s.Allocate();
  ASSERT_TRUE(conn);
  UDPConn& c = *conn;
  EXPECT_EQ(c.LocalAddr().network, "udp");
  EXPECT_EQ(c.LocalAddr().text, kRelayed.String());

  // The first write's datagram waits for the permission, then goes as a Send indication.
  const auto p1 = Peer("192.0.2.1:1000");
  ASSERT_FALSE(c.WriteTo(Bytes("hello"), p1));
  ASSERT_TRUE(server.WaitFor("send", 1));
  auto got = server.received();
  ASSERT_GE(IndexOf(got, "permission"), 0);
  ASSERT_GT(IndexOf(got, "send"), IndexOf(got, "permission"));
  EXPECT_EQ(Text(got[IndexOf(got, "send")].data), "hello");
  EXPECT_EQ(got[IndexOf(got, "send")].peers, std::vector{p1});

  // Once the channel is bound, writes go as ChannelData on it.
  ASSERT_TRUE(WaitState(c, p1, bindingState::bindingStateReady));
  ASSERT_FALSE(c.WriteTo(Bytes("again"), p1));
  ASSERT_TRUE(server.WaitFor("channel", 1));
  auto ch = server.received("channel");
  EXPECT_EQ(ch[0].channel, 0x4000);
  EXPECT_EQ(Text(ch[0].data), "again");
  EXPECT_EQ(server.count("send"), 1);

  // The echoes come back through the relay: a Data indication, then ChannelData.
  EXPECT_EQ(Read(c), std::make_pair(std::string("hello"), p1));
  EXPECT_EQ(Read(c), std::make_pair(std::string("again"), p1));

  // Another port of the same IP shares its permission; each address gets the next channel.
  const auto p2 = Peer("192.0.2.1:2000");
  const auto p3 = Peer("192.0.2.2:3000");
  ASSERT_FALSE(c.WriteTo(Bytes("two"), p2));
  ASSERT_FALSE(c.WriteTo(Bytes("three"), p3));
  ASSERT_TRUE(WaitState(c, p2, bindingState::bindingStateReady));
  ASSERT_TRUE(WaitState(c, p3, bindingState::bindingStateReady));
  // The numbers go in the order of the first writes; the binds run side by side and may reach
  // the server in either order.
  std::map<base::net::AddrPort, uint16_t> numbers;
  for (const auto& r : server.received("bind")) {
    ASSERT_EQ(r.peers.size(), 1u);
    numbers[r.peers[0]] = r.channel;
  }
  EXPECT_EQ(numbers, (std::map<base::net::AddrPort, uint16_t>{
                         {p1, 0x4000}, {p2, 0x4001}, {p3, 0x4002}}));
  EXPECT_EQ(server.count("bind"), 3);
  EXPECT_EQ(server.count("permission"), 2);

  // ChannelData on a channel nobody bound is dropped, and reading goes on.
  const uint8_t stray[] = {0x40, 0x05, 0x00, 0x01, 'x', 0, 0, 0};
  server.SendToClient(stray);
  ASSERT_FALSE(c.WriteTo(Bytes("after"), p3));
  EXPECT_EQ(Read(c).first, "two");
  EXPECT_EQ(Read(c).first, "three");
  EXPECT_EQ(Read(c), std::make_pair(std::string("after"), p3));
  EXPECT_EQ(s.Count("Dropped inbound packet from %s: %v"), 1);
  ASSERT_FALSE(c.Close());
}

// The virtual clock never moves in the first two parts: a writer that waited on it would hang.
TEST(TurnUDPConn, AFirstWriteReturnsAtOnceAndItsDatagramsWaitForThePermission) {
  base::VirtualClock clock;
  FakeServer server;
  ClientSide s(server.addr(), {}, &clock);
  auto conn = s.Allocate();
  ASSERT_TRUE(conn);
  UDPConn& c = *conn;

  // A refused permission drops what waited for it; the next write starts over.
  server.Script(stun::Method::kCreatePermission, {"403"});
  const auto peer = Peer("192.0.2.1:1000");
  ASSERT_FALSE(c.WriteTo(Bytes("x"), peer));
  ASSERT_TRUE(s.WaitForLine("Failed to create permission for %s (%d datagrams dropped): %s"));
  ASSERT_TRUE(Eventually([&] { return c.allocation().permMap().size() == 0; }));
  EXPECT_EQ(server.count("send"), 0);
  ASSERT_FALSE(c.WriteTo(Bytes("y"), peer));
  EXPECT_TRUE(server.WaitFor("send", 1));
  EXPECT_EQ(server.count("permission"), 2);
  EXPECT_EQ(Text(server.received("send")[0].data), "y");

  // While a permission is asked for, writes to that IP (any port) are held, in order, and the
  // writers go on; other peers are not held up by it.
  server.Script(stun::Method::kCreatePermission, {"drop"});
  const auto slow = Peer("192.0.2.2:1");
  ASSERT_FALSE(c.WriteTo(Bytes("z1"), slow));
  ASSERT_FALSE(c.WriteTo(Bytes("z2"), Peer("192.0.2.2:2")));
  ASSERT_TRUE(server.WaitFor("permission", 3));
  ASSERT_FALSE(c.WriteTo(Bytes("other"), Peer("192.0.2.3:1")));
  ASSERT_TRUE(server.WaitFor("send", 2));
  EXPECT_EQ(Text(server.received("send")[1].data), "other");

  // Past 500 ms on the clock the held datagrams go regardless, oldest first; from then on
  // writes to that IP go at once (as Send indications or, once its channel is bound, ChannelData).
  clock.Advance(milliseconds(499));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(server.count("send"), 2) << "held datagrams left before the wait was over";
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(server.WaitFor("send", 4));
  auto sends = server.received("send");
  EXPECT_EQ(Text(sends[2].data), "z1");
  EXPECT_EQ(Text(sends[3].data), "z2");
  EXPECT_EQ(sends[3].peers, std::vector{Peer("192.0.2.2:2")});
  ASSERT_FALSE(c.WriteTo(Bytes("z3"), slow));
  ASSERT_TRUE(Eventually([&] { return server.count("send") + server.count("channel") == 5; }));
  ASSERT_FALSE(c.Close());
}

// Moves the virtual clock by d once the allocation, permission and binding check timers are all
// armed. Each arms its next period from its own task once its handler has returned, at whatever
// reading the clock has by then: moving on only once they are there makes every check fall due a
// whole period after the one before. (A transaction's timer is there only while it is unanswered
// and, with no bind under way, stands in for none of them: a refresh under way replaces its own
// timer, so without the check's the count is at most two.)
void Step(base::VirtualClock& clock, base::Duration d) {
  ASSERT_TRUE(clock.WaitForTimers(3, kPatience));
  clock.Advance(d);
}

TEST(TurnUDPConn, BindingRefreshFailuresKeepTheChannel) {
  base::VirtualClock clock;
  FakeServer server;
  ClientSide s(server.addr(), {}, &clock);
  auto conn = s.Allocate();
  ASSERT_TRUE(conn);
  UDPConn& c = *conn;
  const auto peer = Peer("192.0.2.1:1000");
  ASSERT_FALSE(c.WriteTo(Bytes("a"), peer));
  ASSERT_TRUE(WaitState(c, peer, bindingState::bindingStateReady));

  // Not due before 300 s: the checks every 30 s send nothing.
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(Step(clock, seconds(30)));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(server.count("bind"), 1);

  // The refresh at 330 s gets no answer: once its retransmissions have run out (7.8 s, well
  // before the next check) the binding is ready-unknown, and ChannelData goes on.
  server.Script(stun::Method::kChannelBind, {"drop"});
  ASSERT_NO_FATAL_FAILURE(Step(clock, seconds(30)));
  ASSERT_TRUE(server.WaitFor("bind", 2));
  ASSERT_FALSE(c.WriteTo(Bytes("during"), peer));
  // The three timers and the bind's own: four only once the bind's is armed.
  ASSERT_TRUE(clock.WaitForTimers(4, kPatience));
  clock.Advance(seconds(8));
  ASSERT_TRUE(WaitState(c, peer, bindingState::bindingStateReadyUnknown));
  ASSERT_FALSE(c.WriteTo(Bytes("after"), peer));
  ASSERT_TRUE(server.WaitFor("channel", 2));
  EXPECT_EQ(server.count("send"), 1);

  // The next check tries again; a 400 to a saved binding keeps it ready without renewing it,
  // so the check after that binds again and succeeds. The clock stands 8 s past a check: the
  // step to the next one is 22 s, so that each check fires at the end of its step. A check in
  // the middle of a step would see its bind time out in the step's rest (the bind's task arms
  // its retransmissions while the clock is still on its way), before the answer came back.
  const int binds = server.count("bind");
  server.Script(stun::Method::kChannelBind, {"400", "ok"});
  ASSERT_NO_FATAL_FAILURE(Step(clock, seconds(22)));
  ASSERT_TRUE(s.WaitForLine(
      "ChannelBind returned 400 for saved binding %s on channel %d; keeping binding ready"));
  ASSERT_TRUE(WaitState(c, peer, bindingState::bindingStateReady));
  ASSERT_NO_FATAL_FAILURE(Step(clock, seconds(30)));
  ASSERT_TRUE(server.WaitFor("bind", binds + 2));
  ASSERT_TRUE(s.WaitForLine("Channel binding successful: %s %d", 2));
  EXPECT_FALSE(c.closed());
  ASSERT_FALSE(c.Close());
}

TEST(TurnUDPConn, BadRequestToAFirstChannelBindClosesTheConnection) {
  FakeServer server;
  ClientSide s(server.addr());
  auto conn = s.Allocate();
  ASSERT_TRUE(conn);
  UDPConn& c = *conn;
  server.Script(stun::Method::kChannelBind, {"400"});
  const auto peer = Peer("192.0.2.1:1000");
  ASSERT_FALSE(c.WriteTo(Bytes("a"), peer));
  ASSERT_TRUE(s.WaitForLine(
      "ChannelBind rejected with 400 for %s on channel %d; closing TURN allocation"));
  ASSERT_TRUE(server.WaitFor("refresh", 1));
  EXPECT_EQ(server.refresh_lifetimes(), std::vector{0});
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(c.bindings().findByAddr(peer)->state(), bindingState::bindingStateFailed);
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(base::Is(c.ReadFrom(buf).error(), base::net::kErrClosed));
  EXPECT_TRUE(base::Is(c.WriteTo(Bytes("b"), peer), base::net::kErrClosed));
  EXPECT_TRUE(base::Is(c.Close(), errAlreadyClosed));
  EXPECT_EQ(s.client->relayedUDPConn(), nullptr);
}

TEST(TurnUDPConn, ChannelNumbersAreNeverHandedOutTwice) {
  FakeServer server;
  ClientSide s(server.addr());
  auto made = s.Allocate();  // the client learns the key its answers are checked with
  ASSERT_TRUE(made);

  // A connection with room for two channels only.
  AllocationConfig ac;
  ac.Client = s.client;
  ac.RelayedAddr = Peer("203.0.113.10:50002");
  ac.ServerAddr = server.addrPort();
  ac.Integrity = stun::MessageIntegrity::LongTerm(kUser, kRealm, kPass);
  ac.Nonce = made->allocation().Nonce();
  ac.Username = kUser;
  ac.Realm = kRealm;
  ac.Lifetime = seconds(600);
  ac.Log = base::LoggerFactory(s.log, base::LogLevel::kDebug).NewLogger("turnc");
  auto c = UDPConn::NewUDPConn(ac, minChannelNumber + 1);
  const base::net::AddrPort peers[] = {Peer("192.0.2.1:1"), Peer("192.0.2.1:2"),
                                       Peer("192.0.2.1:3")};
  for (const auto& p : peers) ASSERT_FALSE(c->WriteTo(Bytes("x"), p));
  ASSERT_TRUE(WaitState(*c, peers[0], bindingState::bindingStateReady));
  ASSERT_TRUE(WaitState(*c, peers[1], bindingState::bindingStateReady));
  EXPECT_EQ(c->bindings().findByAddr(peers[2]), nullptr);
  EXPECT_EQ(c->bindings().size(), 2u);

  // The third peer is still reached, through Send indications.
  ASSERT_FALSE(c->WriteTo(Bytes("y"), peers[2]));
  ASSERT_FALSE(c->WriteTo(Bytes("z"), peers[0]));
  ASSERT_TRUE(server.WaitFor("channel", 1));
  auto sends = server.received("send");
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[3].peers, std::vector{peers[2]});
  std::vector<uint16_t> numbers;
  for (const auto& r : server.received("bind")) numbers.push_back(r.channel);
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<uint16_t>{0x4000, 0x4001}));
  ASSERT_FALSE(c->Close());
  ASSERT_FALSE(made->Close());
}

TEST(TurnUDPConn, ReceiveQueueShortBufferDeadlineAndClose) {
  base::VirtualClock clock;
  FakeServer server;
  ClientSide s(server.addr(), {}, &clock);
  auto conn = s.Allocate();
  ASSERT_TRUE(conn);
  UDPConn& c = *conn;
  const auto peer = Peer("192.0.2.1:1000");

  // 1024 datagrams wait; the 1025th is dropped.
  for (int i = 0; i < 1025; ++i) c.HandleInbound(Bytes(std::to_string(i)), peer);
  EXPECT_EQ(s.Count("Receive buffer full"), 1);
  std::vector<uint8_t> buf(1000);
  for (int i = 0; i < 1024; ++i) {
    auto p = c.ReadFrom(buf);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(p->n)),
              std::to_string(i));
    EXPECT_EQ(p->from, peer);
  }

  // A batch read takes every queued datagram that fits, cutting one longer than its buffer.
  for (const char* d : {"one", "two", "three-long"}) c.HandleInbound(Bytes(d), peer);
  std::vector<uint8_t> b1(10), b2(10), b3(5), b4(10);
  base::net::PacketConn::Message msgs[4];
  msgs[0].buf = b1;
  msgs[1].buf = b2;
  msgs[2].buf = b3;
  msgs[3].buf = b4;
  auto got = c.ReadBatch(msgs);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(*got, 3u);
  EXPECT_EQ(std::string(b2.begin(), b2.begin() + static_cast<ptrdiff_t>(msgs[1].n)), "two");
  EXPECT_FALSE(msgs[1].truncated);
  EXPECT_EQ(std::string(b3.begin(), b3.end()), "three");
  EXPECT_TRUE(msgs[2].truncated);
  EXPECT_EQ(msgs[2].addr, peer);

  // A datagram longer than the buffer is lost with "short buffer".
  const std::vector<uint8_t> big(1500, 7);
  c.HandleInbound(big, peer);
  auto p = c.ReadFrom(buf);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "short buffer");
  EXPECT_TRUE(base::Is(p.error(), errShortBuffer));

  // A deadline times out the read waiting at it, once; the next read waits for data.
  ASSERT_FALSE(c.SetReadDeadline(clock.Now() + seconds(1)));
  Result<base::net::PacketConn::Packet> r1 = base::Fail(base::NewError("not read"));
  auto reader = base::Go("test-reader", [&] { r1 = c.ReadFrom(buf); });
  std::this_thread::sleep_for(milliseconds(20));
  clock.Advance(seconds(1));
  reader.Join();
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(base::Is(r1.error(), base::net::kErrDeadlineExceeded)) << r1.error().Message();
  auto later = base::Go("test-reader", [&] { r1 = c.ReadFrom(buf); });
  std::this_thread::sleep_for(milliseconds(20));
  c.HandleInbound(Bytes("late"), peer);
  later.Join();
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  EXPECT_EQ(r1->n, 4u);

  // Close wakes a blocked reader; the second Close says so.
  auto blocked = base::Go("test-reader", [&] { r1 = c.ReadFrom(buf); });
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_FALSE(c.Close());
  blocked.Join();
  EXPECT_TRUE(base::Is(r1.error(), base::net::kErrClosed));
  EXPECT_TRUE(base::Is(c.Close(), errAlreadyClosed));
  ASSERT_TRUE(server.WaitFor("refresh", 1));
  EXPECT_EQ(server.refresh_lifetimes(), std::vector{0});
}

// The receive queue's readiness: a ParkingReader parks on the relayed connection while its queue
// is empty (no task of its own), takes every datagram queued on a new turn, and ends at Close
// whether it is parked then or reading.
TEST(TurnUDPConn, AReaderParksOnTheEmptyQueueAndEndsAtClose) {
  FakeServer server;
  ClientSide s(server.addr(), {});
  auto conn = s.Allocate();
  ASSERT_TRUE(conn);
  const auto peer = Peer("192.0.2.1:1000");

  // Armed and fired once by a datagram; not armed while one waits; cancelled before it fires.
  int fired = 0;
  auto w = conn->OnReadable([&] { ++fired; });
  ASSERT_NE(w, nullptr);
  conn->HandleInbound(Bytes("a"), peer);
  conn->HandleInbound(Bytes("b"), peer);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(w->Cancel());
  EXPECT_EQ(conn->OnReadable([&] { ++fired; }), nullptr);
  EXPECT_TRUE(conn->WaitReadable(milliseconds(0)));
  std::vector<uint8_t> buf(100);
  ASSERT_TRUE(conn->ReadFrom(buf).has_value());
  ASSERT_TRUE(conn->ReadFrom(buf).has_value());
  EXPECT_FALSE(conn->WaitReadable(milliseconds(1)));
  auto cancelled = conn->OnReadable([&] { ++fired; });
  ASSERT_NE(cancelled, nullptr);
  EXPECT_TRUE(cancelled->Cancel());

  std::atomic<int> got{0};
  base::Signal ended;
  auto reader = base::net::ParkingReader::Start(
      "relay test", conn,
      [&](base::net::ParkingReader& r) {
        std::vector<uint8_t> b(100);
        for (;;) {
          if (!r.Ready()) return true;
          if (!conn->ReadFrom(b)) return false;
          ++got;
        }
      },
      [&] { ended.Raise(); }, milliseconds(5));
  EXPECT_TRUE(reader->Parkable());
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(base::testwait::Eventually([&] { return reader->Parked(); }));
    for (int k = 0; k < 4; ++k) conn->HandleInbound(Bytes("x"), peer);
    ASSERT_TRUE(base::testwait::Eventually([&] { return got.load() == 4 * round; }));
  }
  ASSERT_TRUE(base::testwait::Eventually([&] { return reader->Parked(); }));
  ASSERT_FALSE(conn->Close());  // the armed callback runs and the new turn finds it closed
  ASSERT_TRUE(ended.WaitFor(base::testwait::kPatience));
  reader->Stop();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace vantrel::turn
