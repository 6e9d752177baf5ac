// Packets as the kernel hands them up through the TUN with its virtio header in front: whatever
// the header says (a checksum vouched for, a partial one, joined UDP datagrams, a long TCP segment,
// any offsets and sizes), decoding it, cutting the packet in software and handing it to a stack
// that takes offloads stays within the packet's bytes and the stack's bounds. The packet is built
// from the input as an IPv4 or IPv6 TCP or UDP packet with fuzzed fields and lengths, so that the
// checks past the IP header are reached; its checksum is right or not as the input says.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/net/addr.h"
#include "internal/daemon/tun/tun.h"
#include "netstack/ip.h"
#include "netstack/offload.h"
#include "netstack/stack.h"
#include "netstack/tcp.h"
#include "netstack/wire.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace ns = vantrel::netstack;
namespace base = vantrel::base;
namespace tun = vantrel::tun;
using vantrel::fuzz::FuzzInput;

ns::Options Limits() {
  ns::Options o;
  o.secret = {7, 7, 7};
  o.max_requests = 8;
  o.out_queue = 64;
  o.reassembly_bytes = 32 * 1024;
  o.reassembly_fragments = 8;
  o.udp_queue_bytes = 8 * 1024;
  o.max_udp_endpoints = 4;
  o.max_connections = 16;
  o.max_half_open = 8;
  o.offloads = {.csum = true, .tso = true, .uso = true};
  return o;
}

std::shared_ptr<base::PacketPool>& Pool() {
  static auto pool = base::PacketPool::Make(70000, 64, 64);
  return pool;
}

// An IP packet of the input's choosing: family, protocol, ports, lengths (the IP header's own
// and the transport's may disagree with the bytes there are), payload, and a right or wrong
// checksum.
std::vector<uint8_t> BuildPacket(FuzzInput& in) {
  const uint8_t shape = in.Byte();
  const bool v6 = shape & 1;
  const uint8_t proto = (shape & 2) ? ns::kProtoUDP : ns::kProtoTCP;
  const ns::Addr src = v6 ? ns::Addr::FromIP(*base::net::IP::Parse("fd00::1"))
                          : ns::Addr::V4(10, 0, 0, 1);
  const ns::Addr dst = v6 ? ns::Addr::FromIP(*base::net::IP::Parse("fd00::9"))
                          : ns::Addr::V4(198, 18, 0, 9);
  const size_t ip = ns::IPHeaderSize(src);
  const size_t th = proto == ns::kProtoTCP ? ns::kTCPHeader + 4 * in.Pick(11) : 8;
  const size_t payload = in.Pick(static_cast<uint32_t>(0x10000 - ip - th));
  std::vector<uint8_t> p(ip + th + payload);
  const auto fill = in.Bytes(p.size() - ip);
  std::memcpy(p.data() + ip, fill.data(), fill.size());
  uint8_t* t = p.data() + ip;
  ns::Put16(t, static_cast<uint16_t>(40000 + in.Pick(4)));
  ns::Put16(t + 2, (shape & 4) ? 53 : 443);
  if (proto == ns::kProtoTCP) {
    t[12] = static_cast<uint8_t>((th / 4) << 4);
    t[16] = t[17] = 0;
  } else {
    ns::Put16(t + 4, static_cast<uint16_t>(th + payload));
    t[6] = t[7] = 0;
  }
  const size_t len = std::min<size_t>(th + payload, 0xffff);
  if (shape & 8) {
    const uint16_t sum = ns::TransportChecksum(src, dst, proto, t, len);
    ns::Put16(t + (proto == ns::kProtoTCP ? 16 : 6), sum);
  }
  // The IP header's length may claim more or less than there is.
  const size_t claimed = (shape & 16) ? in.Pick(0x10000) : len;
  ns::WriteIPHeader(p.data(), src, dst, proto, claimed, 9, 0);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  ns::Stack s{Limits()};
  base::Time now = base::VirtualClock::kDefaultStart;
  std::vector<base::PacketBuffer> out;
  std::vector<ns::Event> events;
  while (!in.empty()) {
    uint8_t hdr[tun::internal::kVnetHeader];
    const auto h = in.Bytes(sizeof hdr);
    std::memset(hdr, 0, sizeof hdr);
    std::memcpy(hdr, h.data(), h.size());
    const ns::PacketMeta meta = tun::internal::DecodeVnetHeader(hdr);
    std::vector<uint8_t> packet = BuildPacket(in);

    // Cut in software, as a device without the offloads would: no piece is longer than the
    // packet it was cut from, there are no more pieces than payload bytes, and beyond the
    // payload each piece carries no more than its own IP and transport headers.
    size_t emitted = 0, pieces = 0;
    (void)ns::SoftwareSegments(packet, meta, [&](std::span<const uint8_t> seg) {
      if (seg.empty() || seg.size() > packet.size()) std::abort();
      emitted += seg.size();
      pieces++;
    });
    if (pieces > 1 && (pieces > packet.size() || emitted > packet.size() + pieces * 120)) {
      std::abort();
    }

    // Encoding the header for what was decoded describes the packet or says it cannot.
    uint8_t again[tun::internal::kVnetHeader];
    (void)tun::internal::EncodeVnetHeader(packet, meta, again);
    std::vector<uint8_t> completed = packet;
    (void)ns::CompleteChecksum(completed);

    // Into the stack, with what the header vouched for.
    base::PacketBuffer b = Pool()->Get();
    const size_t n = std::min(packet.size(), b.tailroom());
    std::memcpy(b.Append(n).data(), packet.data(), n);
    base::PacketBuffer one[1] = {std::move(b)};
    const ns::PacketMeta m[1] = {meta};
    s.Input(std::span(one), now, std::span(m));
    now += std::chrono::milliseconds(in.Pick(2000));
    s.Advance(now);
    events.clear();
    s.TakeEvents(events);
    for (const auto& e : events) {
      if (e.kind == ns::Event::kRequest) (void)s.Accept(e.id);
    }
    out.clear();
    std::vector<ns::PacketMeta> out_meta;
    s.TakeOutput(out, SIZE_MAX, &out_meta);
    if (out_meta.size() != out.size()) std::abort();

    const ns::Usage u = s.usage();
    const ns::Options& o = s.options();
    if (u.requests > o.max_requests || u.out_queue > o.out_queue ||
        u.reassembly_bytes > o.reassembly_bytes || u.udp_queue_max > o.udp_queue_bytes ||
        u.udp_endpoints > o.max_udp_endpoints || u.connections > o.max_connections ||
        u.half_open > o.max_half_open) {
      std::abort();
    }
  }
  return 0;
}
