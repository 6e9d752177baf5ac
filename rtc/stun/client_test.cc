// Asking a server for a socket's mapped address, over loopback sockets, with other traffic
// arriving on the socket meanwhile.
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

}  // namespace
}  // namespace vantrel::stun
