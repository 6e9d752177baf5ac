// A whole SCTP packet (RFC 9260 3.1): common header, padded chunks and the CRC-32C checksum,
// stored least significant byte first, or 0 under zero-checksum operation (RFC 9653).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/sctp/bytes.h"
#include "rtc/sctp/chunk.h"
#include "rtc/sctp/chunk_pool.h"

namespace vantrel::sctp {

VANTREL_SENTINEL(ErrPacketRawTooSmall, "raw is smaller than the minimum length for a SCTP packet");
VANTREL_SENTINEL(ErrChecksumMismatch, "checksum mismatch theirs");
VANTREL_SENTINEL(ErrParseSCTPChunkNotEnoughData,
                 "unable to parse SCTP chunk, not enough data for complete header");
VANTREL_SENTINEL(ErrUnmarshalUnknownChunkType, "failed to unmarshal, contains unknown chunk type");

inline constexpr size_t packetHeaderSize = 12;
inline constexpr size_t chunkHeaderSize = 4;
inline constexpr size_t paddingMultiple = 4;

struct Packet {
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint32_t verificationTag = 0;
  std::vector<std::shared_ptr<Chunk>> chunks;

  // Fills the record from raw, whose buffer the decoded chunks go on pointing into. Packets that
  // begin with INIT or COOKIE ECHO are always checksummed, whatever doChecksum says; a non-zero
  // checksum is always verified. On error the record holds no chunks.
  // DATA and I-DATA records come from data_pool when one is given.
  base::Error Unmarshal(bool doChecksum, const Bytes& raw, const ChunkPool* data_pool = nullptr);
  // Decodes a packet of DATA and I-DATA chunks only, reading src: the same bytes as copy, last
  // written by this thread, so still in its cache where copy's were only just written. The
  // records view, and hold, the bytes in copy. The checksum is checked as Unmarshal checks it.
  // False, with the record empty, for any other packet or one that fails a check: the caller then
  // decodes copy with Unmarshal, which says what is wrong.
  bool UnmarshalDataFrom(bool doChecksum, std::span<const uint8_t> src, const Bytes& copy,
                         ChunkPool::Taker& data_pool);
  // Appends the encoded packet to out; on error out is left as it was. Chunks are padded to
  // multiples of 4 of out's size, so out must be empty or hold a multiple of 4 bytes.
  base::Error MarshalTo(bool doChecksum, std::vector<uint8_t>& out) const;
  // Unmarshal's chunk loop.
  base::Error UnmarshalChunks(const Bytes& raw, const ChunkPool* data_pool);
  base::Result<std::vector<uint8_t>> Marshal(bool doChecksum) const;
  std::string String() const;
};

// The record form that %v and %+v print (field names with %+v); each chunk shows its text form.
std::string GoFormat(const Packet& p, bool plus);

}  // namespace vantrel::sctp
