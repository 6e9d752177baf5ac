// The offloads: segments past the MTU cut as a kernel cuts them (sequence numbers, flags,
// options, lengths, checksums), taken whole with the device's word, joined datagrams cut apart,
// and a device without offloads getting its packets cut for it.
#include <gtest/gtest.h>

#include <vector>

#include "netstack/offload.h"
#include "netstack/tcp_test_util.h"
#include "netstack/wire.h"

namespace vantrel::netstack::testing {
namespace {

// A segment of `payload` bytes with a partial checksum, as the stack writes one that stands for
// several.
base::PacketBuffer LongSegment(const Tuple& t, size_t payload, uint8_t flags,
                               const TCPOptions& o) {
  static auto pool = base::PacketPool::Make(70000, 64, 8);
  base::PacketBuffer p = pool->Get();
  const size_t ip = IPHeaderSize(t.local.addr), opt = OptionsSize(o);
  uint8_t* b = p.Append(ip + kTCPHeader + opt + payload).data();
  for (size_t i = 0; i < payload; i++) b[ip + kTCPHeader + opt + i] = StreamByte(5, i);
  WriteTCPHeader(b + ip, t.local.addr, t.remote.addr, t.local.port, t.remote.port, 1000, 77,
                 flags, 512, o, payload, true);
  WriteIPHeader(b, t.local.addr, t.remote.addr, kProtoTCP, kTCPHeader + opt + payload, 300,
                kDontFragment);
  return p;
}

// What a packet says, read back with every check on.
struct Parsed {
  IPInfo ip;
  netstack::Segment seg;
  std::vector<uint8_t> options;
};
Parsed Parse(std::span<const uint8_t> p) {
  Parsed r;
  EXPECT_EQ(ParseIP(p, r.ip), Drop::kNone);
  auto t = p.subspan(r.ip.off, r.ip.len);
  EXPECT_EQ(ParseTCP(t, r.ip.src, r.ip.dst, r.seg), Drop::kNone) << "its checksum";
  r.options.assign(t.begin() + kTCPHeader, t.begin() + (t[12] >> 4) * 4);
  return r;
}

TEST(Offload, ALongSegmentIsCutAsTheKernelCutsIt) {
  for (auto& [family, t] : Families()) {
    SCOPED_TRACE(family);
    TCPOptions o;
    o.ts = true;
    o.tsval = 123456;
    o.tsecr = 654321;
    const uint8_t flags = kACK | kPSH | kFIN | 0x80;  // CWR
    base::PacketBuffer p = LongSegment(t, 4000, flags, o);
    PacketMeta meta{.gso_size = 1448, .csum_partial = true};
    std::vector<std::vector<uint8_t>> cut;
    ASSERT_FALSE(SoftwareSegments(p.bytes(), meta, [&](std::span<const uint8_t> one) {
      cut.emplace_back(one.begin(), one.end());
    }));
    ASSERT_EQ(cut.size(), 3u);
    const size_t lens[] = {1448, 1448, 1104};
    size_t at = 0;
    for (size_t i = 0; i < cut.size(); i++) {
      SCOPED_TRACE(i);
      Parsed s = Parse(cut[i]);
      EXPECT_EQ(s.seg.len, lens[i]);
      EXPECT_EQ(s.seg.seq, 1000 + at);
      EXPECT_EQ(s.seg.ack, 77u);
      EXPECT_EQ(s.seg.wnd, 512);
      EXPECT_TRUE(s.seg.has_ts);
      EXPECT_EQ(s.seg.tsval, 123456u);
      EXPECT_EQ(s.seg.tsecr, 654321u);
      const bool last = i + 1 == cut.size();
      EXPECT_EQ(s.seg.Has(kFIN), last);
      EXPECT_EQ(s.seg.Has(kPSH), last);
      EXPECT_EQ((cut[i][s.ip.off + 13] & 0x80) != 0, i == 0) << "CWR on the first only";
      EXPECT_TRUE(s.seg.Has(kACK));
      for (size_t j = 0; j < s.seg.len; j++) {
        if (s.seg.data[j] != StreamByte(5, at + j)) {
          ADD_FAILURE() << "byte " << at + j;
          break;
        }
      }
      if (!t.local.addr.Is6()) {
        EXPECT_EQ(Get16(&cut[i][4]), 300 + i) << "IPv4 ids counted up";
      }
      at += s.seg.len;
    }
  }
}

TEST(Offload, APartialChecksumIsCompletedAndOnlyTheDevicesWordSkipsTheCheck) {
  for (auto& [family, t] : Families()) {
    SCOPED_TRACE(family);
    base::PacketBuffer p = LongSegment(t, 1000, kACK, {});
    // As it stands the checksum is only the pseudo-header's: a stack that checks drops it.
    Parsed before;
    ASSERT_EQ(ParseIP(p.bytes(), before.ip), Drop::kNone);
    EXPECT_EQ(ParseTCP(p.bytes().subspan(before.ip.off), before.ip.src, before.ip.dst, before.seg),
              Drop::kBadChecksum);
    EXPECT_EQ(ParseTCP(p.bytes().subspan(before.ip.off), before.ip.src, before.ip.dst, before.seg,
                       true),
              Drop::kNone);
    std::vector<uint8_t> whole(p.bytes().begin(), p.bytes().end());
    ASSERT_TRUE(CompleteChecksum(whole));
    (void)Parse(whole);
    std::vector<std::vector<uint8_t>> one;
    ASSERT_FALSE(SoftwareSegments(p.bytes(), {.csum_partial = true}, [&](auto b) {
      one.emplace_back(b.begin(), b.end());
    }));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], whole);

    // Into a stack: without the device's word the segment is a bad checksum.
    Stack s{Options{}};
    s.Input(Link::CopyOf(p), base::FromUnixMilli(1));
    EXPECT_EQ(s.stats().drops[static_cast<int>(Drop::kBadChecksum)], 1u);
    std::vector<base::PacketBuffer> in;
    in.push_back(Link::CopyOf(p));
    PacketMeta word{.csum_ok = true};
    s.Input(in, base::FromUnixMilli(2), std::span(&word, 1));
    EXPECT_EQ(s.stats().drops[static_cast<int>(Drop::kBadChecksum)], 1u);
    EXPECT_EQ(s.stats().tcp_segments_in, 1u);
  }
}

// Bulk both ways with one side offloading, its long segments cut on the way (a plain peer) or
// taken whole (a peer whose device vouches for them): the bytes arrive whole, every packet on
// the wire is within the MTU when cut, and the plain side never asks for an offload.
TEST(Offload, BulkBothWaysWithSegmentsCutOrTakenWhole) {
  for (auto mode : {Link::Offloaded::kCut, Link::Offloaded::kWhole}) {
    for (auto& [family, t] : Families()) {
      SCOPED_TRACE(std::string(family) + (mode == Link::Offloaded::kCut ? " cut" : " whole"));
      Options oa, ob;
      oa.mtu = ob.mtu = 1500;
      oa.offloads = {.csum = true, .tso = true};
      if (mode == Link::Offloaded::kWhole) ob.offloads = oa.offloads;
      oa.rcvbuf.def = oa.rcvbuf.max = ob.rcvbuf.def = ob.rcvbuf.max = 1 << 20;
      oa.sndbuf.def = oa.sndbuf.max = ob.sndbuf.def = ob.sndbuf.max = 1 << 20;
      TCPPair p(oa, ob);
      p.link.offloaded = mode;
      std::vector<std::vector<uint8_t>> wire;
      p.link.capture = &wire;
      ASSERT_TRUE(p.Connect(t));
      ASSERT_TRUE(p.Transfer(8 << 20, 3 << 20));
      p.ExpectWhole();
      EXPECT_GT(p.link.offloaded_a, 0u) << "a sent segments past the MTU";
      if (mode == Link::Offloaded::kCut) {
        EXPECT_EQ(p.link.offloaded_b, 0u) << "a plain stack asks for nothing";
        size_t longest = 0;
        for (auto& w : wire) longest = std::max(longest, w.size());
        EXPECT_LE(longest, 1500u);
      } else {
        EXPECT_GT(p.link.offloaded_b, 0u);
        size_t longest = 0;
        for (auto& w : wire) longest = std::max(longest, w.size());
        EXPECT_GT(longest, 1500u);
        EXPECT_LE(longest, 65535u);
      }
      EXPECT_EQ(p.a.stats().drops[static_cast<int>(Drop::kBadChecksum)], 0u);
      EXPECT_EQ(p.b.stats().drops[static_cast<int>(Drop::kBadChecksum)], 0u);
      auto ia = p.a.Info(p.ca);
      ASSERT_TRUE(ia);
      EXPECT_EQ(ia->mss, t.local.addr.Is6() ? 1428u : 1448u) << "the MSS stays the MTU's";
    }
  }
}

// Segments taken whole are long enough for the receive buffer to take their bytes in place, in
// the packet they came in: through loss, reordering and duplicates (holes filled, runs out of
// order copied in beside them) the stream arrives whole, and once read every packet is let go.
TEST(Offload, LongSegmentsTakenInPlaceCarryAStreamThroughLossAndReordering) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    double loss, duplicate;
    base::Duration jitter;
  } cases[] = {
      {"clean", 0, 0, 0ms},
      {"2% loss, reordering", 0.02, 0, 2ms},
      {"duplicates, reordering", 0, 0.05, 2ms},
  };
  for (const Case& c : cases) {
    for (auto& [family, t] : Families()) {
      SCOPED_TRACE(std::string(family) + ", " + c.name);
      Options o;
      o.mtu = 1500;
      o.offloads = {.csum = true, .tso = true};
      o.rcvbuf.def = o.rcvbuf.max = o.sndbuf.def = o.sndbuf.max = 1 << 20;
      TCPPair p(o, o);
      p.link.offloaded = Link::Offloaded::kWhole;
      p.link.loss = c.loss;
      p.link.duplicate = c.duplicate;
      p.link.jitter = c.jitter;
      p.link.delay = 1ms;
      ASSERT_TRUE(p.Connect(t));
      ASSERT_TRUE(p.Transfer(8 << 20, 2 << 20));
      p.ExpectWhole();
      // At least a quarter of each stream without a copy.
      EXPECT_GT(p.b.stats().tcp_bytes_in_place, uint64_t{2} << 20);
      EXPECT_GT(p.a.stats().tcp_bytes_in_place, uint64_t{512} << 10);
      // Once everything is read and acknowledged, nothing is held.
      EXPECT_TRUE(p.link.Run(
          [&] { return p.a.usage().data_chunks == 0 && p.b.usage().data_chunks == 0; },
          std::chrono::seconds(10)));
    }
  }
}

// A reset that ends a connection while its bytes taken in place are lent out leaves them as they
// were until the loan goes back, and then lets their packets go.
TEST(Offload, ALoanOfBytesTakenInPlaceOutlivesAReset) {
  auto [family, t] = Families()[0];
  Options o;
  o.mtu = 1500;
  o.offloads = {.csum = true, .tso = true};
  o.rcvbuf.def = o.rcvbuf.max = 1 << 20;
  TCPPair p(o, o);
  p.link.offloaded = Link::Offloaded::kWhole;
  ASSERT_TRUE(p.Connect(t));
  p.fb.reading = false;
  p.fa.seed = 31;
  p.fa.to_write = 200000;
  ASSERT_TRUE(p.link.Run([&] { return p.b.Info(p.cb)->readable == p.fa.to_write; },
                         std::chrono::seconds(10)));
  ASSERT_GT(p.b.stats().tcp_bytes_in_place, 100000u);
  RingLoan loan;
  auto lent = p.b.LendRead(p.cb, p.fa.to_write, loan);
  ASSERT_TRUE(lent);
  ASSERT_EQ(*lent, p.fa.to_write);
  p.a.Abort(p.ca);
  p.ca = 0;
  ASSERT_TRUE(p.link.Run([&] { return p.b.Info(p.cb)->state == TCPState::kClosed; },
                         std::chrono::seconds(10)));
  EXPECT_GT(p.b.usage().data_chunks, 0u) << "the loan holds its packets";
  size_t at = 0;
  for (const auto& run : loan.runs) {
    for (uint8_t b : run) ASSERT_EQ(b, StreamByte(31, at++)) << "lent byte " << at - 1;
  }
  EXPECT_EQ(at, p.fa.to_write);
  p.b.ReturnRead(p.cb, loan, at);
  EXPECT_EQ(p.b.usage().data_chunks, 0u);
  std::vector<uint8_t> buf(16);
  auto after = p.b.Read(p.cb, buf);
  EXPECT_TRUE(!after && base::Is(after.error(), ErrConnReset));
}

// UDP datagrams the device joined (USO) are cut apart at gso_size, in order; joined ones
// without the device's word cannot be checked and are dropped.
TEST(Offload, JoinedDatagramsAreCutApart) {
  for (auto& [family, t] : Families()) {
    SCOPED_TRACE(family);
    Options o;
    o.mtu = 1500;
    Stack s{o};
    const Tuple flow{t.remote, t.local};  // the stack's side: local is where they were sent
    auto id = s.OpenUDP(flow);
    ASSERT_TRUE(id);
    const size_t sizes[] = {100, 100, 37};
    const size_t payload = 237;
    const size_t ip = IPHeaderSize(t.local.addr);
    auto joined = [&] {
      base::PacketBuffer p = Link::CopyOf(std::vector<uint8_t>(ip + 8 + payload));
      uint8_t* b = p.data();
      Put16(b + ip, t.local.port);
      Put16(b + ip + 2, t.remote.port);
      Put16(b + ip + 4, static_cast<uint16_t>(8 + payload));
      Put16(b + ip + 6, 0x1234);  // a partial sum: nothing a receiver can check
      for (size_t i = 0; i < payload; i++) b[ip + 8 + i] = static_cast<uint8_t>(i);
      WriteIPHeader(b, t.local.addr, t.remote.addr, kProtoUDP, 8 + payload, 9, 0);
      return p;
    };
    std::vector<base::PacketBuffer> in;
    in.push_back(joined());
    PacketMeta m{.gso_size = 100};
    s.Input(in, base::FromUnixMilli(1), std::span(&m, 1));
    EXPECT_FALSE(s.ReadUDP(*id)) << "no word from the device: dropped";
    in.clear();
    in.push_back(joined());
    m.csum_ok = true;
    s.Input(in, base::FromUnixMilli(2), std::span(&m, 1));
    size_t at = 0;
    for (size_t n : sizes) {
      auto d = s.ReadUDP(*id);
      ASSERT_TRUE(d);
      ASSERT_EQ(d->payload.size(), n);
      for (size_t i = 0; i < n; i++) EXPECT_EQ(d->payload.data()[i], static_cast<uint8_t>(at + i));
      at += n;
    }
    EXPECT_FALSE(s.ReadUDP(*id));
  }
}

// A device that turned no offload on gets a long segment as the packets it stands for, each
// whole and checked: the fallback when a kernel refuses them.
TEST(Offload, APlainDeviceGetsLongSegmentsCutForIt) {
  struct Plain final : PacketDevice {
    std::vector<std::vector<uint8_t>> written;
    base::Result<size_t> ReadNoWait(std::span<uint8_t>) override { return size_t{0}; }
    base::Error WaitReadable(int) override { return {}; }
    base::Result<size_t> Write(std::span<const uint8_t> p) override {
      written.emplace_back(p.begin(), p.end());
      return p.size();
    }
  } dev;
  EXPECT_FALSE(dev.EnableOffloads({.csum = true, .tso = true, .uso = true}).csum);
  auto [family, t] = Families()[1];
  base::PacketBuffer p = LongSegment(t, 3000, kACK | kPSH, {});
  PacketDevice& d = dev;
  auto w = d.Write(p.bytes(), {.gso_size = 1000, .csum_partial = true});
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, p.size());
  ASSERT_EQ(dev.written.size(), 3u);
  for (auto& one : dev.written) EXPECT_EQ(Parse(one).seg.len, 1000u);
  // Not TCP where a cut is asked for: an error, and nothing written.
  dev.written.clear();
  std::vector<uint8_t> junk(100, 0x45);
  EXPECT_FALSE(d.Write(junk, {.gso_size = 10}));
  EXPECT_TRUE(dev.written.empty());
}

}  // namespace
}  // namespace vantrel::netstack::testing
