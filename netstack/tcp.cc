#include "netstack/tcp.h"

#include "netstack/wire.h"

namespace vantrel::netstack {
namespace {

void ParseOptions(const uint8_t* p, size_t n, Segment& seg) {
  const bool syn = seg.Has(kSYN);
  size_t i = 0;
  while (i < n) {
    const uint8_t kind = p[i];
    if (kind == 0) return;  // end of list
    if (kind == 1) {
      i++;
      continue;
    }
    // A malformed length ends the walk: what was read so far stands, the rest is ignored.
    if (i + 2 > n) return;
    const size_t len = p[i + 1];
    if (len < 2 || i + len > n) return;
    const uint8_t* v = p + i + 2;
    switch (kind) {
      case 2:
        if (len == 4 && syn) {
          seg.has_mss = true;
          seg.mss = Get16(v);
        }
        break;
      case 3:
        if (len == 3 && syn) {
          seg.has_ws = true;
          seg.ws = v[0];
        }
        break;
      case 4:
        if (len == 2 && syn) seg.sack_ok = true;
        break;
      case 5:
        if (len >= 10 && (len - 2) % 8 == 0) {
          const size_t blocks = (len - 2) / 8;
          for (size_t b = 0; b < blocks && seg.nsack < 4; b++) {
            seg.sack[seg.nsack++] = {Get32(v + 8 * b), Get32(v + 8 * b + 4)};
          }
        }
        break;
      case 8:
        if (len == 10) {
          seg.has_ts = true;
          seg.tsval = Get32(v);
          seg.tsecr = Get32(v + 4);
        }
        break;
      default:
        break;
    }
    i += len;
  }
}

}  // namespace

Drop ParseTCP(std::span<const uint8_t> p, const Addr& src, const Addr& dst, Segment& seg,
              bool verified) {
  seg = Segment{};
  if (p.size() < kTCPHeader) return Drop::kTruncated;
  const size_t doff = static_cast<size_t>(p[12] >> 4) * 4;
  if (doff < kTCPHeader) return Drop::kBadHeader;
  if (doff > p.size()) return Drop::kTruncated;
  if (!verified && TransportChecksum(src, dst, kProtoTCP, p.data(), p.size()) != 0) {
    return Drop::kBadChecksum;
  }
  seg.sport = Get16(&p[0]);
  seg.dport = Get16(&p[2]);
  seg.seq = Get32(&p[4]);
  seg.ack = Get32(&p[8]);
  seg.flags = p[13] & 0x3f;
  seg.wnd = Get16(&p[14]);
  seg.data = p.data() + doff;
  seg.len = static_cast<uint32_t>(p.size() - doff);
  ParseOptions(&p[kTCPHeader], doff - kTCPHeader, seg);
  return Drop::kNone;
}

size_t OptionsSize(const TCPOptions& o) {
  size_t n = 0;
  if (o.mss) n += 4;
  if (o.ws >= 0) n += 4;  // NOP + window scale
  if (o.ts) {
    n += 12;  // NOP NOP + timestamps, or SACK-permitted + timestamps
  } else if (o.sack_ok) {
    n += 4;  // NOP NOP + SACK-permitted
  }
  if (o.nsack) n += 4 + 8 * size_t{o.nsack};  // NOP NOP + SACK
  return n;
}

void WriteTCPHeader(uint8_t* out, const Addr& src, const Addr& dst, uint16_t sport,
                    uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
                    const TCPOptions& o, size_t payload_len, bool partial) {
  const size_t optlen = OptionsSize(o);
  Put16(out, sport);
  Put16(out + 2, dport);
  Put32(out + 4, seq);
  Put32(out + 8, ack);
  out[12] = static_cast<uint8_t>(((kTCPHeader + optlen) / 4) << 4);
  out[13] = flags;
  Put16(out + 14, wnd);
  Put16(out + 16, 0);
  Put16(out + 18, 0);
  uint8_t* p = out + kTCPHeader;
  if (o.mss) {
    p[0] = 2;
    p[1] = 4;
    Put16(p + 2, o.mss);
    p += 4;
  }
  if (o.ws >= 0) {
    p[0] = 1;
    p[1] = 3;
    p[2] = 3;
    p[3] = static_cast<uint8_t>(o.ws);
    p += 4;
  }
  if (o.ts) {
    if (o.sack_ok) {
      p[0] = 4;
      p[1] = 2;
    } else {
      p[0] = 1;
      p[1] = 1;
    }
    p[2] = 8;
    p[3] = 10;
    Put32(p + 4, o.tsval);
    Put32(p + 8, o.tsecr);
    p += 12;
  } else if (o.sack_ok) {
    p[0] = 1;
    p[1] = 1;
    p[2] = 4;
    p[3] = 2;
    p += 4;
  }
  if (o.nsack) {
    p[0] = 1;
    p[1] = 1;
    p[2] = 5;
    p[3] = static_cast<uint8_t>(2 + 8 * o.nsack);
    p += 4;
    for (uint8_t i = 0; i < o.nsack; i++) {
      Put32(p, o.sack[i].start);
      Put32(p + 4, o.sack[i].end);
      p += 8;
    }
  }
  const size_t seglen = kTCPHeader + optlen + payload_len;
  if (partial) {
    // Folded but not complemented: the device sums from here over the segment and complements.
    uint64_t sum = PseudoSum(src, dst, kProtoTCP, static_cast<uint32_t>(seglen));
    Put16(out + 16, static_cast<uint16_t>(~FoldSum(sum)));
    return;
  }
  Put16(out + 16, TransportChecksum(src, dst, kProtoTCP, out, seglen));
}

}  // namespace vantrel::netstack
