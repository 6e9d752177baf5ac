// TCP between two stacks on a test link, as tables over IPv4 and IPv6: handshakes, transfers
// through loss, reordering, duplication and corruption, closes, resets and options.
#include <gtest/gtest.h>

#include "netstack/ip.h"
#include "netstack/stack_impl.h"
#include "netstack/tcp_test_util.h"

namespace vantrel::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Ep;
using testing::Families;
using testing::Look;
using testing::TCPPair;

TEST(TCP, HandshakeFromEitherSide) {
  for (const auto& [name, tuple] : Families()) {
    for (bool from_a : {true, false}) {
      SCOPED_TRACE(std::string(name) + (from_a ? " a" : " b"));
      TCPPair p({}, {});
      ASSERT_TRUE(p.Connect(tuple, !from_a));
      auto ia = p.a.Info(p.ca), ib = p.b.Info(p.cb);
      EXPECT_EQ(ia->state, TCPState::kEstablished);
      EXPECT_EQ(ib->state, TCPState::kEstablished);
      EXPECT_TRUE(ia->window_scaling && ia->timestamps && ia->sack);
      EXPECT_EQ(ib->tuple, p.Mirror(tuple));
      // One SYN, one SYN-ACK, one ACK.
      EXPECT_EQ(p.link.carried, 3u);
      ASSERT_TRUE(p.Transfer(100000, 100000));
      p.ExpectWhole();
    }
  }
}

struct Conditions {
  const char* name;
  double loss = 0, duplicate = 0, corrupt = 0;
  base::Duration jitter{0};
  bool ws = true, ts = true, sack = true;
  uint32_t mtu = 0;
};

TEST(TCP, TransfersArriveWholeThroughABadLink) {
  const std::vector<Conditions> table = {
      {"clean"},
      {"1% loss", 0.01},
      {"5% loss", 0.05},
      {"5% loss without SACK", 0.05, 0, 0, 0ms, true, true, false},
      {"2% loss without timestamps", 0.02, 0, 0, 0ms, true, false, true},
      {"reordering", 0, 0, 0, 3ms},
      {"duplication", 0, 0.05},
      {"corruption", 0, 0, 0.02},
      {"no window scaling", 0.01, 0, 0, 0ms, false},
      {"no options, 2% loss and reordering", 0.02, 0, 0, 2ms, false, false, false},
      {"everything at once", 0.02, 0.02, 0.02, 2ms},
      {"MTU 1420, 1% loss", 0.01, 0, 0, 0ms, true, true, true, 1420},
  };
  for (const auto& [name, tuple] : Families()) {
    for (const auto& c : table) {
      SCOPED_TRACE(std::string(name) + ", " + c.name);
      Options o;
      o.window_scaling = c.ws;
      o.timestamps = c.ts;
      o.sack = c.sack;
      o.mtu = c.mtu;
      TCPPair p(o, o);
      p.link.loss = c.loss;
      p.link.duplicate = c.duplicate;
      p.link.corrupt = c.corrupt;
      p.link.jitter = c.jitter;
      ASSERT_TRUE(p.Connect(tuple, false, 300s));
      auto info = p.a.Info(p.ca);
      EXPECT_EQ(info->window_scaling, c.ws);
      EXPECT_EQ(info->timestamps, c.ts);
      EXPECT_EQ(info->sack, c.sack);
      ASSERT_TRUE(p.Transfer(1 << 20, 300000));
      p.ExpectWhole();
      info = p.a.Info(p.ca);
      if (c.loss > 0) {
        EXPECT_GT(info->retransmits, 0u);
      }
      if (c.corrupt > 0) {
        EXPECT_GT(p.a.stats().drops[static_cast<int>(Drop::kBadChecksum)] +
                      p.b.stats().drops[static_cast<int>(Drop::kBadChecksum)],
                  0u);
      }
      // Both ends finish the close; nothing is left held.
      ASSERT_TRUE(p.link.Run([&] {
        auto x = p.a.Info(p.ca), y = p.b.Info(p.cb);
        return x->state == TCPState::kClosed && y->state == TCPState::kClosed;
      }, 300s));
      p.a.Close(p.ca);
      p.b.Close(p.cb);
      EXPECT_EQ(p.a.usage().data_chunks, 0u);
      EXPECT_EQ(p.b.usage().data_chunks, 0u);
      EXPECT_EQ(p.a.usage().connections, 0u);
    }
  }
}

// A secret under which the initial sequence number of `t` lies a little below 2^32, so that
// a transfer's sequence numbers wrap.
std::array<uint8_t, 16> SecretWrapping(const Tuple& t) {
  std::array<uint8_t, 16> key{};
  for (uint32_t i = 1;; i++) {
    std::memcpy(key.data(), &i, sizeof i);
    const uint32_t isn = static_cast<uint32_t>(TupleHash{key.data()}(t));
    if (isn > 0xffffffffu - 600000 && isn < 0xffffffffu - 100000) return key;
  }
}

TEST(TCP, SequenceNumbersWrap) {
  for (const auto& [name, t] : Families()) {
    SCOPED_TRACE(name);
    Options oa, ob;
    oa.secret = SecretWrapping(t);
    ob.secret = SecretWrapping({t.remote, t.local});
    TCPPair p(oa, ob);
    p.link.loss = 0.01;
    p.link.jitter = 2ms;
    ASSERT_TRUE(p.Connect(t));
    EXPECT_GT(p.a.Info(p.ca)->snd_una, 0xffffffffu - 700000);
    EXPECT_GT(p.b.Info(p.cb)->snd_una, 0xffffffffu - 700000);
    ASSERT_TRUE(p.Transfer(1 << 20, 1 << 20));
    p.ExpectWhole();
    EXPECT_LT(p.a.Info(p.ca)->snd_una, 1u << 20);  // past the wrap
  }
}

TEST(TCP, PAWSDropsASegmentWithAnOldTimestamp) {
  for (const auto& [name, t] : Families()) {
    SCOPED_TRACE(name);
    TCPPair p({}, {});
    uint32_t last_tsval = 0;
    p.link.drop = [&](const base::PacketBuffer& pkt, bool a_to_b) {
      if (auto v = testing::TSval(pkt); v && a_to_b) last_tsval = *v;
      return false;
    };
    ASSERT_TRUE(p.Connect(t));
    p.fb.reading = false;
    p.fa.to_write = 1000;
    ASSERT_TRUE(p.link.Run([&] { return p.b.Info(p.cb)->readable == 1000; }, 1s));
    // A segment in the window whose timestamp is older than the last one b took: an old
    // duplicate from the past (RFC 7323 5), not new data.
    auto i = p.b.Info(p.cb);
    TCPOptions old;
    old.ts = true;
    old.tsval = last_tsval - 1000;
    const uint8_t data[100] = {};
    p.b.Input(testing::Segment(t.local, t.remote, i->rcv_nxt, i->snd_una, kACK, 65535, old,
                               data),
              p.clock.Now());
    EXPECT_EQ(p.b.Info(p.cb)->readable, 1000u);
    // The sender's own next segments go in.
    p.fa.to_write += 500;
    ASSERT_TRUE(p.link.Run([&] { return p.b.Info(p.cb)->readable == 1500; }, 1s));
  }
}

TEST(TCP, MSSFollowsTheMTU) {
  struct Case {
    uint32_t mtu;
    std::pair<const char*, Tuple> f;
    uint32_t mss;
  };
  const auto fs = Families();
  const std::vector<Case> table = {
      {0, fs[0], 1280 - 40 - 12},  {1280, fs[0], 1280 - 40 - 12}, {1420, fs[0], 1420 - 40 - 12},
      {0, fs[1], 1280 - 60 - 12},  {1420, fs[1], 1420 - 60 - 12},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.f.first) + " " + std::to_string(c.mtu));
    Options o;
    o.mtu = c.mtu;
    TCPPair p(o, o);
    size_t largest = 0, biggest_packet = 0;
    p.link.drop = [&](const base::PacketBuffer& pkt, bool) {
      if (auto s = Look(pkt)) largest = std::max(largest, s->payload);
      biggest_packet = std::max(biggest_packet, pkt.size());
      return false;
    };
    ASSERT_TRUE(p.Connect(c.f.second));
    EXPECT_EQ(p.a.Info(p.ca)->mss, c.mss);
    EXPECT_EQ(p.b.Info(p.cb)->mss, c.mss);
    ASSERT_TRUE(p.Transfer(200000, 0));
    EXPECT_EQ(largest, c.mss);
    EXPECT_EQ(biggest_packet, c.mtu ? c.mtu : 1280);
  }
}

}  // namespace
}  // namespace vantrel::netstack
