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
#include "rtc/turn/proto/proto.h"

namespace vantrel::turn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kUser[] = "lab";
constexpr char kPass[] = "secret";
constexpr char kRealm[] = "lab.test";
const base::net::AddrPort kRelayed(base::net::IP::V4(203, 0, 113, 10), 50000);

// Answers Allocate with the 401 challenge, then (credentials right) with a relayed address;
// Refresh requests take their answers from a script ("ok", "438", "437"), "ok" when it is empty.
class FakeServer {
 public:
  FakeServer() {
    conn_ = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    task_ = base::Go("fake-turn", [this] { Serve(); });
  }
  ~FakeServer() {
    (void)conn_->Close();  // ends Serve
    task_.Join();
  }
  std::string addr() const { return conn_->LocalAddr().text; }
  void Script(std::deque<std::string> s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  // Success answers leave out MESSAGE-INTEGRITY.
  void Unsigned() { unsigned_ = true; }
  std::vector<int> refresh_lifetimes() {
    std::lock_guard lk(mu_);
    return lifetimes_;
  }
  int refreshes() {
    std::lock_guard lk(mu_);
    return static_cast<int>(lifetimes_.size());
  }

 private:
  void Serve() {
    std::vector<uint8_t> buf(1500);
    const auto key = stun::MessageIntegrity::LongTerm(kUser, kRealm, kPass);
    for (;;) {
      auto p = conn_->ReadFrom(buf);
      if (!p) return;
      stun::Message req;
      if (req.Decode({buf.data(), p->n})) continue;
      stun::Message resp;
      const stun::Method method = req.Type().method;
      const stun::MessageType ok{method, stun::Class::kSuccessResponse};
      const stun::MessageType bad{method, stun::Class::kErrorResponse};
      Error err;
      if (method == stun::Method::kAllocate) {
        if (!req.Contains(stun::attr::kMessageIntegrity)) {
          err = stun::Build(resp, req, bad, stun::ErrorCodeAttribute{401, "Unauthorized"},
                            stun::Nonce(nonce_), stun::Realm(kRealm), stun::kFingerprint);
        } else if (key.Check(req)) {
          err = stun::Build(resp, req, bad, stun::ErrorCodeAttribute{401, "Unauthorized"},
                            stun::Nonce(nonce_), stun::Realm(kRealm), stun::kFingerprint);
        } else if (unsigned_) {
          err = stun::Build(resp, req, ok, stun::XORMappedAddress{kRelayed}, stun::kFingerprint);
        } else {
          err = stun::Build(resp, req, ok, AddrAttr{stun::attr::kXorRelayedAddress, kRelayed},
                            proto::Lifetime{seconds(600)}, key, stun::kFingerprint);
        }
      } else if (method == stun::Method::kRefresh) {
        std::string step = "ok";
        auto lt = req.Get(stun::attr::kLifetime);
        {
          std::lock_guard lk(mu_);
          if (lt && lt->size() == 4) {
            lifetimes_.push_back(((*lt)[0] << 24) | ((*lt)[1] << 16) | ((*lt)[2] << 8) | (*lt)[3]);
          }
          if (!script_.empty()) {
            step = script_.front();
            script_.pop_front();
          }
        }
        stun::TextAttribute n = stun::Nonce("");
        if (n.GetFrom(req) || n.text != nonce_) step = "438";
        if (step == "438") {
          nonce_ += "x";
          err = stun::Build(resp, req, bad, stun::ErrorCodeAttribute{438, "Stale Nonce"},
                            stun::Nonce(nonce_), stun::Realm(kRealm), stun::kFingerprint);
        } else if (step == "437") {
          err = stun::Build(resp, req, bad, stun::ErrorCodeAttribute{437, "Allocation Mismatch"},
                            key, stun::kFingerprint);
        } else {
          err = stun::Build(resp, req, ok, proto::Lifetime{seconds(600)}, key, stun::kFingerprint);
        }
      } else {
        continue;
      }
      if (!err) (void)conn_->WriteTo(resp.Raw(), p->from);  // a lost answer is retransmitted
    }
  }

  // XOR-RELAYED-ADDRESS as a setter.
  struct AddrAttr {
    uint16_t type;
    base::net::AddrPort addr;
    Error AddTo(stun::Message& m) const { return stun::AddXORAddress(m, type, addr); }
  };

  std::shared_ptr<base::net::PacketConn> conn_;
  base::TaskHandle task_;
  std::mutex mu_;
  std::deque<std::string> script_;
  std::vector<int> lifetimes_;
  std::string nonce_ = "n";
  std::atomic<bool> unsigned_{false};
};

struct ClientSide {
  std::shared_ptr<base::MemorySink> log = std::make_shared<base::MemorySink>();
  std::shared_ptr<base::net::PacketConn> conn;
  std::shared_ptr<Client> client;

  ClientSide(const std::string& server, base::Duration rto = {}) {
    conn = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    ClientConfig c;
    c.TURNServerAddr = server;
    c.Username = kUser;
    c.Password = kPass;
    c.Conn = conn;
    c.RTO = rto;
    c.LoggerFactory = std::make_shared<base::LoggerFactory>(log, base::LogLevel::kDebug);
    auto made = Client::NewClient(c);
    EXPECT_TRUE(made.has_value());
    client = *made;
    EXPECT_FALSE(client->Listen());
  }
  ~ClientSide() {
    client->Close();
    (void)conn->Close();  // ends the read loop
  }
  int Count(std::string_view format) {
    int n = 0;
    for (const auto& l : log->Lines()) n += l.format == format;
    return n;
  }
};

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
  auto a = s.client->Allocate();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ((*a)->RelayedAddr(), kRelayed);
  EXPECT_EQ((*a)->Lifetime(), seconds(600));
  EXPECT_TRUE((*a)->refreshing());
  EXPECT_TRUE(base::Is(s.client->Allocate().error(), errAlreadyAllocated));

  // A stale nonce is replaced and the refresh retried.
  server.Script({"438", "ok"});
  (*a)->onRefreshTimers(timerIDRefreshAlloc);
  EXPECT_EQ(server.refreshes(), 2);
  EXPECT_EQ((*a)->Nonce(), "nx");
  EXPECT_EQ(s.Count("Failed to refresh allocation: %s"), 0);

  // Three stale nonces in a row end the round with a warning; refreshing goes on.
  server.Script({"438", "438", "438"});
  (*a)->onRefreshTimers(timerIDRefreshAlloc);
  EXPECT_EQ(server.refreshes(), 5);
  EXPECT_EQ(s.Count("Failed to refresh allocation: %s"), 1);
  EXPECT_TRUE((*a)->refreshing());

  // An allocation the server no longer has stops the refreshes for good.
  server.Script({"437"});
  (*a)->onRefreshTimers(timerIDRefreshAlloc);
  EXPECT_EQ(s.Count("Stopped refreshing the allocation: %s"), 1);
  EXPECT_FALSE((*a)->refreshing());

  // Closing releases the allocation with a zero lifetime, once.
  ASSERT_FALSE((*a)->Close());
  ASSERT_FALSE((*a)->Close());
  for (int i = 0; i < 200 && server.refreshes() < 7; ++i) std::this_thread::sleep_for(milliseconds(5));
  auto lifetimes = server.refresh_lifetimes();
  ASSERT_EQ(lifetimes.size(), 7u);
  EXPECT_EQ(lifetimes.back(), 0);
  EXPECT_EQ(lifetimes.front(), 600);
  // Another allocation may be made once this one is gone.
  auto again = s.client->Allocate();
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  ASSERT_FALSE((*again)->Close());
}

TEST(TurnClient, StrayPacketsAreDroppedAndUnsignedAnswersRefused) {
  FakeServer server;
  server.Unsigned();
  ClientSide s(server.addr(), milliseconds(5));
  // Packets from another host: garbage, a STUN request, a forged answer. None stops the loop.
  auto stranger = *base::net::ListenPacket("udp4", "127.0.0.1:0");
  const auto to = *s.conn->LocalAddr().IPPort();
  stun::Message req;
  ASSERT_FALSE(stun::Build(req, stun::kTransactionID, stun::kBindingRequest, stun::kFingerprint));
  const std::vector<uint8_t> junk{0, 1, 2};
  ASSERT_FALSE(stranger->WriteTo(junk, to));
  ASSERT_FALSE(stranger->WriteTo(req.Raw(), to));

  // The server's success answer carries no MESSAGE-INTEGRITY: it is not taken, and the
  // request runs out of retransmissions.
  auto a = s.client->Allocate();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(base::Is(a.error(), errAllRetransmissionsFailed)) << a.error().Message();
  EXPECT_GE(s.Count("Dropped %s from %s without valid MESSAGE-INTEGRITY"), 1);
  EXPECT_GE(s.Count("Ignoring packet from %s, which is not the server"), 2);
  (void)stranger->Close();  // test socket
}

// Records what is written; never answers.
class SilentConn final : public base::net::PacketConn {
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

TEST(TurnClient, RetransmissionScheduleAndCloseOnVirtualClock) {
  base::VirtualClock clock;
  auto conn = std::make_shared<SilentConn>();
  ClientConfig c;
  c.TURNServerAddr = "127.0.0.1:3478";
  c.Conn = conn;
  c.Clock = &clock;
  auto client = *Client::NewClient(c);
  stun::Message m;
  ASSERT_FALSE(stun::Build(m, stun::kTransactionID, stun::kBindingRequest));
  Result<TransactionResult> result = base::Fail(base::NewError("not done"));
  base::Signal done;
  auto caller = base::Go("test-caller", [&] {
    result = client->PerformTransaction(m, *client->TURNServerAddr(), false);
    done.Raise();
  });
  auto wait_writes = [&](int n) {
    for (int i = 0; i < 1000 && conn->writes.load() < n; ++i) std::this_thread::sleep_for(milliseconds(1));
    return conn->writes.load();
  };
  // Sends at 0, 0.2, 0.6, 1.4, 3.0, 4.6 and 6.2 s; the failure at 7.8 s.
  const int at_ms[] = {200, 600, 1400, 3000, 4600, 6200};
  // Each send comes just before its retransmission timer is armed: the clock moves only once the
  // timer is there, or the schedule would start from a later reading.
  auto advance = [&](milliseconds d) {
    EXPECT_TRUE(clock.WaitForTimers(1, seconds(5)));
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
  if (!done.WaitFor(seconds(5))) {
    (void)client->Close();  // fails the waiting caller, so the test ends rather than hangs
    caller.Join();
    FAIL() << "the transaction never failed";
  }
  caller.Join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), errAllRetransmissionsFailed));
  EXPECT_EQ(conn->writes.load(), 7);

  // Close fails a caller still waiting.
  base::Signal closed;
  auto waiter = base::Go("test-waiter", [&] {
    stun::Message m2;
    ASSERT_FALSE(stun::Build(m2, stun::kTransactionID, stun::kBindingRequest));
    result = client->PerformTransaction(m2, *client->TURNServerAddr(), false);
    closed.Raise();
  });
  for (int i = 0; i < 1000 && client->pendingTransactions() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  client->Close();
  ASSERT_TRUE(closed.WaitFor(seconds(5)));
  waiter.Join();
  EXPECT_TRUE(base::Is(result.error(), errTransactionClosed));
  (void)conn->Close();  // test conn
}

}  // namespace
}  // namespace vantrel::turn
