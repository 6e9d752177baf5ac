// Packets of the kernel's own TCP, kept as fixtures (testdata/make_kernel_fixtures.sh): a client
// that sends 3000 bytes and shuts its writing down, to a server that answers 2000 bytes and
// closes. The core plays the server: it takes the kernel client's packets as they were sent
// (only their acknowledgment numbers and echoed timestamps are moved onto the core's own
// initial sequence number and clock) and must hold the whole conversation.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "netstack/tcp_test_util.h"

namespace vantrel::netstack {
namespace {

std::vector<std::vector<uint8_t>> ReadPcap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> out;
  auto le32 = [&](size_t at) {
    return uint32_t{f[at]} | uint32_t{f[at + 1]} << 8 | uint32_t{f[at + 2]} << 16 |
           uint32_t{f[at + 3]} << 24;
  };
  if (f.size() < 24 || le32(0) != 0xa1b2c3d4) return out;
  const uint32_t link = le32(20);
  const size_t skip = link == 1 ? 14 : 0;  // Ethernet (as loopback captures are) or raw IP
  for (size_t at = 24; at + 16 <= f.size();) {
    const size_t n = le32(at + 8);
    at += 16;
    if (at + n > f.size() || n < skip) break;
    out.emplace_back(f.begin() + static_cast<ptrdiff_t>(at + skip),
                     f.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

// Where a packet's TCP header starts, or 0.
size_t TCPAt(const std::vector<uint8_t>& p) {
  IPInfo info;
  if (ParseIP(p, info) != Drop::kNone || info.proto != kProtoTCP) return 0;
  return info.off;
}

// The timestamp option's bytes in a TCP header, or null.
uint8_t* Timestamps(uint8_t* tcp) {
  const size_t doff = static_cast<size_t>(tcp[12] >> 4) * 4;
  for (size_t i = 20; i + 1 < doff;) {
    if (tcp[i] == 0) break;
    if (tcp[i] == 1) {
      i++;
      continue;
    }
    if (tcp[i] == 8 && tcp[i + 1] == 10) return tcp + i;
    i += tcp[i + 1] ? tcp[i + 1] : 1;
  }
  return nullptr;
}

TEST(KernelFixtures, TheCoreHoldsAConversationWithTheKernelsTCP) {
  struct Case {
    const char* file;
    bool options;  // timestamps, SACK and window scaling on
  };
  for (const Case& c : {Case{"kernel_v4.pcap", true}, Case{"kernel_v6.pcap", true},
                        Case{"kernel_v4_plain.pcap", false}}) {
    SCOPED_TRACE(c.file);
    auto packets = ReadPcap(std::string(VANTREL_NETSTACK_TESTDATA) + "/" + c.file);
    ASSERT_GE(packets.size(), 10u);
    // The server's ISN, from its SYN-ACK, and the client's packets in order.
    uint32_t kernel_iss = 0;
    std::vector<std::vector<uint8_t>> client;
    for (auto& p : packets) {
      const size_t t = TCPAt(p);
      ASSERT_NE(t, 0u);
      if (Get16(&p[t + 2]) == 8080) {
        client.push_back(p);
      } else if ((p[t + 13] & (kSYN | kACK)) == (kSYN | kACK)) {
        kernel_iss = Get32(&p[t + 4]);
      }
    }
    Options o;
    o.mtu = 1500;
    Stack s(o);
    base::VirtualClock clock;
    std::vector<Event> ev;
    std::vector<base::PacketBuffer> out;
    std::optional<ConnID> id;
    uint32_t our_iss = 0, our_tsval = 0;
    bool responded = false, reset = false;
    std::string got;
    auto drain = [&] {
      out.clear();
      s.TakeOutput(out);
      for (auto& p : out) {
        auto seen = testing::Look(p);
        ASSERT_TRUE(seen);
        if (seen->flags & kRST) reset = true;
        uint8_t* tcp = p.data() + seen->tcp;
        if (seen->flags & kSYN) {
          our_iss = seen->seq;
          // Our SYN-ACK answers with the options the kernel offered, and only those.
          EXPECT_EQ(Timestamps(tcp) != nullptr, c.options);
        }
        if (uint8_t* ts = Timestamps(tcp)) our_tsval = Get32(ts + 2);
      }
    };
    for (auto& p : client) {
      clock.Advance(std::chrono::milliseconds(1));
      const size_t t = TCPAt(p);
      uint8_t* tcp = p.data() + t;
      const bool syn = tcp[13] & kSYN;
      if (!syn) {
        // Moved onto the core's sequence space and clock; the rest is the kernel's.
        if (tcp[13] & kACK) Put32(tcp + 8, Get32(tcp + 8) - kernel_iss + our_iss);
        if (uint8_t* ts = Timestamps(tcp)) Put32(ts + 6, our_tsval);
        IPInfo info;
        ASSERT_EQ(ParseIP(p, info), Drop::kNone);
        Put16(tcp + 16, 0);
        Put16(tcp + 16, TransportChecksum(info.src, info.dst, kProtoTCP, tcp, p.size() - t));
      }
      static auto pool = base::PacketPool::Make(70000, 64, 8);
      base::PacketBuffer pkt = pool->Get();
      std::memcpy(pkt.Append(p.size()).data(), p.data(), p.size());
      s.Advance(clock.Now());
      s.Input(std::move(pkt), clock.Now());
      ev.clear();
      s.TakeEvents(ev);
      for (auto& e : ev) {
        if (e.kind != Event::kRequest) continue;
        ASSERT_FALSE(id);
        auto r = s.GetRequest(e.id);
        EXPECT_EQ(r->tuple.local.port, 8080);
        id = *s.Accept(e.id);
        auto info = s.Info(*id);
        EXPECT_EQ(info->timestamps, c.options);
        EXPECT_EQ(info->sack, c.options);
        EXPECT_EQ(info->window_scaling, c.options);
        if (c.options) { EXPECT_EQ(info->snd_wscale, 10u); }
      }
      ASSERT_TRUE(id);
      std::vector<uint8_t> buf(8192);
      for (;;) {
        auto r = s.Read(*id, buf);
        if (!r) {
          ASSERT_EQ(r.error(), base::kEOF) << r.error().Message();
          if (!responded) {
            std::vector<uint8_t> answer(2000);
            for (size_t i = 0; i < answer.size(); i++) answer[i] = static_cast<uint8_t>(i * 7);
            ASSERT_EQ(*s.Write(*id, answer), 2000u);
            ASSERT_FALSE(s.CloseWrite(*id));
            responded = true;
          }
          break;
        }
        if (*r == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
      }
      drain();
    }
    ASSERT_EQ(got.size(), 3000u);
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(static_cast<uint8_t>(got[i]), static_cast<uint8_t>(i * 3)) << i;
    }
    EXPECT_TRUE(responded);
    EXPECT_FALSE(reset);
    EXPECT_EQ(s.Info(*id)->state, TCPState::kClosed);
    EXPECT_FALSE(s.ConnError(*id));
    for (uint64_t d : s.stats().drops) EXPECT_EQ(d, 0u);
  }
}

}  // namespace
}  // namespace vantrel::netstack
