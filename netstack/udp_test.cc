// UDP through two stacks on a test link: the handler that makes endpoints, queue bounds and
// counters, checksums, fragmentation out and reassembly in.
#include <gtest/gtest.h>

#include <numeric>

#include "netstack/reassembly.h"
#include "netstack/stack.h"
#include "netstack/test_link.h"
#include "netstack/wire.h"

namespace vantrel::netstack {
namespace {

using testing::Link;
using namespace std::chrono_literals;

struct Family {
  const char* name;
  Endpoint program;  // the program's own address (stack A plays the programs)
  Endpoint target;   // where it sends (stack B terminates it)
};

std::vector<Family> Families() {
  return {{"v4", {Addr::V4(10, 0, 0, 1), 5000}, {Addr::V4(198, 18, 0, 9), 53}},
          {"v6",
           {Addr::FromIP(*base::net::IP::Parse("fd00::1")), 5000},
           {Addr::FromIP(*base::net::IP::Parse("fd00::99")), 4433}}};
}

std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(i * 31 + seed);
  return p;
}

struct Pair {
  base::VirtualClock clock;
  Stack a{Options{}};
  Stack b;
  Link link{a, b, clock};
  explicit Pair(Options ob = {}) : b(ob) {}
};

TEST(UDP, HandlerMakesTheEndpointAndRepliesComeFromTheAddressUsed) {
  for (const auto& f : Families()) {
    for (size_t size : {size_t{0}, size_t{100}, size_t{1200}, size_t{5000}, size_t{40000},
                        f.target.addr.Is6() ? size_t{65527} : size_t{65507}}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(size));
      Pair p;
      std::vector<Tuple> asked;
      std::optional<UDPID> made;
      p.b.SetUDPHandler([&](const UDPRequest& r) {
        asked.push_back(r.tuple);
        made = *p.b.OpenUDP(r.tuple);
      });
      const Tuple mine{f.program, f.target};
      const UDPID a = *p.a.OpenUDP(mine);
      const auto sent = Payload(size, 3);
      ASSERT_FALSE(p.a.WriteUDP(a, sent));
      ASSERT_TRUE(p.link.Run([&] { return made.has_value(); }, 1s));
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], (Tuple{f.target, f.program}));
      auto got = p.b.ReadUDP(*made);
      ASSERT_TRUE(got);  // the datagram that made the endpoint is its first
      EXPECT_EQ(std::vector<uint8_t>(got->payload.bytes().begin(), got->payload.bytes().end()),
                sent);
      // A second datagram finds the endpoint: no second request.
      ASSERT_FALSE(p.a.WriteUDP(a, Payload(10, 1)));
      const auto reply = Payload(size, 9);
      ASSERT_FALSE(p.b.WriteUDP(*made, reply));
      std::optional<Datagram> back;
      ASSERT_TRUE(p.link.Run([&] { return (back = p.a.ReadUDP(a)).has_value(); }, 1s));
      EXPECT_EQ(asked.size(), 1u);
      EXPECT_EQ(std::vector<uint8_t>(back->payload.bytes().begin(), back->payload.bytes().end()),
                reply);
      EXPECT_TRUE(p.b.ReadUDP(*made));
      EXPECT_EQ(p.b.stats().udp_received, 2u);
      EXPECT_EQ(p.b.stats().reassembled, size + 8 + 40 > 1280 ? 1u : 0u);
    }
  }
}

// A server that answers many flows from one place: its handler takes every datagram away (no
// endpoint is made, nothing is counted as unhandled) and it answers without an endpoint.
TEST(UDP, AHandlerTakesDatagramsAndAnswersGoOutWithoutAnEndpoint) {
  for (const auto& f : Families()) {
    SCOPED_TRACE(f.name);
    Pair p;
    std::vector<std::pair<Tuple, std::vector<uint8_t>>> taken;
    p.b.SetUDPHandler([&](const UDPRequest& r) {
      base::PacketBuffer b = std::move(*r.packet);
      taken.emplace_back(r.tuple, std::vector<uint8_t>(b.bytes().begin(), b.bytes().end()));
    });
    const UDPID a = *p.a.OpenUDP({f.program, f.target});
    for (uint8_t i = 0; i < 3; i++) ASSERT_FALSE(p.a.WriteUDP(a, Payload(20 + i, i)));
    ASSERT_TRUE(p.link.Run([&] { return taken.size() == 3; }, 1s));
    for (uint8_t i = 0; i < 3; i++) {
      EXPECT_EQ(taken[i].first, (Tuple{f.target, f.program}));
      EXPECT_EQ(taken[i].second, Payload(20 + i, i)) << "the buffer holds exactly the payload";
    }
    EXPECT_EQ(p.b.usage().udp_endpoints, 0u);
    EXPECT_EQ(p.b.stats().udp_no_endpoint, 0u);

    EXPECT_FALSE(p.b.HasOutput());
    ASSERT_FALSE(p.b.SendUDP(taken[0].first, Payload(7, 42)));
    EXPECT_TRUE(p.b.HasOutput());
    std::optional<Datagram> back;
    ASSERT_TRUE(p.link.Run([&] { return (back = p.a.ReadUDP(a)).has_value(); }, 1s));
    EXPECT_EQ(std::vector<uint8_t>(back->payload.bytes().begin(), back->payload.bytes().end()),
              Payload(7, 42));
    EXPECT_FALSE(p.b.HasOutput());
    EXPECT_TRUE(base::Is(p.b.SendUDP({f.target, {f.program.addr, 0}}, Payload(1, 0)),
                         ErrBadAddress));
  }
}

TEST(UDP, CountsWhatAFullQueueDropsAndWhatNobodyTakes) {
  Options o;
  o.udp_queue_bytes = 3 * 2048;  // a few packet buffers
  Pair p(o);
  const auto f = Families()[0];
  const UDPID b = *p.b.OpenUDP({f.target, f.program});
  const UDPID a = *p.a.OpenUDP({f.program, f.target});
  for (int i = 0; i < 10; i++) ASSERT_FALSE(p.a.WriteUDP(a, Payload(100, static_cast<uint8_t>(i))));
  p.link.Run([] { return false; }, 10ms);
  size_t queued = 0;
  while (p.b.ReadUDP(b)) queued++;
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, 10u);
  EXPECT_EQ(p.b.stats().udp_received, 10u);
  EXPECT_EQ(p.b.stats().udp_rcvbuf_errors, 10u - queued);
  // Without an endpoint or a handler, a datagram is counted and dropped.
  const UDPID other = *p.a.OpenUDP({{f.program.addr, 6000}, f.target});
  ASSERT_FALSE(p.a.WriteUDP(other, Payload(5, 0)));
  p.link.Run([] { return false; }, 10ms);
  EXPECT_EQ(p.b.stats().udp_no_endpoint, 1u);
}

TEST(UDP, AFullOutputQueueDropsAndCounts) {
  Options o;
  o.out_queue = 4;
  Stack s(o);
  const auto f = Families()[0];
  const UDPID u = *s.OpenUDP({f.target, f.program});
  for (int i = 0; i < 6; i++) ASSERT_FALSE(s.WriteUDP(u, Payload(10, 0)));
  EXPECT_EQ(s.stats().udp_send_dropped, 2u);
  std::vector<base::PacketBuffer> out;
  EXPECT_EQ(s.TakeOutput(out), 4u);
  // A datagram of three fragments needs room for all three.
  ASSERT_FALSE(s.WriteUDP(u, Payload(3000, 0)));
  ASSERT_FALSE(s.WriteUDP(u, Payload(3000, 0)));
  EXPECT_EQ(s.stats().udp_send_dropped, 3u);
  EXPECT_EQ(s.usage().out_queue, 3u);
  EXPECT_EQ(s.WriteUDP(u, Payload(70000, 0)), ErrMessageTooLong);
}

// One datagram from a to b as it leaves a: its packets.
std::vector<base::PacketBuffer> Datagram(const Family& f, size_t size, uint8_t seed = 1) {
  Stack s{Options{}};
  const UDPID u = *s.OpenUDP({f.program, f.target});
  std::vector<base::PacketBuffer> out;
  // Datagrams of different seeds get different identifications.
  for (uint8_t i = 0; i < seed; i++) EXPECT_FALSE(s.WriteUDP(u, Payload(size, seed)));
  s.TakeOutput(out);
  out.clear();
  EXPECT_FALSE(s.WriteUDP(u, Payload(size, seed)));
  s.TakeOutput(out);
  return out;
}

TEST(UDP, ChecksumsAreChecked) {
  for (const auto& f : Families()) {
    SCOPED_TRACE(f.name);
    Stack b{Options{}};
    const UDPID u = *b.OpenUDP({f.target, f.program});
    const base::Time now = base::VirtualClock::kDefaultStart;
    auto pkts = Datagram(f, 50);
    const size_t ip = f.target.addr.Is6() ? 40 : 20;
    pkts[0].data()[ip + 8] ^= 1;  // a payload bit
    b.Input(std::move(pkts[0]), now);
    EXPECT_FALSE(b.ReadUDP(u));
    EXPECT_EQ(b.stats().drops[static_cast<int>(Drop::kBadChecksum)], 1u);
    // A zero checksum: "none" over IPv4, refused over IPv6.
    pkts = Datagram(f, 50);
    Put16(pkts[0].data() + ip + 6, 0);
    b.Input(std::move(pkts[0]), now);
    EXPECT_EQ(b.ReadUDP(u).has_value(), !f.target.addr.Is6());
  }
}

TEST(Reassembly, OrderOverlapDuplicatesTimeAndMemory) {
  for (const auto& f : Families()) {
    SCOPED_TRACE(f.name);
    auto big = base::PacketPool::Make(65536 + 64, 0, 4);
    auto frags = [&](uint8_t seed) { return Datagram(f, 6000, seed); };
    auto add = [&](Reassembly& r, base::PacketBuffer p, int64_t now, Drop& d) {
      IPInfo info;
      EXPECT_EQ(ParseIP(p.bytes(), info), Drop::kNone);
      EXPECT_TRUE(info.fragment);
      auto whole = r.Add(std::move(p), info, now, d);
      return whole ? std::optional<size_t>(whole->size()) : std::nullopt;
    };
    Drop d;
    {  // In reverse order, with a duplicate: whole once the last gap closes.
      Reassembly r({}, big);
      auto p = frags(1);
      ASSERT_GE(p.size(), 5u);
      std::optional<size_t> got;
      add(r, Link::CopyOf(p[1]), 0, d);
      for (size_t i = p.size(); i-- > 0;) {
        got = add(r, std::move(p[i]), 0, d);
        if (i == 1) { EXPECT_EQ(d, Drop::kFragment); }  // the duplicate
        if (i > 0) { EXPECT_FALSE(got); }
      }
      EXPECT_EQ(got, 6008u);
      EXPECT_EQ(r.HeldBytes(), 0u);
    }
    {  // An overlapping fragment ends the datagram.
      Reassembly r({}, big);
      auto p = frags(2);
      add(r, std::move(p[0]), 0, d);
      IPInfo info;
      (void)ParseIP(p[1].bytes(), info);
      // Move the second fragment 8 bytes back so it overlaps the first.
      const size_t field = f.target.addr.Is6() ? 42 : 6;
      const uint16_t v = Get16(p[1].data() + field);
      Put16(p[1].data() + field, static_cast<uint16_t>(v - (f.target.addr.Is6() ? 8 : 1)));
      if (!f.target.addr.Is6()) {
        Put16(p[1].data() + 10, 0);
        Put16(p[1].data() + 10, FoldSum(SumBytes(p[1].data(), 20)));
      }
      add(r, std::move(p[1]), 0, d);
      EXPECT_EQ(d, Drop::kFragment);
      EXPECT_EQ(r.Datagrams(), 0u);
      EXPECT_EQ(r.HeldBytes(), 0u);
    }
    {  // The time limit forgets what never completed.
      Reassembly::Limits l;
      l.timeout = std::chrono::seconds(30);
      Reassembly r(l, big);
      auto p = frags(3);
      add(r, std::move(p[0]), 0, d);
      EXPECT_EQ(r.NextExpiry(), 30'000'000'000);
      r.Expire(29'000'000'000);
      EXPECT_EQ(r.Datagrams(), 1u);
      r.Expire(30'000'000'000);
      EXPECT_EQ(r.Datagrams(), 0u);
      EXPECT_EQ(r.TimedOut(), 1u);
    }
    {  // Past the memory bound the oldest datagram goes; so does one of too many fragments.
      Reassembly::Limits l;
      l.bytes = 6 * Datagram(f, 6000)[0].Space().size();
      l.fragments = 3;
      Reassembly r(l, big);
      auto p1 = frags(4), p2 = frags(5);
      add(r, std::move(p1[0]), 0, d);
      add(r, std::move(p1[1]), 0, d);
      add(r, std::move(p2[0]), 1, d);
      add(r, std::move(p2[1]), 1, d);
      EXPECT_EQ(r.Datagrams(), 2u);
      add(r, std::move(p2[2]), 1, d);
      EXPECT_EQ(r.Datagrams(), 2u);
      auto p3 = frags(6);
      add(r, std::move(p3[0]), 2, d);
      add(r, std::move(p3[1]), 2, d);  // needs room: the oldest (p1) gives it
      EXPECT_EQ(r.Datagrams(), 2u);
      EXPECT_LE(r.HeldBytes(), l.bytes);
      add(r, std::move(p2[3]), 2, d);  // a fourth fragment of p2: past the limit of 3
      EXPECT_EQ(d, Drop::kFragment);
      EXPECT_EQ(r.Datagrams(), 1u);
    }
  }
}

}  // namespace
}  // namespace vantrel::netstack
