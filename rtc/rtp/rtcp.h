// RTCP packets: sender and receiver reports, source descriptions and goodbyes (RFC 3550 6.4-6.6),
// generic NACK (RFC 4585 6.2.1), picture loss indication (RFC 4585 6.3.1), full intra request
// (RFC 5104 4.3.1), receiver estimated maximum bitrate (the "REMB" application feedback) and
// transport-wide congestion control feedback. A compound packet is read into its parts; a part
// of a type not listed here is kept as raw bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::rtp::rtcp {

VANTREL_SENTINEL(errPacketTooShort, "packet too short");
VANTREL_SENTINEL(errBadVersion, "invalid packet version");
VANTREL_SENTINEL(errBadLength, "invalid packet length");
VANTREL_SENTINEL(errWrongType, "wrong packet type");
VANTREL_SENTINEL(errTooManyReports, "too many reports");
VANTREL_SENTINEL(errTooManyChunks, "too many chunks");
VANTREL_SENTINEL(errSDESTextTooLong, "sdes must be < 255 octets long");
VANTREL_SENTINEL(errReasonTooLong, "reason must be < 255 octets long");
VANTREL_SENTINEL(errBadPadding, "invalid padding value");
VANTREL_SENTINEL(errEmptyCompound, "empty compound packet");

enum PacketType : uint8_t {
  TypeSenderReport = 200,
  TypeReceiverReport = 201,
  TypeSourceDescription = 202,
  TypeGoodbye = 203,
  TypeApplicationDefined = 204,
  TypeTransportSpecificFeedback = 205,
  TypePayloadSpecificFeedback = 206,
};

// Feedback message types (the header's count field) of the two feedback packet types.
inline constexpr uint8_t FormatNACK = 1;
inline constexpr uint8_t FormatTCC = 15;
inline constexpr uint8_t FormatPLI = 1;
inline constexpr uint8_t FormatFIR = 4;
inline constexpr uint8_t FormatREMB = 15;

struct Header {
  bool Padding = false;
  uint8_t Count = 0;  // reception reports, chunks, sources, or the feedback message type
  uint8_t Type = 0;
  uint16_t Length = 0;  // in 32-bit words, less one
};

class Packet {
 public:
  virtual ~Packet() = default;
  virtual base::Result<std::vector<uint8_t>> Marshal() const = 0;
  // The SSRCs the packet is about (the media sources of feedback, the reported sources).
  virtual std::vector<uint32_t> DestinationSSRC() const { return {}; }
};

struct ReceptionReport {
  uint32_t SSRC = 0;
  uint8_t FractionLost = 0;
  uint32_t TotalLost = 0;  // 24 bits
  uint32_t LastSequenceNumber = 0;
  uint32_t Jitter = 0;
  uint32_t LastSenderReport = 0;
  uint32_t Delay = 0;

  friend bool operator==(const ReceptionReport&, const ReceptionReport&) = default;
};

struct SenderReport final : Packet {
  uint32_t SSRC = 0;
  uint64_t NTPTime = 0;
  uint32_t RTPTime = 0;
  uint32_t PacketCount = 0;
  uint32_t OctetCount = 0;
  std::vector<ReceptionReport> Reports;
  std::vector<uint8_t> ProfileExtensions;

  base::Error Unmarshal(std::span<const uint8_t> b);
  base::Result<std::vector<uint8_t>> Marshal() const override;
  std::vector<uint32_t> DestinationSSRC() const override;
};

struct ReceiverReport final : Packet {
  uint32_t SSRC = 0;
  std::vector<ReceptionReport> Reports;
  std::vector<uint8_t> ProfileExtensions;

  base::Error Unmarshal(std::span<const uint8_t> b);
  base::Result<std::vector<uint8_t>> Marshal() const override;
  std::vector<uint32_t> DestinationSSRC() const override;
};

enum SDESType : uint8_t {
  SDESEnd = 0,
  SDESCNAME = 1,
  SDESName = 2,
  SDESEmail = 3,
  SDESPhone = 4,
  SDESLocation = 5,
  SDESTool = 6,
  SDESNote = 7,
  SDESPrivate = 8,
};

struct SourceDescriptionItem {
  uint8_t Type = 0;
  std::string Text;
  friend bool operator==(const SourceDescriptionItem&, const SourceDescriptionItem&) = default;
};
struct SourceDescriptionChunk {
  uint32_t Source = 0;
  std::vector<SourceDescriptionItem> Items;
  friend bool operator==(const SourceDescriptionChunk&, const SourceDescriptionChunk&) = default;
};

struct SourceDescription final : Packet {
  std::vector<SourceDescriptionChunk> Chunks;

  base::Error Unmarshal(std::span<const uint8_t> b);
  base::Result<std::vector<uint8_t>> Marshal() const override;
  std::vector<uint32_t> DestinationSSRC() const override;
};

struct Goodbye final : Packet {
  std::vector<uint32_t> Sources;
  std::string Reason;

  base::Error Unmarshal(std::span<const uint8_t> b);
  base::Result<std::vector<uint8_t>> Marshal() const override;
  std::vector<uint32_t> DestinationSSRC() const override;
};

// One generic NACK entry: a lost packet id and a bitmask of the 16 packets after it.
struct NackPair {
  uint16_t PacketID = 0;
  uint16_t LostPackets = 0;
  // Every sequence number the entry names, in order.
  std::vector<uint16_t> PacketList() const;
  friend bool operator==(const NackPair&, const NackPair&) = default;
};
// The entries naming a sorted list of lost sequence numbers (wrapping at 65536).
std::vector<NackPair> NackPairsFromSequenceNumbers(std::span<const uint16_t> seqs);

struct TransportLayerNack final : Packet {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;
  std::vector<NackPair> Nacks;

  base::Error Unmarshal(std::span<const uint8_t> b);
  base::Result<std::vector<uint8_t>> Marshal() const override;
  std::vector<uint32_t> DestinationSSRC() const override { return {MediaSSRC}; }
};

struct PictureLossIndication final : Packet {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;

  base::Error Unmarshal(std::span<const uint8_t> b);
  base::Result<std::vector<uint8_t>> Marshal() const override;
  std::vector<uint32_t> DestinationSSRC() const override { return {MediaSSRC}; }
};

struct FIREntry {
  uint32_t SSRC = 0;
  uint8_t SequenceNumber = 0;
  friend bool operator==(const FIREntry&, const FIREntry&) = default;
};

struct FullIntraRequest final : Packet {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;
  std::vector<FIREntry> FIR;

  base::Error Unmarshal(std::span<const uint8_t> b);
  base::Result<std::vector<uint8_t>> Marshal() const override;
  std::vector<uint32_t> DestinationSSRC() const override;
};

struct ReceiverEstimatedMaximumBitrate final : Packet {
  uint32_t SenderSSRC = 0;
  double Bitrate = 0;  // bits per second, carried as an 18-bit mantissa and 6-bit exponent
  std::vector<uint32_t> SSRCs;

  base::Error Unmarshal(std::span<const uint8_t> b);
  base::Result<std::vector<uint8_t>> Marshal() const override;
  std::vector<uint32_t> DestinationSSRC() const override { return SSRCs; }
};

// Packet status symbols of transport-wide feedback.
enum TWCCStatus : uint8_t {
  TWCCNotReceived = 0,
  TWCCReceivedSmallDelta = 1,
  TWCCReceivedLargeDelta = 2,
};

// A packet status chunk: a run of one symbol, or a vector of 14 one-bit or 7 two-bit symbols.
struct TWCCChunk {
  bool RunLength = false;
  uint8_t Symbol = 0;            // run-length chunks
  uint16_t RunLengthCount = 0;   // run-length chunks, 13 bits
  bool TwoBitSymbols = false;    // vector chunks
  std::vector<uint8_t> Symbols;  // vector chunks
  friend bool operator==(const TWCCChunk&, const TWCCChunk&) = default;
};

struct TransportLayerCC final : Packet {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;
  uint16_t BaseSequenceNumber = 0;
  uint16_t PacketStatusCount = 0;
  int32_t ReferenceTime = 0;  // 24-bit signed, multiples of 64 ms
  uint8_t FbPktCount = 0;
  std::vector<TWCCChunk> PacketChunks;
  // Receive deltas in microseconds (multiples of 250), one per received packet, in order.
  std::vector<int64_t> RecvDeltas;

  base::Error Unmarshal(std::span<const uint8_t> b);
  base::Result<std::vector<uint8_t>> Marshal() const override;
  std::vector<uint32_t> DestinationSSRC() const override { return {MediaSSRC}; }
  // The status of each packet from the base sequence number on, PacketStatusCount of them.
  std::vector<uint8_t> Statuses() const;
};

// A part of a type this reader does not model, kept as it came.
struct RawPacket final : Packet {
  std::vector<uint8_t> Bytes;
  rtcp::Header Header;
  base::Result<std::vector<uint8_t>> Marshal() const override { return Bytes; }
  std::vector<uint32_t> DestinationSSRC() const override { return {}; }
};

// Reads a compound packet into its parts, in order.
base::Result<std::vector<std::shared_ptr<Packet>>> Unmarshal(std::span<const uint8_t> b);
// Writes the parts one after another.
base::Result<std::vector<uint8_t>> Marshal(const std::vector<std::shared_ptr<Packet>>& packets);

}  // namespace vantrel::rtp::rtcp
