// IPv4 (RFC 791) and IPv6 (RFC 8200) headers: reading a packet down to its transport header,
// with every length checked against the bytes that came, and writing the headers of what the
// stack sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/addr.h"

namespace vantrel::netstack {

inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr size_t kIPv4Header = 20;
inline constexpr size_t kIPv6Header = 40;
inline constexpr size_t kFragmentHeader = 8;

// Why a packet was not taken; each has a counter in the stack's statistics.
enum class Drop : uint8_t {
  kNone = 0,
  kTruncated,      // shorter than its headers or its own length fields say
  kBadVersion,     // not 4 or 6
  kBadChecksum,    // IPv4 header, TCP or UDP checksum
  kBadHeader,      // a malformed field (IHL, option or extension header lengths)
  kOption,         // an IPv6 option or routing header that asks for what this stack does not do
  kAddress,        // a source or destination no flow can have (multicast, broadcast, unspecified)
  kProtocol,       // ICMP and every protocol but TCP and UDP
  kFragment,       // a fragment that cannot belong to a good datagram, or reassembly gave up
  kCount,
};

// What the IP layer found in one packet: the addresses, the transport protocol and where its
// bytes lie. For a fragment, where the fragment's data lies and how it fits the datagram.
struct IPInfo {
  Addr src;
  Addr dst;
  uint8_t proto = 0;   // the transport (or, for an IPv6 fragment, the next header after it)
  uint32_t off = 0;    // where the transport bytes (or the fragment's data) start
  uint32_t len = 0;    // how many there are
  bool fragment = false;
  bool more = false;   // more fragments follow this one
  uint32_t frag_off = 0;  // the fragment's place in the datagram, in bytes
  uint32_t id = 0;        // the datagram's identification (16 bits for IPv4)
  // From the device, for a packet that is no fragment: its transport checksum need not be
  // checked, and the payload per segment it stands for (0: it is one).
  bool csum_ok = false;
  uint16_t gso_size = 0;
};

// Reads the IP header of `p` and walks IPv4 options or IPv6 extension headers to the transport
// header or to the fragment's data. kNone when `info` is filled.
Drop ParseIP(std::span<const uint8_t> p, IPInfo& info);
// Walks IPv6 extension headers that follow a reassembled Fragment header, from `next` at the
// start of `p`: the transport protocol and its offset.
Drop WalkIPv6(std::span<const uint8_t> p, uint8_t next, IPInfo& info);

// The size of the IP header written in front of a transport segment.
inline size_t IPHeaderSize(const Addr& src) { return src.Is6() ? kIPv6Header : kIPv4Header; }
// Writes an IP header for a transport payload of `len` bytes at `out` (IPHeaderSize bytes).
// `id` identifies an IPv4 datagram and `frag` is IPv4's flags and fragment offset field
// (kDontFragment, or kMoreFragments | offset / 8); both are unused for IPv6.
inline constexpr uint16_t kDontFragment = 0x4000;
inline constexpr uint16_t kMoreFragments = 0x2000;
void WriteIPHeader(uint8_t* out, const Addr& src, const Addr& dst, uint8_t proto, size_t len,
                   uint16_t id, uint16_t frag);

}  // namespace vantrel::netstack
