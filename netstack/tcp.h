// TCP's wire format (RFC 9293 3.1, with the options of RFC 7323 and RFC 2018) and sequence-number
// arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/ip.h"

namespace vantrel::netstack {

inline constexpr uint8_t kFIN = 0x01;
inline constexpr uint8_t kSYN = 0x02;
inline constexpr uint8_t kRST = 0x04;
inline constexpr uint8_t kPSH = 0x08;
inline constexpr uint8_t kACK = 0x10;
inline constexpr uint8_t kURG = 0x20;
inline constexpr size_t kTCPHeader = 20;
inline constexpr size_t kMaxTCPOptions = 40;

// Sequence numbers compare modulo 2^32 (RFC 9293 3.4).
inline bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool SeqGT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool SeqGE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }
inline uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqGT(a, b) ? a : b; }
inline uint32_t SeqMin(uint32_t a, uint32_t b) { return SeqLT(a, b) ? a : b; }

struct SackBlock {
  uint32_t start;
  uint32_t end;
};

// One received segment, its header read and its options parsed. `data` points into the packet.
struct Segment {
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t wnd = 0;
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  // Options; MSS, window scale and SACK-permitted count only on a SYN.
  bool has_mss = false, has_ws = false, sack_ok = false, has_ts = false;
  uint16_t mss = 0;
  uint8_t ws = 0;
  uint32_t tsval = 0, tsecr = 0;
  uint8_t nsack = 0;
  SackBlock sack[4];
  uint16_t gso_size = 0;  // the payload per segment when it stands for several (0: one)

  bool Has(uint8_t f) const { return (flags & f) != 0; }
  // Sequence space taken: data, and one each for SYN and FIN.
  uint32_t SeqLen() const { return len + (Has(kSYN) ? 1 : 0) + (Has(kFIN) ? 1 : 0); }
};

// Reads a TCP segment of `p` (the transport bytes), checking the header's length and, with the
// addresses, the checksum (unless `verified`: the device vouched for it).
Drop ParseTCP(std::span<const uint8_t> p, const Addr& src, const Addr& dst, Segment& seg,
              bool verified = false);

// The options to put in a segment.
struct TCPOptions {
  uint16_t mss = 0;          // 0: none (every segment but a SYN)
  int ws = -1;               // -1: none
  bool sack_ok = false;
  bool ts = false;
  uint32_t tsval = 0, tsecr = 0;
  uint8_t nsack = 0;
  SackBlock sack[4];
};
// The bytes the options take, padded to a multiple of 4.
size_t OptionsSize(const TCPOptions& o);
// Writes a TCP header with its options at `out` (kTCPHeader + OptionsSize bytes), followed by
// `len` payload bytes already in place, and fills in the checksum; `partial`: only the
// pseudo-header's sum, for a device that completes it.
void WriteTCPHeader(uint8_t* out, const Addr& src, const Addr& dst, uint16_t sport,
                    uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
                    const TCPOptions& o, size_t payload_len, bool partial = false);

}  // namespace vantrel::netstack
