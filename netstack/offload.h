// What the stack's offloads need outside the core: cutting a TCP segment that stands for several
// into the segments it stands for (as the far side of an offloading device does), and finishing a
// partial checksum. A device that cannot take either gets its packets through these; tests check
// the core's long segments against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "netstack/device.h"

namespace vantrel::netstack {

// Where the transport header of an IP packet the stack wrote starts, and its protocol: IPv4 by
// its IHL, IPv6 by its next header (the stack writes no extension headers). False for a packet
// too short or of another version.
bool TransportOf(std::span<const uint8_t> packet, size_t& off, uint8_t& proto);

// Fills in the TCP or UDP checksum of a packet whose checksum field holds only the
// pseudo-header's sum (over the packet's own transport length). False when the packet is not one.
bool CompleteChecksum(std::span<uint8_t> packet);

// The packets `packet` stands for under `meta`, each whole and checksummed, handed to `emit` in
// order: a TCP segment past gso_size cut as a receiver would have been sent them (sequence
// numbers advanced, FIN and PSH on the last only, CWR on the first only, every option on each,
// IPv4 identifications counted up), or the packet itself with its checksum completed. A packet
// that needs nothing is handed on as it is. An error when the packet is not what meta says.
base::Error SoftwareSegments(std::span<const uint8_t> packet, const PacketMeta& meta,
                             const std::function<void(std::span<const uint8_t>)>& emit);

}  // namespace vantrel::netstack
