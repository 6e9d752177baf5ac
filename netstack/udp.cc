// UDP (RFC 768): datagrams queued to the endpoint bound to their flow within a byte bound, a
// handler for the rest, and datagrams out, fragmented when they pass the MTU.
#include <algorithm>

#include "netstack/stack_impl.h"
#include "netstack/wire.h"

namespace vantrel::netstack {
namespace {

constexpr size_t kUDPHeader = 8;

}  // namespace

void Stack::Impl::UDPInput(const IPInfo& info, base::PacketBuffer pkt) {
  auto p = pkt.bytes();
  auto drop = [&](Drop d) { stats_.drops[static_cast<int>(d)]++; };
  if (p.size() < kUDPHeader) return drop(Drop::kTruncated);
  // Datagrams joined by the device: the length field may be the first one's or the whole's,
  // and the datagrams are the payload cut at gso_size.
  const bool joined = info.gso_size && p.size() - kUDPHeader > info.gso_size;
  const size_t len = joined ? p.size() : Get16(&p[4]);
  if (len < kUDPHeader) return drop(Drop::kBadHeader);
  if (len > p.size()) return drop(Drop::kTruncated);
  // A zero checksum means none over IPv4; over IPv6 the checksum is mandatory (RFC 8200 8.1).
  // Joined datagrams carry no checksum of the whole: only the device's word stands for them.
  if (!info.csum_ok) {
    if (Get16(&p[6]) == 0) {
      if (info.src.Is6()) return drop(Drop::kBadChecksum);
    } else if (joined || TransportChecksum(info.src, info.dst, kProtoUDP, p.data(), len) != 0) {
      return drop(Drop::kBadChecksum);
    }
  }
  const uint16_t sport = Get16(&p[0]), dport = Get16(&p[2]);
  if (sport == 0 || dport == 0) return drop(Drop::kBadHeader);
  const Tuple t{{info.dst, dport}, {info.src, sport}};
  if (joined) {
    for (size_t at = kUDPHeader; at < len; at += info.gso_size) {
      const size_t n = std::min<size_t>(info.gso_size, len - at);
      base::PacketBuffer one = pool_->Get();
      if (one.tailroom() < n) one = big_->Get();
      std::memcpy(one.Append(n).data(), p.data() + at, n);
      UDPDeliver(t, std::move(one));
    }
    return;
  }
  pkt.TrimFront(kUDPHeader);
  pkt.Truncate(len - kUDPHeader);
  UDPDeliver(t, std::move(pkt));
}

void Stack::Impl::UDPDeliver(const Tuple& t, base::PacketBuffer pkt) {
  auto it = udp_table_.find(t);
  if (it == udp_table_.end() && udp_handler_) {
    udp_handler_(UDPRequest{t, pkt.bytes(), &pkt});
    if (!pkt) return;  // the handler took it
    it = udp_table_.find(t);
  }
  if (it == udp_table_.end()) {
    stats_.udp_no_endpoint++;
    return;
  }
  UDPEndpoint& ep = *udp_[it->second];
  stats_.udp_received++;
  const size_t cost = pkt.headroom() + pkt.size() + pkt.tailroom();
  if (ep.queued + cost > opts_.udp_queue_bytes) {
    stats_.udp_rcvbuf_errors++;
    return;
  }
  ep.queued += cost;
  ep.queue.push_back(std::move(pkt));
  UDPNotify(ep);
}

void Stack::Impl::UDPNotify(UDPEndpoint& ep) {
  ep.events |= kEventReadable;
  if (!ep.in_events) {
    ep.in_events = true;
    events_.push_back({Event::kUDP, ep.id, 0});
  }
}

base::Error Stack::Impl::UDPWrite(const Tuple& t, std::span<const uint8_t> payload) {
  const Addr& src = t.local.addr;
  const Addr& dst = t.remote.addr;
  const bool v6 = src.Is6();
  const size_t iphdr = IPHeaderSize(src);
  const size_t ulen = kUDPHeader + payload.size();
  if (ulen > 65535 || (!v6 && iphdr + ulen > 65535)) return ErrMessageTooLong;
  uint8_t hdr[kUDPHeader];
  Put16(hdr, t.local.port);
  Put16(hdr + 2, t.remote.port);
  Put16(hdr + 4, static_cast<uint16_t>(ulen));
  Put16(hdr + 6, 0);
  uint16_t sum = FoldSum(SumBytes(payload.data(), payload.size(),
                                  SumBytes(hdr, kUDPHeader, PseudoSum(src, dst, kProtoUDP,
                                                                      static_cast<uint32_t>(ulen)))));
  if (sum == 0) sum = 0xffff;  // zero would say "no checksum"
  Put16(hdr + 6, sum);

  if (iphdr + ulen <= mtu_) {
    if (!OutRoom()) {
      stats_.udp_send_dropped++;
      return {};
    }
    base::PacketBuffer pkt = NewPacket();
    if (pkt.tailroom() < iphdr + ulen) return ErrMessageTooLong;
    uint8_t* p = pkt.Append(iphdr + ulen).data();
    WriteIPHeader(p, src, dst, kProtoUDP, ulen, ip_id_++, 0);
    std::memcpy(p + iphdr, hdr, kUDPHeader);
    if (!payload.empty()) std::memcpy(p + iphdr + kUDPHeader, payload.data(), payload.size());
    Send(std::move(pkt));
    return {};
  }

  // Fragments: every one but the last carries a multiple of 8 bytes (RFC 791, RFC 8200 4.5).
  const size_t per = (mtu_ - iphdr - (v6 ? kFragmentHeader : 0)) & ~size_t{7};
  const size_t count = (ulen + per - 1) / per;
  if (!OutRoom(count)) {
    stats_.udp_send_dropped++;
    return {};
  }
  const uint32_t id = v6 ? frag_id_++ : ip_id_++;
  for (size_t off = 0; off < ulen; off += per) {
    const size_t n = std::min(per, ulen - off);
    const bool more = off + n < ulen;
    base::PacketBuffer pkt = NewPacket();
    const size_t head = iphdr + (v6 ? kFragmentHeader : 0);
    if (pkt.tailroom() < head + n) return ErrMessageTooLong;
    uint8_t* p = pkt.Append(head + n).data();
    if (v6) {
      WriteIPHeader(p, src, dst, 44, kFragmentHeader + n, 0, 0);
      uint8_t* f = p + iphdr;
      f[0] = kProtoUDP;
      f[1] = 0;
      Put16(f + 2, static_cast<uint16_t>(off | (more ? 1 : 0)));
      Put32(f + 4, id);
    } else {
      WriteIPHeader(p, src, dst, kProtoUDP, n, static_cast<uint16_t>(id),
                    static_cast<uint16_t>((off / 8) | (more ? kMoreFragments : 0)));
    }
    // The datagram's bytes are the header followed by the payload.
    size_t done = 0;
    if (off < kUDPHeader) {
      const size_t h = std::min(kUDPHeader - off, n);
      std::memcpy(p + head, hdr + off, h);
      done = h;
    }
    if (done < n) std::memcpy(p + head + done, payload.data() + (off + done - kUDPHeader), n - done);
    Send(std::move(pkt));
  }
  return {};
}

void Stack::SetUDPHandler(UDPHandler handler) { impl_->udp_handler_ = std::move(handler); }

namespace {

bool UsableUDPTuple(const Tuple& t) {
  const Addr& a = t.local.addr;
  const Addr& b = t.remote.addr;
  return a.Is6() == b.Is6() && t.local.port != 0 && t.remote.port != 0 &&
         !a.IsMulticastOrBroadcast() && !b.IsMulticastOrBroadcast() && !a.IsUnspecified() &&
         !b.IsUnspecified();
}

}  // namespace

base::Result<UDPID> Stack::OpenUDP(const Tuple& t) {
  Impl& s = *impl_;
  if (!UsableUDPTuple(t)) return base::Fail(ErrBadAddress);
  if (s.udp_table_.count(t)) return base::Fail(ErrInUse);
  if (s.udp_.size() >= s.opts_.max_udp_endpoints) return base::Fail(ErrTooMany);
  auto ep = std::make_unique<UDPEndpoint>();
  ep->id = s.next_udp_++;
  ep->tuple = t;
  const UDPID id = ep->id;
  s.udp_table_.emplace(t, id);
  s.udp_.emplace(id, std::move(ep));
  return id;
}

std::optional<Datagram> Stack::ReadUDP(UDPID id) {
  auto it = impl_->udp_.find(id);
  if (it == impl_->udp_.end() || it->second->queue.empty()) return std::nullopt;
  UDPEndpoint& ep = *it->second;
  Datagram d{std::move(ep.queue.front())};
  ep.queue.pop_front();
  ep.queued -= d.payload.headroom() + d.payload.size() + d.payload.tailroom();
  return d;
}

base::Error Stack::WriteUDP(UDPID id, std::span<const uint8_t> payload) {
  auto it = impl_->udp_.find(id);
  if (it == impl_->udp_.end()) return ErrClosed;
  return impl_->UDPWrite(it->second->tuple, payload);
}

base::Error Stack::SendUDP(const Tuple& tuple, std::span<const uint8_t> payload) {
  if (!UsableUDPTuple(tuple)) return ErrBadAddress;
  return impl_->UDPWrite(tuple, payload);
}

void Stack::CloseUDP(UDPID id) {
  auto it = impl_->udp_.find(id);
  if (it == impl_->udp_.end()) return;
  impl_->udp_table_.erase(it->second->tuple);
  impl_->udp_.erase(it);
}

}  // namespace vantrel::netstack
