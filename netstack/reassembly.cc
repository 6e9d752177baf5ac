#include "netstack/reassembly.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace vantrel::netstack {

Reassembly::Reassembly(Limits limits, std::shared_ptr<base::PacketPool> big)
    : limits_(limits), big_(std::move(big)) {}

void Reassembly::Remove(Order::iterator it) {
  held_ -= it->held;
  table_.erase(it->key);
  order_.erase(it);
}

std::optional<base::PacketBuffer> Reassembly::Add(base::PacketBuffer pkt, IPInfo& info,
                                                  int64_t now, Drop& drop) {
  drop = Drop::kNone;
  const uint32_t off = info.frag_off;
  const uint32_t len = info.len;
  // Every fragment but the last carries a multiple of 8 bytes, and no datagram passes 65535.
  if ((info.more && (len == 0 || len % 8 != 0)) || off + len > 65535) {
    drop = Drop::kFragment;
    return std::nullopt;
  }
  Key key{info.src, info.dst, info.id, info.src.Is6() ? uint8_t{0} : info.proto};
  auto found = table_.find(key);
  Order::iterator it;
  if (found == table_.end()) {
    order_.push_back(Entry{key, now + limits_.timeout.count(), {}, 0, 0, 0, 0});
    it = std::prev(order_.end());
    table_.emplace(key, it);
  } else {
    it = found->second;
  }
  Entry& e = *it;
  auto fail = [&] {
    drop = Drop::kFragment;
    Remove(it);
    return std::nullopt;
  };
  const uint32_t end = off + len;
  if (!info.more) {
    if ((e.total != 0 && e.total != end) || (!e.pieces.empty() && e.pieces.back().off +
                                                                         e.pieces.back().len >
                                                                     end)) {
      return fail();
    }
    e.total = end;
  } else if (e.total != 0 && end > e.total) {
    return fail();
  }
  auto pos = std::lower_bound(e.pieces.begin(), e.pieces.end(), off,
                              [](const Piece& p, uint32_t o) { return p.off < o; });
  if (pos != e.pieces.end() && pos->off == off && pos->len == len) {
    drop = Drop::kFragment;  // a duplicate: keep the first copy
    return std::nullopt;
  }
  // Overlapping fragments end the datagram (RFC 5722 for IPv6; the same rule here for IPv4).
  if ((pos != e.pieces.end() && pos->off < end) ||
      (pos != e.pieces.begin() && std::prev(pos)->off + std::prev(pos)->len > off)) {
    return fail();
  }
  if (e.pieces.size() >= limits_.fragments) return fail();
  const size_t cost = pkt.headroom() + pkt.size() + pkt.tailroom();
  // Room is made by giving up the oldest datagrams, never the one this fragment belongs to.
  while (held_ + cost > limits_.bytes && order_.begin() != it) Remove(order_.begin());
  if (held_ + cost > limits_.bytes) return fail();
  if (off == 0) e.first_proto = info.proto;
  pkt.TrimFront(info.off);
  pkt.Truncate(len);
  e.pieces.insert(pos, Piece{off, len, std::move(pkt)});
  e.have += len;
  e.held += cost;
  held_ += cost;
  if (e.total == 0 || e.have != e.total) return std::nullopt;

  base::PacketBuffer whole = big_->Get();
  if (whole.tailroom() < e.total) return fail();
  uint8_t* out = whole.Append(e.total).data();
  for (const Piece& p : e.pieces) std::memcpy(out + p.off, p.buf.data(), p.len);
  const uint8_t proto = e.first_proto;
  Remove(it);
  info.proto = proto;
  info.off = 0;
  info.len = static_cast<uint32_t>(whole.size());
  info.fragment = false;
  info.more = false;
  info.frag_off = 0;
  if (info.src.Is6()) {
    IPInfo walked = info;
    if (WalkIPv6(whole.bytes(), proto, walked) != Drop::kNone || walked.fragment) {
      drop = Drop::kFragment;
      return std::nullopt;
    }
    info = walked;
  }
  return whole;
}

int64_t Reassembly::Expire(int64_t now) {
  while (!order_.empty() && order_.front().deadline <= now) {
    timed_out_++;
    Remove(order_.begin());
  }
  return NextExpiry();
}

int64_t Reassembly::NextExpiry() const {
  return order_.empty() ? INT64_MAX : order_.front().deadline;
}

}  // namespace vantrel::netstack
