// The TURN client against a scripted TURN server on loopback (the challenge, refreshes with
// stale nonces and a deleted allocation, the release on close, forged and stray packets), and
// the retransmission schedule on a virtual clock.
#include "rtc/turn/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "rtc/turn/fake_server_test.h"
#include "rtc/turn/proto/proto.h"
#include "rtc/turn/udp_conn.h"

namespace vantrel::turn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using namespace turntest;

TEST(TurnClient, ConfigurationAndListen) {
  ClientConfig c;
  EXPECT_TRUE(base::Is(Client::NewClient(c).error(), errNilConn));
  c.Conn = *base::net::ListenPacket("udp4", "127.0.0.1:0");
  c.RTO = -milliseconds(1);
  auto client = Client::NewClient(c);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->rto(), defaultRTO);
  EXPECT_EQ((*client)->requestedAddressFamily(), RequestedAddressFamilyIPv4);
  EXPECT_FALSE((*client)->Listen());
  EXPECT_TRUE(base::Is((*client)->Listen(), errAlreadyListening));
  (void)c.Conn->Close();  // ends the read loop
}

TEST(TurnClient, AllocateRefreshesWithStaleNoncesAndReleasesOnClose) {
  FakeServer server;
  ClientSide s(server.addr());
  auto relayed = s.client->Allocate();
  ASSERT_TRUE(relayed.has_value()) << relayed.error().Message();
  EXPECT_EQ((*relayed)->LocalAddr().text, kRelayed.String());
  Allocation* a = &(*relayed)->allocation();
  EXPECT_EQ(a->RelayedAddr(), kRelayed);
  EXPECT_EQ(a->Lifetime(), seconds(600));
  EXPECT_TRUE(a->refreshing());
  EXPECT_TRUE(base::Is(s.client->Allocate().error(), errAlreadyAllocated));

  // A stale nonce is replaced and the refresh retried.
  server.Script({"438", "ok"});
  a->onRefreshTimers(timerIDRefreshAlloc);
  EXPECT_EQ(server.refreshes(), 2);
  EXPECT_EQ(a->Nonce(), "nx");
  EXPECT_EQ(s.Count("Failed to refresh allocation: %s"), 0);

  // Three stale nonces in a row end the round with a warning; refreshing goes on.
  server.Script({"438", "438", "438"});
  a->onRefreshTimers(timerIDRefreshAlloc);
  EXPECT_EQ(server.refreshes(), 5);
  EXPECT_EQ(s.Count("Failed to refresh allocation: %s"), 1);
  EXPECT_TRUE(a->refreshing());

  // A server short of capacity (508) is not final.
  server.Script({"508"});
  a->onRefreshTimers(timerIDRefreshAlloc);
  EXPECT_EQ(s.Count("Failed to refresh allocation: %s"), 2);
  EXPECT_TRUE(a->refreshing() && a->refreshingPermissions());

  // An allocation the server no longer has stops both refresh timers for good.
  server.Script({"437"});
  a->onRefreshTimers(timerIDRefreshAlloc);
  EXPECT_EQ(s.Count("Stopped refreshing the allocation: %s"), 1);
  EXPECT_FALSE(a->refreshing());
  EXPECT_FALSE(a->refreshingPermissions());

  // Closing releases the allocation with a zero lifetime, once.
  ASSERT_FALSE((*relayed)->Close());
  EXPECT_TRUE(base::Is((*relayed)->Close(), errAlreadyClosed));
  ASSERT_TRUE(server.WaitFor("refresh", 8));
  auto lifetimes = server.refresh_lifetimes();
  ASSERT_EQ(lifetimes.size(), 8u);
  EXPECT_EQ(lifetimes.back(), 0);
  EXPECT_EQ(lifetimes.front(), 600);
  // Another allocation may be made once this one is gone.
  auto again = s.client->Allocate();
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  ASSERT_FALSE((*again)->Close());
}

TEST(TurnClient, StrayPacketsAreDroppedAndUnsignedAnswersRefused) {
  base::VirtualClock clock;
  FakeServer server;
  server.Unsigned();
  ClientSide s(server.addr(), {}, &clock);
  // Packets from another host: garbage, a STUN request, a forged answer. None stops the loop.
  auto stranger = *base::net::ListenPacket("udp4", "127.0.0.1:0");
  const auto to = *s.conn->LocalAddr().IPPort();
  stun::Message req;
  ASSERT_FALSE(stun::Build(req, stun::kTransactionID, stun::kBindingRequest, stun::kFingerprint));
  const std::vector<uint8_t> junk{0, 1, 2};
  ASSERT_FALSE(stranger->WriteTo(junk, to));
  ASSERT_FALSE(stranger->WriteTo(req.Raw(), to));

  // The server's success answer carries no MESSAGE-INTEGRITY: it is not taken, and the
  // request runs out of retransmissions once the clock moves past them.
  Result<std::shared_ptr<UDPConn>> a = base::Fail(base::NewError("not done"));
  auto caller = base::Go("test-allocate", [&] { a = s.client->Allocate(); });
  EXPECT_TRUE(s.WaitForLine("Dropped %s from %s without valid MESSAGE-INTEGRITY"));
  EXPECT_TRUE(clock.WaitForTimers(1, kPatience));
  clock.Advance(seconds(8));
  caller.Join();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), errAllRetransmissionsFailed)) << a.error().Message();
  EXPECT_GE(s.Count("Dropped %s from %s without valid MESSAGE-INTEGRITY"), 1);
  EXPECT_GE(s.Count("Ignoring packet from %s, which is not the server"), 2);
  (void)stranger->Close();  // test socket
}

// Records what is written; never answers.
class SilentConn : public base::net::PacketConn {
 public:
  base::Result<Packet> ReadFrom(std::span<uint8_t>) override {
    closed_.Wait();
    return base::Fail(base::net::kErrClosed);
  }
  Error WriteTo(std::span<const uint8_t>, const base::net::AddrPort&) override {
    ++writes;
    return {};
  }
  Error Close() override {
    closed_.Raise();
    return {};
  }
  Error SetDeadline(base::Time) override { return {}; }
  Error SetReadDeadline(base::Time) override { return {}; }
  Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"udp", "127.0.0.1:1"}; }
  std::atomic<int> writes{0};

 private:
  base::Signal closed_;
};

// A client of a server at 127.0.0.1:3478 over `conn`, on `clock`.
std::shared_ptr<Client> ClientOn(std::shared_ptr<base::net::PacketConn> conn,
                                 base::VirtualClock& clock) {
  ClientConfig c;
  c.TURNServerAddr = "127.0.0.1:3478";
  c.Conn = std::move(conn);
  c.Clock = &clock;
  return *Client::NewClient(c);
}

TEST(TurnClient, RetransmissionScheduleAndCloseOnVirtualClock) {
  base::VirtualClock clock;
  auto conn = std::make_shared<SilentConn>();
  auto client = ClientOn(conn, clock);
  stun::Message m;
  ASSERT_FALSE(stun::Build(m, stun::kTransactionID, stun::kBindingRequest));
  Result<TransactionResult> result = base::Fail(base::NewError("not done"));
  base::Signal done;
  auto caller = base::Go("test-caller", [&] {
    result = client->PerformTransaction(m, *client->TURNServerAddr(), false);
    done.Raise();
  });
  auto wait_writes = [&](int n) {
    (void)Eventually([&] { return conn->writes.load() >= n; });
    return conn->writes.load();
  };
  // Sends at 0, 0.2, 0.6, 1.4, 3.0, 4.6 and 6.2 s; the failure at 7.8 s.
  const int at_ms[] = {200, 600, 1400, 3000, 4600, 6200};
  // Each send comes just before its retransmission timer is armed: the clock moves only once the
  // timer is there, or the schedule would start from a later reading.
  auto advance = [&](milliseconds d) {
    EXPECT_TRUE(clock.WaitForTimers(1, kPatience));
    clock.Advance(d);
  };
  ASSERT_EQ(wait_writes(1), 1);
  int now = 0;
  for (size_t i = 0; i < std::size(at_ms); ++i) {
    advance(milliseconds(at_ms[i] - 1 - now));
    EXPECT_EQ(conn->writes.load(), static_cast<int>(i + 1));
    clock.Advance(milliseconds(1));
    now = at_ms[i];
    EXPECT_EQ(wait_writes(static_cast<int>(i + 2)), static_cast<int>(i + 2)) << at_ms[i];
  }
  advance(milliseconds(7800 - now - 1));
  EXPECT_FALSE(done.WaitFor(milliseconds(20)));
  clock.Advance(milliseconds(1));
  if (!done.WaitFor(kPatience)) {
    (void)client->Close();  // fails the waiting caller, so the test ends rather than hangs
    caller.Join();
    FAIL() << "the transaction never failed";
  }
  caller.Join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), errAllRetransmissionsFailed));
  EXPECT_EQ(conn->writes.load(), 7);
  EXPECT_EQ(transactionTimeout(), milliseconds(7800));

  // Close fails a caller still waiting.
  base::Signal closed;
  auto waiter = base::Go("test-waiter", [&] {
    stun::Message m2;
    ASSERT_FALSE(stun::Build(m2, stun::kTransactionID, stun::kBindingRequest));
    result = client->PerformTransaction(m2, *client->TURNServerAddr(), false);
    closed.Raise();
  });
  EXPECT_TRUE(Eventually([&] { return client->pendingTransactions() > 0; }));
  client->Close();
  ASSERT_TRUE(closed.WaitFor(kPatience));
  waiter.Join();
  EXPECT_TRUE(base::Is(result.error(), errTransactionClosed));
  (void)conn->Close();  // test conn
}

// A timer cancelled while its handler runs leaves the task to wind down on its own; destroying
// the timer then waits for that task, which still uses the clock: the clock need only outlive the
// timer (a virtual clock is often destroyed right after it).
TEST(TurnPeriodicTimer, DestroyingItWaitsForATaskThatCancelLeftRunning) {
  auto clock = std::make_unique<base::VirtualClock>();
  base::Signal in_handler, release;
  std::atomic<int> calls{0};
  auto timer = std::make_unique<PeriodicTimer>(
      7, seconds(1),
      [&](int id) {
        EXPECT_EQ(id, 7);
        ++calls;
        in_handler.Raise();
        release.Wait();
      },
      *clock);
  ASSERT_TRUE(timer->Start());
  ASSERT_TRUE(clock->WaitForTimers(1, kPatience));
  clock->Advance(seconds(1));
  ASSERT_TRUE(in_handler.WaitFor(kPatience));
  timer->Cancel();  // returns with the handler still running
  EXPECT_FALSE(timer->IsRunning());
  base::Signal destroyed;
  auto destroyer = base::Go("test-destroy", [&] {
    timer.reset();
    destroyed.Raise();
  });
  EXPECT_FALSE(destroyed.WaitFor(milliseconds(50)));
  release.Raise();
  EXPECT_TRUE(destroyed.WaitFor(kPatience));
  destroyer.Join();
  clock.reset();
  EXPECT_EQ(calls.load(), 1);
}

size_t LiveTimerTasks() {
  size_t n = 0;
  for (const auto& t : base::LiveTasks()) n += t.name == "turn-timer";
  return n;
}

// Between periods only the clock's timer waits: no task of the timer's lives until a period ends,
// and the next period is armed once the handler has returned. A handler may stop its own timer.
TEST(TurnPeriodicTimer, HoldsNoTaskBetweenPeriods) {
  base::VirtualClock clock;
  std::atomic<int> calls{0};
  base::Signal in_handler, release;
  std::unique_ptr<PeriodicTimer> timer;
  timer = std::make_unique<PeriodicTimer>(
      3, seconds(30),
      [&](int) {
        if (++calls == 3) timer->Stop();
        in_handler.Raise();
        release.Wait();
      },
      clock);
  ASSERT_TRUE(timer->Start());
  EXPECT_FALSE(timer->Start()) << "a second start while running";
  ASSERT_TRUE(clock.WaitForTimers(1, kPatience));
  EXPECT_TRUE(Eventually([] { return LiveTimerTasks() == 0; }));
  clock.Advance(seconds(29));
  EXPECT_EQ(calls.load(), 0);
  clock.Advance(seconds(1));
  ASSERT_TRUE(in_handler.WaitFor(kPatience));
  EXPECT_EQ(LiveTimerTasks(), 1u);
  // The next period begins only after the handler returns.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  release.Raise();
  ASSERT_TRUE(clock.WaitForTimers(1, kPatience));
  EXPECT_TRUE(Eventually([] { return LiveTimerTasks() == 0; }));
  clock.Advance(seconds(30));
  ASSERT_TRUE(clock.WaitForTimers(1, kPatience));
  clock.Advance(seconds(30));
  EXPECT_TRUE(Eventually([&] { return calls.load() == 3 && !timer->IsRunning(); }));
  EXPECT_TRUE(Eventually([] { return LiveTimerTasks() == 0; }));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  timer.reset();
}

// Answers each request from inside WriteTo, before the sender has gone on to arm the request's
// retransmission timer.
class InstantAnswerConn final : public SilentConn {
 public:
  Error WriteTo(std::span<const uint8_t> p, const base::net::AddrPort& to) override {
    stun::Message req, resp;
    if (Error err = req.Decode(p)) return err;
    if (Error err = stun::Build(resp, req, stun::kBindingSuccess)) return err;
    if (auto c = client.lock()) (void)c->HandleInbound(resp.Raw(), to);
    return {};
  }
  std::weak_ptr<Client> client;
};

// An answer that comes before the retransmission timer is armed leaves no timer behind: one
// would fire for nothing, and on a virtual clock it would stand in for a timer the test waits for.
TEST(TurnClient, AnAnswerBeforeTheTimerIsArmedLeavesNoTimer) {
  base::VirtualClock clock;
  auto conn = std::make_shared<InstantAnswerConn>();
  auto client = ClientOn(conn, clock);
  conn->client = client;
  for (int i = 0; i < 3; ++i) {
    stun::Message m;
    ASSERT_FALSE(stun::Build(m, stun::kTransactionID, stun::kBindingRequest));
    auto r = client->PerformTransaction(m, *client->TURNServerAddr(), false);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Msg.Type(), stun::kBindingSuccess);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(client->pendingTransactions(), 0u);
  (void)conn->Close();  // test conn
}

}  // namespace
}  // namespace vantrel::turn
