// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), as SCTP checksums its packets. The
// SSE4.2 crc32 instruction computes it where the CPU has one (in three lanes joined by PCLMULQDQ
// where it has that too); a 256-entry table otherwise.
#pragma once

#include <cstdint>
#include <span>

namespace vantrel::sctp {

// Continues a CRC over p: start from 0xFFFFFFFF, complement the end result.
uint32_t Crc32cUpdate(uint32_t crc, std::span<const uint8_t> p);
// The same, always with the table (the hardware path is checked against it).
uint32_t Crc32cUpdateTable(uint32_t crc, std::span<const uint8_t> p);
bool Crc32cHardware();

// The checksum of an SCTP packet (at least 12 bytes): bytes 0-7, four zero bytes in place of the
// checksum field, then the rest, so the field's own content never counts.
uint32_t GeneratePacketChecksum(std::span<const uint8_t> raw);

}  // namespace vantrel::sctp
