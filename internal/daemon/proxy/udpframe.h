// The frame of the "udp1:" channel: every message on it is one frame, either one datagram of one
// flow with its destination (or, on the way back, its source), or the end of a flow.
//
// A datagram frame is a five-byte envelope (kind 1 and the flow id, big-endian) followed by the
// SOCKS5 UDP request header of RFC 1928 section 7 (RSV, FRAG, ATYP, address, port) and the
// datagram. A close frame is the envelope alone, kind 2.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "internal/daemon/proxy/label/label.h"

namespace vantrel::proxy {

inline constexpr uint8_t UDPKindDatagram = 1;
inline constexpr uint8_t UDPKindClose = 2;

inline constexpr size_t kUDPEnvelope = 5;  // kind and flow
inline constexpr size_t kSocks5Fixed = 4;  // RSV, FRAG and ATYP after the envelope
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 3;
inline constexpr uint8_t kAtypIPv6 = 4;
inline constexpr size_t kMaxHostLen = 255;
// 65,535 less an 8-byte UDP header and a 20-byte IPv4 header.
inline constexpr size_t MaxDatagram = 65507;
// The largest frame: the longest name and the largest datagram.
inline constexpr size_t MaxUDPFrame =
    kUDPEnvelope + kSocks5Fixed + 1 + kMaxHostLen + 2 + MaxDatagram;
static_assert(MaxUDPFrame == 65774);

// The flow id of lane datagrams; no flow of captured traffic uses it.
inline constexpr uint32_t kLaneFlow = 0xFFFFFFFF;

// What readers of the channel skip. The decoder's own errors do not carry it; the carrier wraps
// every decoding error with it.
VANTREL_SENTINEL(ErrUDPBadFrame, "malformed UDP frame");

struct UDPFrame {
  uint8_t kind = 0;
  uint32_t flow = 0;
  Target target;  // empty in a close frame
  // Points into the message that was parsed: valid only while that buffer is not reused.
  std::span<const uint8_t> data;
};

// Appends one datagram frame to dst. On error dst is left as it was.
base::Error AppendUDPDatagram(std::vector<uint8_t>& dst, uint32_t flow, const Target& target,
                              std::span<const uint8_t> data);
// Appends the five-byte close frame of the flow.
void AppendUDPClose(std::vector<uint8_t>& dst, uint32_t flow);

// Parses one message. The Into form reuses the frame's host text, so a reader that parses into
// the same frame every time allocates nothing once the text has grown to its size.
base::Result<UDPFrame> ParseUDPFrame(std::span<const uint8_t> message);
base::Error ParseUDPFrameInto(std::span<const uint8_t> message, UDPFrame& out);

}  // namespace vantrel::proxy
