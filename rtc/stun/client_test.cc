// Asking a server for a socket's mapped address: the retransmission schedule and the answers
// taken, on the virtual clock; and over loopback sockets, with other traffic arriving on the
// socket meanwhile and requests lost on the way.
#include "rtc/stun/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"

namespace vantrel::stun {
namespace {

using base::net::AddrPort;
using base::net::PacketConn;

std::shared_ptr<PacketConn> Listen() {
  auto c = base::net::ListenPacket("udp4", "127.0.0.1:0");
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

AddrPort Local(const PacketConn& c) { return *c.LocalAddr().IPPort(); }

std::vector<uint8_t> Raw(const Message& m) { return {m.Raw().begin(), m.Raw().end()}; }

Message Answer(const Message& req, const AddrPort& mapped) {
  Message m;
  EXPECT_FALSE(Build(m, req, kBindingSuccess, XORMappedAddress{mapped}));
  return m;
}

// Reads the client's binding request on `server`.
Message Request(PacketConn& server, AddrPort* from) {
  std::array<uint8_t, 1500> buf;
  auto got = server.ReadFrom(buf);
  EXPECT_TRUE(got);
  Message m;
  EXPECT_FALSE(m.Decode(std::span(buf).first(got->n)));
  EXPECT_EQ(m.Type(), kBindingRequest);
  *from = got->from;
  return m;
}

// RFC 8489's schedule: sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, each the same request.
TEST(BindingTransaction, RetransmissionSchedule) {
  base::VirtualClock clock;
  const base::Time start = clock.Now();
  auto tr = BindingTransaction::New(*AddrPort::Parse("192.0.2.1:3478"));
  ASSERT_TRUE(tr) << tr.error().Message();
  EXPECT_FALSE(tr->NextDue());
  const std::vector<uint8_t> first(tr->Request().begin(), tr->Request().end());
  std::vector<int64_t> sent_ms;
  // Step through 40 s in 10 ms steps, as a driver woken by its read deadline would.
  for (int i = 0; i <= 4000; ++i) {
    if (tr->Due(clock.Now())) {
      sent_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                            clock.Now().Sub(start)).count());
      EXPECT_TRUE(std::ranges::equal(tr->Request(), first));
    }
    clock.Advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sent_ms, (std::vector<int64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
  EXPECT_EQ(tr->Sends(), kBindingMaxSends);
  EXPECT_FALSE(tr->NextDue());

  // A driver that wakes late waits the whole next interval from its late send.
  auto late = BindingTransaction::New(*AddrPort::Parse("192.0.2.1:3478"));
  ASSERT_TRUE(late->Due(start));
  EXPECT_EQ(*late->NextDue(), start + std::chrono::milliseconds(500));
  ASSERT_TRUE(late->Due(start + std::chrono::milliseconds(800)));
  EXPECT_EQ(*late->NextDue(), start + std::chrono::milliseconds(1800));
}

// The answer to the first send, arriving after two retransmissions, ends the transaction; what
// is not the server's answer to it leaves the transaction waiting.
TEST(BindingTransaction, TakesTheFirstValidAnswerToAnySend) {
  base::VirtualClock clock;
  const AddrPort server = *AddrPort::Parse("192.0.2.1:3478");
  auto tr = BindingTransaction::New(server);
  ASSERT_TRUE(tr);
  ASSERT_TRUE(tr->Due(clock.Now()));
  Message first;
  ASSERT_FALSE(first.Decode(tr->Request()));
  EXPECT_EQ(first.Type(), kBindingRequest);
  clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(tr->Due(clock.Now()));
  clock.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(tr->Due(clock.Now()));
  clock.Advance(std::chrono::milliseconds(700));

  const AddrPort want = *AddrPort::Parse("198.51.100.7:4242");
  Message other;
  ASSERT_FALSE(Build(other, kBindingSuccess, kTransactionID, XORMappedAddress{want}));
  Message indication;
  ASSERT_FALSE(Build(indication, first, MessageType{Method::kBinding, Class::kIndication}));
  Message no_address;
  ASSERT_FALSE(Build(no_address, first, kBindingSuccess));
  Message refused;
  ASSERT_FALSE(Build(refused, first, kBindingError, ErrorCodeAttribute{400, "Bad Request"}));
  const uint8_t junk[] = {0, 1, 0, 0};
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    AddrPort from;
    std::string outcome;  // "" none, "ok", or the error's text
  } cases[] = {
      {"from another address", Raw(Answer(first, want)), *AddrPort::Parse("192.0.2.2:3478"), ""},
      {"from another port", Raw(Answer(first, want)), *AddrPort::Parse("192.0.2.1:3479"), ""},
      {"another transaction", Raw(other), server, ""},
      {"an indication", Raw(indication), server, ""},
      {"not STUN", {std::begin(junk), std::end(junk)}, server, ""},
      {"no mapped address", Raw(no_address), server,
       "failed to get XOR-MAPPED-ADDRESS response: attribute not found"},
      {"an error answer", Raw(refused), server,
       "failed to get XOR-MAPPED-ADDRESS response: 400: Bad Request"},
      {"the answer to the first send", Raw(Answer(first, want)), server, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tr->Receive(c.data, c.from);
    if (c.outcome.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    if (c.outcome == "ok") {
      ASSERT_TRUE(*got) << got->error().Message();
      EXPECT_EQ((*got)->addr, want);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(base::Is(got->error(), errGetXorMappedAddrResponse));
      EXPECT_EQ(got->error().Message(), c.outcome);
    }
  }
}

TEST(GetXORMappedAddr, TakesOnlyTheServersAnswerToItsOwnRequest) {
  auto client = Listen(), server = Listen(), stranger = Listen();
  const AddrPort want = *AddrPort::Parse("198.51.100.7:4242");
  std::thread srv([&] {
    AddrPort from;
    Message req = Request(*server, &from);
    // A forged answer with the right id from elsewhere, an answer to another transaction, a
    // datagram that is no STUN message, then the real answer.
    EXPECT_FALSE(stranger->WriteTo(Raw(Answer(req, *AddrPort::Parse("203.0.113.66:1"))), from));
    Message other;
    EXPECT_FALSE(Build(other, kBindingSuccess, kTransactionID,
                       XORMappedAddress{*AddrPort::Parse("203.0.113.67:1")}));
    EXPECT_FALSE(server->WriteTo(Raw(other), from));
    const uint8_t junk[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(server->WriteTo(junk, from));
    EXPECT_FALSE(server->WriteTo(Raw(Answer(req, want)), from));
  });
  auto got = GetXORMappedAddr(*client, Local(*server), std::chrono::seconds(20));
  srv.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->addr, want);
}

TEST(GetXORMappedAddr, ErrorsAndTheLimit) {
  auto client = Listen(), server = Listen();
  std::thread srv([&] {
    AddrPort from;
    Message req = Request(*server, &from);
    Message err;
    EXPECT_FALSE(Build(err, req, kBindingError, ErrorCodeAttribute{400, "Bad Request"}));
    EXPECT_FALSE(server->WriteTo(Raw(err), from));
  });
  auto got = GetXORMappedAddr(*client, Local(*server), std::chrono::seconds(20));
  srv.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), errGetXorMappedAddrResponse));
  EXPECT_EQ(got.error().Message(), "failed to get XOR-MAPPED-ADDRESS response: 400: Bad Request");

  // Nobody answers: the limit ends the wait, and the socket has no deadline left afterwards.
  got = GetXORMappedAddr(*client, Local(*server), std::chrono::milliseconds(50));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::net::kErrDeadlineExceeded)) << got.error().Message();
  std::thread late([&] {
    AddrPort from;
    (void)Request(*server, &from);  // the first request, sent before the limit passed
    Message req = Request(*server, &from);
    EXPECT_FALSE(server->WriteTo(Raw(Answer(req, *AddrPort::Parse("192.0.2.1:7"))), from));
  });
  got = GetXORMappedAddr(*client, Local(*server), base::Duration::zero());
  late.join();
  ASSERT_TRUE(got) << got.error().Message();
}

// The first two requests are lost: the third, sent 1.5 s after the first, is answered well
// within the limit. All three are one transaction.
TEST(GetXORMappedAddr, RetransmitsWhileNoAnswerComes) {
  auto client = Listen(), server = Listen();
  const AddrPort want = *AddrPort::Parse("198.51.100.7:4242");
  std::vector<Message> seen;
  std::thread srv([&] {
    AddrPort from;
    for (int i = 0; i < 3; ++i) seen.push_back(Request(*server, &from));
    EXPECT_FALSE(server->WriteTo(Raw(Answer(seen.back(), want)), from));
  });
  auto got = GetXORMappedAddr(*client, Local(*server), std::chrono::seconds(20));
  srv.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->addr, want);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].ID(), seen[0].ID());
  EXPECT_EQ(seen[2].ID(), seen[0].ID());
}

}  // namespace
}  // namespace vantrel::stun
