#include "rtc/mdns/conn.h"

#include <gtest/gtest.h>

#include "base/net/conn.h"

namespace vantrel::mdns {
namespace {

using namespace std::chrono_literals;

// The interfaces of this machine that can carry multicast; the tests need one.
std::vector<stdnet::Interface> MulticastInterfaces() {
  std::vector<stdnet::Interface> out;
  auto n = stdnet::Net::New();
  if (!n) return out;
  for (const auto& i : *(*n)->Interfaces()) {
    if ((i.flags & stdnet::kFlagUp) && (i.flags & stdnet::kFlagMulticast) &&
        !(i.flags & stdnet::kFlagLoopback)) {
      for (const auto& a : i.addrs) {
        if (a.ip.Is4()) {
          out.push_back(i);
          break;
        }
      }
    }
  }
  return out;
}

base::Result<std::shared_ptr<Conn>> Open(std::vector<std::string> names,
                                         const std::vector<stdnet::Interface>& ifaces) {
  auto v4 = base::net::ListenMulticastUDP("udp4", kPort);
  if (!v4) return base::Fail(v4.error());
  Config c;
  c.Interfaces = ifaces;
  c.LocalNames = std::move(names);
  return Conn::Server(*v4, nullptr, std::move(c));
}

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ifaces_ = MulticastInterfaces();
    if (ifaces_.empty()) GTEST_SKIP() << "no interface that carries IPv4 multicast";
    ifaces_.resize(1);
  }
  std::vector<stdnet::Interface> ifaces_;
};

// A responder and a querier sharing the port on one host: the querier's question loops back to
// the responder, whose multicast answer loops back to the querier.
TEST_F(ConnTest, QueryGetsTheResponderAddress) {
  const std::string name = "3f1c2a9e-7d1b-4c55-9a0e-2f4b6c8d0e1a.local";
  auto responder = Open({name}, ifaces_);
  ASSERT_TRUE(responder) << responder.error().Message();
  auto querier = Open({}, ifaces_);
  ASSERT_TRUE(querier) << querier.error().Message();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto ip = (*querier)->Query(ctx, "3F1C2A9E-7d1b-4c55-9a0e-2f4b6c8d0e1a.LOCAL");
  cancel();
  ASSERT_TRUE(ip) << ip.error().Message();
  bool ours = false;
  for (const auto& a : ifaces_[0].addrs) ours = ours || a.ip == *ip;
  EXPECT_TRUE(ours) << ip->String();

  // Nobody answers for another name: the query runs until its context ends.
  auto [short_ctx, short_cancel] = base::WithTimeout(base::Background(), 300ms);
  auto none = (*querier)->Query(short_ctx, "nobody-here.local");
  short_cancel();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::kDeadlineExceeded)) << none.error().Message();

  // Closing ends a query at once and closes the sockets.
  ASSERT_FALSE((*querier)->Close());
  auto closed = (*querier)->Query(base::Background(), "x.local");
  EXPECT_TRUE(base::Is(closed.error(), ErrConnectionClosed));
  EXPECT_FALSE((*responder)->Close());
}

// A one-shot querier (a source port other than 5353, as dig uses) gets a unicast answer that
// echoes its id and question with a short TTL.
TEST_F(ConnTest, LegacyUnicastQuery) {
  const std::string name = "legacy-test-4b1d.local";
  auto responder = Open({name}, ifaces_);
  ASSERT_TRUE(responder) << responder.error().Message();
  base::net::IP local;
  for (const auto& a : ifaces_[0].addrs) {
    if (a.ip.Is4()) local = a.ip;
  }
  auto sock = base::net::ListenPacket("udp4", local.String() + ":0");
  ASSERT_TRUE(sock) << sock.error().Message();
  Message q;
  q.id = 0xBEEF;
  q.questions.push_back({name, kTypeA, kClassIN});
  auto raw = Marshal(q);
  ASSERT_TRUE(raw);
  ASSERT_FALSE((*sock)->WriteTo(*raw, base::net::AddrPort(GroupV4(), kPort)));
  ASSERT_FALSE((*sock)->SetReadDeadline(base::RealClock().Now() + 10s));
  std::vector<uint8_t> buf(9000);
  for (;;) {
    auto got = (*sock)->ReadFrom(buf);
    ASSERT_TRUE(got) << got.error().Message();
    auto m = Parse(std::span<const uint8_t>(buf.data(), got->n));
    if (!m || !m->IsResponse()) continue;
    EXPECT_EQ(m->id, 0xBEEF);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0].name, name);
    ASSERT_FALSE(m->answers.empty());
    EXPECT_EQ(m->answers[0].ttl, 10u);
    EXPECT_EQ(*m->answers[0].Address(), local);
    break;
  }
  (void)(*sock)->Close();
}

TEST(ConnConfigTest, NoUsableInterfaceFails) {
  auto v4 = base::net::ListenMulticastUDP("udp4", kPort);
  ASSERT_TRUE(v4) << v4.error().Message();
  Config c;  // no interfaces
  auto conn = Conn::Server(*v4, nullptr, c);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrJoiningMulticastGroup));
}

}  // namespace
}  // namespace vantrel::mdns
