// The checksum, the keyed hash and the IP header walk: published vectors and tables of packets.
#include <gtest/gtest.h>

#include <vector>

#include "netstack/ip.h"
#include "netstack/wire.h"

namespace vantrel::netstack {
namespace {

TEST(Checksum, MatchesRFC1071Example) {
  // RFC 1071 1.(A): the words 0001 f203 f4f5 f6f7 sum to ddf2, whose complement is 220d.
  const uint8_t p[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(FoldSum(SumBytes(p, sizeof p)), 0x220d);
  // Split at even lengths, and with an odd tail, it comes out the same as a byte-wise sum.
  EXPECT_EQ(FoldSum(SumBytes(p + 4, 4, SumBytes(p, 4))), 0x220d);
  std::vector<uint8_t> odd(1001);
  for (size_t i = 0; i < odd.size(); i++) odd[i] = static_cast<uint8_t>(i * 7 + 3);
  uint32_t slow = 0;
  for (size_t i = 0; i < odd.size(); i += 2) {
    slow += uint32_t{odd[i]} << 8 | (i + 1 < odd.size() ? odd[i + 1] : 0);
  }
  EXPECT_EQ(FoldSum(SumBytes(odd.data(), odd.size())), FoldSum(slow));
}

TEST(SipHash, MatchesReferenceVector) {
  // The SipHash-2-4 paper's test: key 00..0f, message 00..0e.
  uint8_t key[16], msg[15];
  for (int i = 0; i < 16; i++) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 15; i++) msg[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(SipHash(key, msg, sizeof msg), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(SipHash(key, msg, 0), 0x726fdb47dd0e0e31ULL);
}

std::vector<uint8_t> V4(uint8_t proto, std::vector<uint8_t> options, size_t payload,
                        uint16_t frag = 0) {
  const size_t ihl = 20 + options.size();
  std::vector<uint8_t> p(ihl + payload);
  p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  Put16(&p[4], 0x1234);
  Put16(&p[6], frag);
  p[8] = 64;
  p[9] = proto;
  const uint8_t src[] = {10, 0, 0, 1}, dst[] = {198, 18, 0, 9};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  std::copy(options.begin(), options.end(), p.begin() + 20);
  Put16(&p[10], FoldSum(SumBytes(p.data(), ihl)));
  return p;
}

// An IPv6 packet with the given extension headers (each: its type, then its bytes with the
// next-header byte left for us to fill).
std::vector<uint8_t> V6(std::vector<std::pair<uint8_t, std::vector<uint8_t>>> ext, uint8_t proto,
                        size_t payload) {
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  p[7] = 64;
  p[8] = 0xfd;
  p[23] = 1;
  p[24] = 0xfd;
  p[39] = 2;
  size_t next = 6;  // where the next header's type goes
  for (auto& [type, bytes] : ext) {
    p[next] = type;
    next = p.size();  // an extension header's first byte names the one after it
    p.insert(p.end(), bytes.begin(), bytes.end());
  }
  p[next] = proto;
  p.resize(p.size() + payload);
  Put16(&p[4], static_cast<uint16_t>(p.size() - 40));
  return p;
}

TEST(ParseIP, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    Drop want;
    uint8_t proto;
    uint32_t off;
    bool fragment;
  };
  auto corrupt = [](std::vector<uint8_t> p, size_t i) {
    p[i] ^= 0x10;
    return p;
  };
  auto shorten = [](std::vector<uint8_t> p, size_t n) {
    p.resize(p.size() - n);
    return p;
  };
  const std::vector<uint8_t> opt8(8, 0);
  const std::vector<uint8_t> pad6 = {0, 0, 1, 4, 0, 0, 0, 0};           // Pad1 Pad1 PadN(4)
  const std::vector<uint8_t> skip_opt = {0, 0, 0x1e, 4, 1, 2, 3, 4};    // unknown, "skip"
  const std::vector<uint8_t> drop_opt = {0, 0, 0x5e, 4, 1, 2, 3, 4};    // unknown, "discard"
  const std::vector<uint8_t> routing_done = {0, 0, 0, 0, 0, 0, 0, 0};   // segments left 0
  const std::vector<uint8_t> routing_left = {0, 0, 0, 2, 0, 0, 0, 0};
  const std::vector<uint8_t> frag_first = {0, 0, 0x00, 0x01, 0, 0, 0, 9};  // offset 0, more
  const std::vector<uint8_t> frag_atomic = {0, 0, 0, 0, 0, 0, 0, 9};
  std::vector<Case> cases = {
      {"v4 plain", V4(6, {}, 20), Drop::kNone, 6, 20, false},
      {"v4 options", V4(17, {1, 1, 7, 3, 0, 0, 0, 0}, 8), Drop::kNone, 17, 28, false},
      {"v4 option overruns", V4(17, {1, 7, 9, 0}, 8), Drop::kBadHeader, 0, 0, false},
      {"v4 bad checksum", corrupt(V4(6, {}, 20), 10), Drop::kBadChecksum, 0, 0, false},
      {"v4 short of its length", shorten(V4(6, {}, 20), 1), Drop::kTruncated, 0, 0, false},
      {"v4 19 bytes", shorten(V4(6, {}, 0), 1), Drop::kTruncated, 0, 0, false},
      {"v4 fragment", V4(17, {}, 16, 0x2000), Drop::kNone, 17, 20, true},
      {"v4 reserved flag", V4(17, {}, 16, 0x8000), Drop::kBadHeader, 0, 0, false},
      {"version 5", {0x55, 0, 0, 0}, Drop::kBadVersion, 0, 0, false},
      {"v6 plain", V6({}, 17, 8), Drop::kNone, 17, 40, false},
      {"v6 hop-by-hop and dest opts", V6({{0, pad6}, {60, skip_opt}}, 6, 20), Drop::kNone, 6, 56,
       false},
      {"v6 option asking to discard", V6({{60, drop_opt}}, 6, 20), Drop::kOption, 0, 0, false},
      {"v6 hop-by-hop not first", V6({{60, pad6}, {0, pad6}}, 6, 20), Drop::kBadHeader, 0, 0,
       false},
      {"v6 routing done", V6({{43, routing_done}}, 17, 8), Drop::kNone, 17, 48, false},
      {"v6 routing not done", V6({{43, routing_left}}, 17, 8), Drop::kOption, 0, 0, false},
      {"v6 fragment", V6({{44, frag_first}}, 17, 16), Drop::kNone, 17, 48, true},
      {"v6 atomic fragment", V6({{44, frag_atomic}}, 17, 8), Drop::kNone, 17, 48, false},
      {"v6 39 bytes", std::vector<uint8_t>(39, 0x60), Drop::kTruncated, 0, 0, false},
      {"v6 ext header past the end", shorten(V6({{60, pad6}}, 17, 0), 4), Drop::kTruncated, 0,
       0, false},
  };
  // A hop-by-hop header whose length byte says more than there is.
  auto long_ext = V6({{0, pad6}}, 17, 0);
  long_ext[41] = 5;
  cases.push_back({"v6 ext length overruns", long_ext, Drop::kTruncated, 0, 0, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPInfo info;
    EXPECT_EQ(ParseIP(c.pkt, info), c.want);
    if (c.want != Drop::kNone) continue;
    EXPECT_EQ(info.proto, c.proto);
    EXPECT_EQ(info.off, c.off);
    EXPECT_EQ(info.fragment, c.fragment);
    EXPECT_EQ(info.off + info.len, c.pkt.size());
  }
}

}  // namespace
}  // namespace vantrel::netstack
