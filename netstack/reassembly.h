// Reassembly of IPv4 and IPv6 fragments (RFC 791 3.2, RFC 8200 4.5) within a bound on the bytes
// held and a time limit. The kernel fragments a large UDP datagram before the TUN sees it, so
// this is on the path of every big datagram a program sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/packet.h"
#include "base/time.h"
#include "netstack/ip.h"

namespace vantrel::netstack {

class Reassembly {
 public:
  struct Limits {
    size_t bytes = 4 << 20;          // buffer bytes held by all incomplete datagrams
    size_t fragments = 128;          // fragments of one datagram
    base::Duration timeout = std::chrono::seconds(30);
  };
  // Whole datagrams are written into buffers of `big` (a block of at least 65535 bytes plus
  // the IP header room).
  Reassembly(Limits limits, std::shared_ptr<base::PacketPool> big);

  // Takes one fragment (`pkt` is the whole packet `info` was read from). Returns the datagram
  // once it is whole: a buffer holding the transport bytes (for IPv6, starting at the header
  // after the Fragment header), with `info` describing them. Returns nothing while fragments
  // are missing or when the fragment was dropped (`drop` says why).
  std::optional<base::PacketBuffer> Add(base::PacketBuffer pkt, IPInfo& info, int64_t now,
                                        Drop& drop);
  // Forgets datagrams older than the time limit; the earliest moment another expires, or
  // INT64_MAX.
  int64_t Expire(int64_t now);
  int64_t NextExpiry() const;

  size_t HeldBytes() const { return held_; }
  size_t Datagrams() const { return order_.size(); }
  uint64_t TimedOut() const { return timed_out_; }
  const Limits& limits() const { return limits_; }

 private:
  struct Key {
    Addr src, dst;
    uint32_t id;
    uint8_t proto;  // IPv4 only: IPv6 identifies by addresses and id alone
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Piece {
    uint32_t off;
    uint32_t len;
    base::PacketBuffer buf;  // trimmed to the fragment's data
  };
  struct Entry {
    Key key;
    int64_t deadline;
    std::vector<Piece> pieces;  // sorted by offset, never overlapping
    uint32_t total = 0;         // known once the last fragment came; 0 before
    uint32_t have = 0;          // data bytes held
    size_t held = 0;            // buffer bytes held
    uint8_t first_proto = 0;    // the next header of the fragment at offset 0
  };
  using Order = std::list<Entry>;

  void Remove(Order::iterator it);

  Limits limits_;
  std::shared_ptr<base::PacketPool> big_;
  Order order_;  // oldest first: every entry has the same time limit
  std::map<Key, Order::iterator> table_;
  size_t held_ = 0;
  uint64_t timed_out_ = 0;
};

}  // namespace vantrel::netstack
