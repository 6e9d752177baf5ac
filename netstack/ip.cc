#include "netstack/ip.h"

#include "netstack/wire.h"

namespace vantrel::netstack {
namespace {

constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kDestOpts = 60;

// The options of a Hop-by-Hop or Destination Options header (RFC 8200 4.2): Pad1 and PadN are
// skipped, as is every option whose type says "skip over this option" (top bits 00). Any other
// unknown option asks for the packet to be discarded.
Drop WalkOptions(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t type = p[i];
    if (type == 0) {  // Pad1
      i++;
      continue;
    }
    if (i + 2 > n) return Drop::kBadHeader;
    const size_t len = p[i + 1];
    if (i + 2 + len > n) return Drop::kBadHeader;
    if (type != 1 && (type >> 6) != 0) return Drop::kOption;
    i += 2 + len;
  }
  return Drop::kNone;
}

bool BadSource(const Addr& a) { return a.IsMulticastOrBroadcast() || a.IsUnspecified(); }

Drop ParseIPv4(std::span<const uint8_t> p, IPInfo& info) {
  if (p.size() < kIPv4Header) return Drop::kTruncated;
  const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (ihl < kIPv4Header) return Drop::kBadHeader;
  const size_t total = Get16(&p[2]);
  if (total < ihl) return Drop::kBadHeader;
  if (p.size() < total || p.size() < ihl) return Drop::kTruncated;
  if (FoldSum(SumBytes(p.data(), ihl)) != 0) return Drop::kBadChecksum;
  // Options: each is one byte (End of List, No Operation) or type, length and data; the walk
  // only checks that the lengths hold together, since none of them changes what we do.
  for (size_t i = kIPv4Header; i < ihl;) {
    const uint8_t type = p[i];
    if (type == 0) break;
    if (type == 1) {
      i++;
      continue;
    }
    if (i + 2 > ihl) return Drop::kBadHeader;
    const size_t len = p[i + 1];
    if (len < 2 || i + len > ihl) return Drop::kBadHeader;
    i += len;
  }
  info.src = Addr::From4(&p[12]);
  info.dst = Addr::From4(&p[16]);
  if (BadSource(info.src)) return Drop::kAddress;
  info.proto = p[9];
  info.off = static_cast<uint32_t>(ihl);
  info.len = static_cast<uint32_t>(total - ihl);
  const uint16_t frag = Get16(&p[6]);
  if (frag & 0x8000) return Drop::kBadHeader;  // the reserved flag
  info.more = (frag & 0x2000) != 0;
  info.frag_off = uint32_t{frag & 0x1fffu} * 8;
  info.fragment = info.more || info.frag_off != 0;
  info.id = Get16(&p[4]);
  return Drop::kNone;
}

}  // namespace

Drop WalkIPv6(std::span<const uint8_t> p, uint8_t next, IPInfo& info) {
  size_t off = info.off;
  const size_t end = size_t{info.off} + info.len;
  bool first = true;
  for (;;) {
    switch (next) {
      case kHopByHop:
      case kDestOpts:
      case kRouting: {
        // Hop-by-Hop may only come first, right after the fixed header.
        if (next == kHopByHop && !(first && off == kIPv6Header)) return Drop::kBadHeader;
        if (off + 8 > end) return Drop::kTruncated;
        const size_t len = (size_t{p[off + 1]} + 1) * 8;
        if (off + len > end) return Drop::kTruncated;
        if (next == kRouting) {
          // Segments left: a packet still on its way somewhere else is not ours to take.
          if (p[off + 3] != 0) return Drop::kOption;
        } else if (Drop d = WalkOptions(&p[off + 2], len - 2); d != Drop::kNone) {
          return d;
        }
        next = p[off];
        off += len;
        break;
      }
      case kFragment: {
        if (info.fragment) return Drop::kBadHeader;  // a second Fragment header
        if (off + kFragmentHeader > end) return Drop::kTruncated;
        const uint16_t fo = Get16(&p[off + 2]);
        info.more = (fo & 1) != 0;
        info.frag_off = uint32_t{fo & 0xfff8u};
        info.id = Get32(&p[off + 4]);
        info.proto = p[off];
        info.off = static_cast<uint32_t>(off + kFragmentHeader);
        info.len = static_cast<uint32_t>(end - info.off);
        // An atomic fragment (RFC 6946) is a whole datagram: go on walking it.
        if (!info.more && info.frag_off == 0) {
          next = info.proto;
          off = info.off;
          break;
        }
        info.fragment = true;
        return Drop::kNone;
      }
      default:
        info.proto = next;
        info.off = static_cast<uint32_t>(off);
        info.len = static_cast<uint32_t>(end - off);
        return Drop::kNone;
    }
    first = false;
  }
}

Drop ParseIP(std::span<const uint8_t> p, IPInfo& info) {
  info = IPInfo{};
  if (p.empty()) return Drop::kTruncated;
  const uint8_t version = p[0] >> 4;
  if (version == 4) return ParseIPv4(p, info);
  if (version != 6) return Drop::kBadVersion;
  if (p.size() < kIPv6Header) return Drop::kTruncated;
  const size_t payload = Get16(&p[4]);
  // A jumbogram's zero length needs a Hop-by-Hop option that no TUN delivers.
  if (payload == 0) return Drop::kBadHeader;
  if (p.size() < kIPv6Header + payload) return Drop::kTruncated;
  info.src = Addr::From6(&p[8]);
  info.dst = Addr::From6(&p[24]);
  if (BadSource(info.src)) return Drop::kAddress;
  info.off = kIPv6Header;
  info.len = static_cast<uint32_t>(payload);
  return WalkIPv6(p, p[6], info);
}

void WriteIPHeader(uint8_t* out, const Addr& src, const Addr& dst, uint8_t proto, size_t len,
                   uint16_t id, uint16_t frag) {
  if (src.Is6()) {
    Put32(out, 6u << 28);
    Put16(out + 4, static_cast<uint16_t>(len));
    out[6] = proto;
    out[7] = 64;
    std::memcpy(out + 8, src.data(), 16);
    std::memcpy(out + 24, dst.data(), 16);
    return;
  }
  out[0] = 0x45;
  out[1] = 0;
  Put16(out + 2, static_cast<uint16_t>(kIPv4Header + len));
  Put16(out + 4, id);
  Put16(out + 6, frag);
  out[8] = 64;
  out[9] = proto;
  Put16(out + 10, 0);
  std::memcpy(out + 12, src.data(), 4);
  std::memcpy(out + 16, dst.data(), 4);
  Put16(out + 10, FoldSum(SumBytes(out, kIPv4Header)));
}

}  // namespace vantrel::netstack
