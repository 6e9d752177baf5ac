#include "netstack/offload.h"

#include <cstring>
#include <vector>

#include "netstack/ip.h"
#include "netstack/tcp.h"
#include "netstack/wire.h"

namespace vantrel::netstack {

namespace {

VANTREL_SENTINEL(ErrNotSegmentable, "netstack: the packet is not what its offload says");


Addr Source(std::span<const uint8_t> p) {
  return (p[0] >> 4) == 6 ? Addr::From6(&p[8]) : Addr::From4(&p[12]);
}
Addr Dest(std::span<const uint8_t> p) {
  return (p[0] >> 4) == 6 ? Addr::From6(&p[24]) : Addr::From4(&p[16]);
}

// Sets the IP header's length fields for a packet of `total` bytes whose transport starts at
// `off`, with a fresh IPv4 header checksum.
void SetIPLength(uint8_t* p, size_t off, size_t total, uint16_t id) {
  if ((p[0] >> 4) == 6) {
    Put16(p + 4, static_cast<uint16_t>(total - kIPv6Header));
    return;
  }
  Put16(p + 2, static_cast<uint16_t>(total));
  Put16(p + 4, id);
  Put16(p + 10, 0);
  Put16(p + 10, FoldSum(SumBytes(p, off)));
}

}  // namespace

bool TransportOf(std::span<const uint8_t> p, size_t& off, uint8_t& proto) {
  if (p.empty()) return false;
  const uint8_t version = p[0] >> 4;
  if (version == 4 && p.size() >= kIPv4Header) {
    off = static_cast<size_t>(p[0] & 0x0f) * 4;
    proto = p[9];
    return off >= kIPv4Header && off <= p.size();
  }
  if (version == 6 && p.size() >= kIPv6Header) {
    off = kIPv6Header;
    proto = p[6];
    return true;
  }
  return false;
}

bool CompleteChecksum(std::span<uint8_t> p) {
  size_t off;
  uint8_t proto;
  if (!TransportOf(p, off, proto)) return false;
  const size_t field = proto == kProtoTCP ? 16 : proto == kProtoUDP ? 6 : 0;
  if (field == 0 || p.size() < off + field + 2) return false;
  // The field holds the pseudo-header's sum: the sum over the segment with it is the whole one.
  uint16_t sum = FoldSum(SumBytes(p.data() + off, p.size() - off));
  if (proto == kProtoUDP && sum == 0) sum = 0xffff;
  Put16(p.data() + off + field, sum);
  return true;
}

base::Error SoftwareSegments(std::span<const uint8_t> packet, const PacketMeta& meta,
                             const std::function<void(std::span<const uint8_t>)>& emit) {
  if (meta.gso_size == 0 && !meta.csum_partial) {
    emit(packet);
    return {};
  }
  size_t off;
  uint8_t proto;
  if (!TransportOf(packet, off, proto)) return ErrNotSegmentable;
  thread_local std::vector<uint8_t> scratch;
  if (meta.gso_size == 0) {
    scratch.assign(packet.begin(), packet.end());
    if (!CompleteChecksum(scratch)) return ErrNotSegmentable;
    emit(scratch);
    return {};
  }
  if (proto != kProtoTCP || packet.size() < off + kTCPHeader) return ErrNotSegmentable;
  const size_t hdr = off + static_cast<size_t>(packet[off + 12] >> 4) * 4;
  if (hdr < off + kTCPHeader || hdr > packet.size()) return ErrNotSegmentable;
  const Addr src = Source(packet), dst = Dest(packet);
  const size_t payload = packet.size() - hdr;
  const uint32_t seq0 = Get32(&packet[off + 4]);
  const uint8_t flags = packet[off + 13];
  uint16_t id = (packet[0] >> 4) == 4 ? Get16(&packet[4]) : 0;
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(meta.gso_size, payload - at);
    const bool first = at == 0, last = at + n == payload;
    scratch.resize(hdr + n);
    std::memcpy(scratch.data(), packet.data(), hdr);
    std::memcpy(scratch.data() + hdr, packet.data() + hdr + at, n);
    uint8_t* p = scratch.data();
    SetIPLength(p, off, hdr + n, id++);
    uint8_t* t = p + off;
    Put32(t + 4, seq0 + static_cast<uint32_t>(at));
    uint8_t f = flags;
    if (!last) f &= static_cast<uint8_t>(~(kFIN | kPSH));
    if (!first) f &= static_cast<uint8_t>(~0x80);  // CWR
    t[13] = f;
    Put16(t + 16, 0);
    Put16(t + 16, TransportChecksum(src, dst, kProtoTCP, t, hdr + n - off));
    emit(scratch);
    at += n;
  } while (at < payload);
  return {};
}

base::Result<size_t> PacketDevice::Write(std::span<const uint8_t> packet, const PacketMeta& meta) {
  if (meta.gso_size == 0 && !meta.csum_partial) return Write(packet);
  base::Error failed;
  base::Error e = SoftwareSegments(packet, meta, [&](std::span<const uint8_t> one) {
    if (failed) return;
    if (auto r = Write(one); !r) failed = r.error();
  });
  if (e) return base::Fail(std::move(e));
  if (failed) return base::Fail(std::move(failed));
  return packet.size();
}

}  // namespace vantrel::netstack
