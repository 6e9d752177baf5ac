// Big-endian field access and the Internet checksum (RFC 1071) over packet bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netstack/addr.h"

namespace vantrel::netstack {

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The one's-complement sum of the bytes, added to `sum` and not yet folded. Byte order does not
// matter to the folded result as long as every part is summed the same way (RFC 1071 2(B)); the
// parts here are summed as big-endian 16-bit words, an odd last byte padded with zero.
uint64_t SumBytes(const uint8_t* p, size_t n, uint64_t sum = 0);
// Folds a sum to 16 bits and complements it: the checksum field's value.
uint16_t FoldSum(uint64_t sum);
// The TCP and UDP pseudo-header (RFC 9293 3.1, RFC 8200 8.1): both addresses, the protocol and
// the transport length.
uint64_t PseudoSum(const Addr& src, const Addr& dst, uint8_t proto, uint32_t len);
// The checksum of a transport segment with its pseudo-header: zero when a segment that carries
// its checksum is intact.
inline uint16_t TransportChecksum(const Addr& src, const Addr& dst, uint8_t proto,
                                  const uint8_t* seg, size_t len) {
  return FoldSum(SumBytes(seg, len, PseudoSum(src, dst, proto, static_cast<uint32_t>(len))));
}

// SipHash-2-4 of the bytes under a 128-bit key: the keyed hash behind the initial sequence
// numbers (RFC 6528) and the flow tables, so that nobody who does not know the key can predict
// either.
uint64_t SipHash(const uint8_t key[16], const uint8_t* p, size_t n);

}  // namespace vantrel::netstack
