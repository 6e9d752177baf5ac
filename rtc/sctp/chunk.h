// SCTP chunks (RFC 9260, RFC 8260 I-DATA and I-FORWARD-TSN, RFC 3758 FORWARD TSN, RFC 6525
// RECONFIG): the common header, one record per chunk type with its decoder, checks, encoder and
// text form. Decoded records point into the packet's buffer (see Bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "rtc/sctp/bytes.h"
#include "rtc/sctp/error_cause.h"
#include "rtc/sctp/param.h"

namespace vantrel::sctp {

// --- Errors -----------------------------------------------------------------------------------

VANTREL_SENTINEL(ErrChunkTypeNotAbort, "ChunkType is not of type ABORT");
VANTREL_SENTINEL(ErrChunkTypeNotCookieAck, "ChunkType is not of type COOKIEACK");
VANTREL_SENTINEL(ErrChunkTypeNotCookieEcho, "ChunkType is not of type COOKIEECHO");
VANTREL_SENTINEL(ErrChunkTypeNotCtError, "ChunkType is not of type ctError");
VANTREL_SENTINEL(ErrChunkTypeNotTypeInit, "ChunkType is not of type INIT");
VANTREL_SENTINEL(ErrChunkTypeNotInitAck, "ChunkType is not of type INIT ACK");
VANTREL_SENTINEL(ErrChunkTypeNotSack, "ChunkType is not of type SACK");
VANTREL_SENTINEL(ErrChunkTypeNotShutdown, "ChunkType is not of type SHUTDOWN");
VANTREL_SENTINEL(ErrChunkTypeNotShutdownAck, "ChunkType is not of type SHUTDOWN-ACK");
VANTREL_SENTINEL(ErrChunkTypeNotShutdownComplete, "ChunkType is not of type SHUTDOWN-COMPLETE");

VANTREL_SENTINEL(ErrChunkHeaderTooSmall, "raw is too small for a SCTP chunk");
VANTREL_SENTINEL(ErrChunkHeaderNotEnoughSpace,
                 "not enough data left in SCTP packet to satisfy requested length");
VANTREL_SENTINEL(ErrChunkHeaderPaddingNonZero, "chunk padding is non-zero at offset");
VANTREL_SENTINEL(ErrChunkPayloadSmall, "packet is smaller than the header size");
VANTREL_SENTINEL(ErrChunkTypeUnhandled, "unhandled chunk type");
VANTREL_SENTINEL(ErrChunkValueNotLongEnough,
                 "chunk Value isn't long enough for mandatory parameters exp");
VANTREL_SENTINEL(ErrChunkNotLongEnoughForParams,
                 "chunk Value isn't long enough for mandatory parameters exp");
VANTREL_SENTINEL(ErrChunkTypeInitFlagZero, "ChunkType of type INIT flags must be all 0");
VANTREL_SENTINEL(ErrChunkTypeInitAckFlagZero, "ChunkType of type INIT ACK flags must be all 0");
VANTREL_SENTINEL(ErrChunkTypeInitUnmarshalFailed, "failed to unmarshal INIT body");
VANTREL_SENTINEL(ErrInitAckUnmarshalFailed, "failed to unmarshal INIT body");
VANTREL_SENTINEL(ErrInitChunkParseParamTypeFailed, "failed to parse param type");
VANTREL_SENTINEL(ErrChunkTypeInitMarshalFailed, "failed marshaling INIT common data");
VANTREL_SENTINEL(ErrInitCommonDataMarshalFailed, "failed marshaling INIT common data");
VANTREL_SENTINEL(ErrInitAckMarshalParam, "unable to marshal parameter for INIT/INITACK");
VANTREL_SENTINEL(ErrSackSizeNotLargeEnoughInfo,
                 "SACK Chunk size is not large enough to contain header");
VANTREL_SENTINEL(ErrSackSizeNotMatchPredicted,
                 "SACK Chunk size does not match predicted amount from header values");
VANTREL_SENTINEL(ErrInvalidChunkSize, "invalid chunk size");
VANTREL_SENTINEL(ErrBuildAbortChunkFailed, "failed build Abort Chunk");
VANTREL_SENTINEL(ErrBuildErrorChunkFailed, "failed build Error Chunk");
VANTREL_SENTINEL(ErrChunkTooShort, "chunk too short");
VANTREL_SENTINEL(ErrMarshalStreamFailed, "failed to marshal stream");
VANTREL_SENTINEL(errIForwardTSNChunkTooShort, "i-forward-tsn chunk too short");
VANTREL_SENTINEL(errIForwardTSNChunkInvalidLength, "i-forward-tsn chunk invalid length");
VANTREL_SENTINEL(errIForwardTSNTooManyStreams, "i-forward-tsn chunk contains too many streams");
VANTREL_SENTINEL(ErrChunkParseParamTypeFailed, "failed to parse param type");
VANTREL_SENTINEL(ErrParamPacketTooShort, "packet too short");
VANTREL_SENTINEL(ErrChunkMarshalParamAReconfigFailed, "unable to marshal parameter A for reconfig");
VANTREL_SENTINEL(ErrChunkMarshalParamBReconfigFailed, "unable to marshal parameter B for reconfig");

VANTREL_SENTINEL(ErrInitUnknownParam, "INIT with unknown param");
VANTREL_SENTINEL(ErrInitHostNameAddress, "INIT with Host Name Address");
VANTREL_SENTINEL(ErrChunkTypeInitInitateTagZero, "ChunkType of type INIT InitiateTag must not be 0");
VANTREL_SENTINEL(ErrInitInboundStreamRequestZero, "INIT inbound stream request must be > 0");
VANTREL_SENTINEL(ErrInitOutboundStreamRequestZero, "INIT outbound stream request must be > 0");
VANTREL_SENTINEL(ErrInitAdvertisedReceiver1500,
                 "INIT Advertised Receiver Window Credit (a_rwnd) must be >= 1500");
VANTREL_SENTINEL(ErrChunkTypeInitAckInitateTagZero,
                 "ChunkType of type INIT ACK InitiateTag must not be 0");
VANTREL_SENTINEL(ErrInitAckInboundStreamRequestZero, "INIT ACK inbound stream request must be > 0");
VANTREL_SENTINEL(ErrInitAckOutboundStreamRequestZero,
                 "INIT ACK outbound stream request must be > 0");
VANTREL_SENTINEL(ErrInitAckAdvertisedReceiver1500,
                 "INIT ACK Advertised Receiver Window Credit (a_rwnd) must be >= 1500");

VANTREL_SENTINEL(ErrChunkTypeNotHeartbeat, "ChunkType is not of type HEARTBEAT");
VANTREL_SENTINEL(ErrHeartbeatNotLongEnoughInfo,
                 "heartbeat is not long enough to contain Heartbeat Info");
VANTREL_SENTINEL(ErrHeartbeatParam, "heartbeat should only have HEARTBEAT param");
VANTREL_SENTINEL(ErrParseParamTypeFailed, "failed to parse param type");
VANTREL_SENTINEL(ErrHeartbeatChunkUnmarshal, "failed unmarshalling param in Heartbeat Chunk");
VANTREL_SENTINEL(ErrHeartbeatExtraNonZero,
                 "heartbeat has non-zero trailing bytes after last parameter");
VANTREL_SENTINEL(ErrHeartbeatMarshalNoInfo,
                 "heartbeat marshal requires exactly one Heartbeat Info parameter");
VANTREL_SENTINEL(ErrChunkTypeNotHeartbeatAck, "chunk type is not of type HEARTBEAT ACK");
VANTREL_SENTINEL(ErrHeartbeatAckParams, "heartbeat Ack must have one param");
VANTREL_SENTINEL(ErrHeartbeatAckNotHeartbeatInfo,
                 "heartbeat Ack must have one param, and it should be a HeartbeatInfo");
VANTREL_SENTINEL(ErrHeartbeatAckMarshalParam, "unable to marshal parameter for Heartbeat Ack");

// --- Types and constants ----------------------------------------------------------------------

using ChunkType = uint8_t;
inline constexpr ChunkType ctPayloadData = 0;
inline constexpr ChunkType ctInit = 1;
inline constexpr ChunkType ctInitAck = 2;
inline constexpr ChunkType ctSack = 3;
inline constexpr ChunkType ctHeartbeat = 4;
inline constexpr ChunkType ctHeartbeatAck = 5;
inline constexpr ChunkType ctAbort = 6;
inline constexpr ChunkType ctShutdown = 7;
inline constexpr ChunkType ctShutdownAck = 8;
inline constexpr ChunkType ctError = 9;
inline constexpr ChunkType ctCookieEcho = 10;
inline constexpr ChunkType ctCookieAck = 11;
inline constexpr ChunkType ctCWR = 13;
inline constexpr ChunkType ctShutdownComplete = 14;
inline constexpr ChunkType ctIData = 64;
inline constexpr ChunkType ctReconfig = 130;
inline constexpr ChunkType ctForwardTSN = 192;
inline constexpr ChunkType ctIForwardTSN = 194;

std::string ChunkTypeString(ChunkType t);

inline constexpr uint8_t payloadDataEndingFragmentBitmask = 0x01;
inline constexpr uint8_t payloadDataBeginingFragmentBitmask = 0x02;
inline constexpr uint8_t payloadDataUnorderedBitmask = 0x04;
inline constexpr uint8_t payloadDataImmediateSACK = 0x08;
inline constexpr size_t payloadDataHeaderSize = 12;
inline constexpr size_t iDataHeaderSize = 16;
inline constexpr size_t initChunkMinLength = 16;
inline constexpr size_t selectiveAckHeaderSize = 12;
inline constexpr size_t maxIForwardTSNStreams = 8190;

using PayloadProtocolIdentifier = uint32_t;
inline constexpr PayloadProtocolIdentifier PayloadTypeUnknown = 0;
inline constexpr PayloadProtocolIdentifier PayloadTypeWebRTCDCEP = 50;
inline constexpr PayloadProtocolIdentifier PayloadTypeWebRTCString = 51;
inline constexpr PayloadProtocolIdentifier PayloadTypeWebRTCBinary = 53;
inline constexpr PayloadProtocolIdentifier PayloadTypeWebRTCStringEmpty = 56;
inline constexpr PayloadProtocolIdentifier PayloadTypeWebRTCBinaryEmpty = 57;
std::string PayloadProtocolIdentifierString(PayloadProtocolIdentifier p);

// What a chunk's checks after decoding say: an error drops the chunk, and with `abort` set the
// association answers with ABORT (except for INIT, INIT ACK and COOKIE ECHO).
struct CheckResult {
  bool abort = false;
  base::Error err;
};

// --- The chunk header and interface -----------------------------------------------------------

class Chunk {
 public:
  explicit Chunk(ChunkType t = 0) : typ(t) {}
  virtual ~Chunk() = default;

  virtual CheckResult Check() { return {}; }
  // Appends the encoded chunk (header and value, without trailing padding) to out.
  virtual base::Error MarshalTo(std::vector<uint8_t>& out) = 0;
  base::Result<std::vector<uint8_t>> Marshal();
  // Decodes from the chunk's type byte; b may run on to the end of the packet.
  virtual base::Error Unmarshal(const Bytes& b) = 0;
  // The value length as decoded (the packet reader advances by it).
  size_t ValueLength() const { return raw.size(); }
  virtual std::string String() const { return ChunkTypeString(typ); }

  ChunkType typ;
  uint8_t flags = 0;
  Bytes raw;

 protected:
  base::Error UnmarshalHeader(const Bytes& b);
  // Writes type, flags and a length to fix later; returns where the chunk starts.
  size_t BeginChunk(std::vector<uint8_t>& out) const;
  static void EndChunk(std::vector<uint8_t>& out, size_t start);
};

// What BBR knew when it last sent a chunk, for the delivery-rate sample its acknowledgement
// gives: the controller's counters then, whether the sender was application-limited, and the
// model's generation.
struct BbrChunkState {
  uint64_t delivered = 0;
  base::Time deliveredTime{};
  base::Time firstSentTime{};
  bool appLimited = false;
  uint32_t epoch = 0;
  uint64_t retx = 0;
};

// DATA and I-DATA. Besides the wire fields it carries the sender's record of one fragment from
// the pending queue to its acknowledgement; the codec neither reads nor writes that part.
struct ChunkPayloadData : Chunk {
  ChunkPayloadData() : Chunk(ctPayloadData) {}
  base::Error Unmarshal(const Bytes& b) override;
  // Moves the record's views from a buffer at from to the same bytes in to. The user data then
  // holds to's buffer; the value's view holds nothing (the user data keeps the buffer alive).
  void Rebase(const uint8_t* from, const Bytes& to);
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  std::string String() const override;

  // For the stream scheduler.
  uint16_t StreamIdentifier() const { return streamIdentifier; }
  size_t UserDataLen() const { return userData.size(); }
  bool IsIData() const { return iData || typ == ctIData; }

  bool unordered = false;
  bool beginningFragment = false;
  bool endingFragment = false;
  bool immediateSack = false;
  uint32_t tsn = 0;
  uint16_t streamIdentifier = 0;
  uint16_t streamSequenceNumber = 0;
  uint32_t messageIdentifier = 0;
  uint32_t fragmentSequenceNumber = 0;
  PayloadProtocolIdentifier payloadType = 0;
  Bytes userData;
  bool iData = false;

  // Sender's bookkeeping: acknowledgement, miss indications, last transmission and count, the
  // abandonment flags (kept on the message's first fragment, `head`, or on the chunk itself when
  // it has none), the retransmission mark, the links of the RACK list and BBR's delivery stamp.
  bool acked = false;
  uint32_t missIndicator = 0;
  base::Time since{};
  // On the message's first fragment: when the message was first sent (timed reliability).
  base::Time firstSent{};
  uint32_t nSent = 0;
  bool abandoned_ = false;
  bool allInflight_ = false;
  bool retransmit = false;
  std::shared_ptr<ChunkPayloadData> head;
  ChunkPayloadData* rackPrev = nullptr;
  ChunkPayloadData* rackNext = nullptr;
  bool rackInList = false;
  BbrChunkState bbr;
};

struct ChunkInitCommon {
  base::Error Unmarshal(const Bytes& value);
  base::Error MarshalTo(std::vector<uint8_t>& out) const;
  std::string String() const;

  uint32_t initiateTag = 0;
  uint32_t advertisedReceiverWindowCredit = 0;
  uint16_t numOutboundStreams = 0;
  uint16_t numInboundStreams = 0;
  uint32_t initialTSN = 0;
  std::vector<std::shared_ptr<Param>> params;
  std::vector<Param> unrecognizedParams;
};

// INIT and INIT ACK share their layout and differ in the errors they report.
struct InitErrors {
  const base::Error* mismatch;   // decoded a chunk of another type
  const base::Error* too_short;  // value under 16 bytes
  const base::Error* flags;      // flags not 0
  const base::Error* body;       // the fixed part or a parameter failed to decode
  const base::Error* marshal;    // a parameter failed to encode
};

struct ChunkInitBase : Chunk, ChunkInitCommon {
  ChunkInitBase(ChunkType t, const InitErrors& e) : Chunk(t), own_(t), errs_(e) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  std::string String() const override;

 private:
  ChunkType own_;
  InitErrors errs_;
};

struct ChunkInit : ChunkInitBase {
  ChunkInit();
  CheckResult Check() override;
};

struct ChunkInitAck : ChunkInitBase {
  ChunkInitAck();
  CheckResult Check() override;
};

struct GapAckBlock {
  uint16_t start = 0;
  uint16_t end = 0;
  std::string String() const;
};

struct ChunkSelectiveAck : Chunk {
  ChunkSelectiveAck() : Chunk(ctSack) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  std::string String() const override;

  uint32_t cumulativeTSNAck = 0;
  uint32_t advertisedReceiverWindowCredit = 0;
  std::vector<GapAckBlock> gapAckBlocks;
  std::vector<uint32_t> duplicateTSN;
};

struct ChunkForwardTSNStream {
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  static constexpr size_t length() { return 4; }
  base::Error Unmarshal(std::span<const uint8_t> b);
  void MarshalTo(std::vector<uint8_t>& out) const;
};

struct ChunkForwardTSN : Chunk {
  ChunkForwardTSN() : Chunk(ctForwardTSN) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  // Handled even so, but a failing handler may abort.
  CheckResult Check() override { return {true, {}}; }
  std::string String() const override;

  uint32_t newCumulativeTSN = 0;
  std::vector<ChunkForwardTSNStream> streams;
};

struct ChunkIForwardTSNStream {
  uint16_t identifier = 0;
  bool unordered = false;
  uint32_t messageIdentifier = 0;
  static constexpr size_t length() { return 8; }
  base::Error Unmarshal(std::span<const uint8_t> b);
  void MarshalTo(std::vector<uint8_t>& out) const;
};

// Each (stream, unordered) key once, in the order of its first appearance, with the newest
// message identifier given for it.
std::vector<ChunkIForwardTSNStream> NormalizeIForwardTSNStreams(
    const std::vector<ChunkIForwardTSNStream>& in);

struct ChunkIForwardTSN : Chunk {
  ChunkIForwardTSN() : Chunk(ctIForwardTSN) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  CheckResult Check() override;
  std::string String() const override;

  uint32_t newCumulativeTSN = 0;
  std::vector<ChunkIForwardTSNStream> streams;
};

struct ChunkReconfig : Chunk {
  ChunkReconfig() : Chunk(ctReconfig) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  CheckResult Check() override { return {true, {}}; }
  std::string String() const override;

  std::shared_ptr<Param> paramA;
  std::shared_ptr<Param> paramB;  // may be absent
};

// ABORT and ERROR share their layout: error causes back to back.
struct ChunkErrorCauses : Chunk {
  using Chunk::Chunk;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  std::string String() const override;
  std::vector<std::shared_ptr<ErrorCause>> errorCauses;

 protected:
  base::Error UnmarshalCauses(const Bytes& b, const base::Error& type_err, const char* type_fmt,
                              const base::Error& build_err);
};

struct ChunkAbort : ChunkErrorCauses {
  ChunkAbort() : ChunkErrorCauses(ctAbort) {}
  base::Error Unmarshal(const Bytes& b) override;
};

struct ChunkError : ChunkErrorCauses {
  ChunkError() : ChunkErrorCauses(ctError) {}
  base::Error Unmarshal(const Bytes& b) override;
};

struct ChunkCookieEcho : Chunk {
  ChunkCookieEcho() : Chunk(ctCookieEcho) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  Bytes cookie;
};

struct ChunkShutdown : Chunk {
  ChunkShutdown() : Chunk(ctShutdown) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  uint32_t cumulativeTSNAck = 0;
};

// COOKIE ACK, SHUTDOWN ACK and SHUTDOWN COMPLETE: the header alone (any value is kept as read).
struct ChunkHeaderOnly : Chunk {
  ChunkHeaderOnly(ChunkType t, const base::Error& mismatch) : Chunk(t), mismatch_(mismatch) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;

 private:
  ChunkType own_ = typ;
  base::Error mismatch_;
};
struct ChunkCookieAck : ChunkHeaderOnly {
  ChunkCookieAck() : ChunkHeaderOnly(ctCookieAck, ErrChunkTypeNotCookieAck) {}
};
struct ChunkShutdownAck : ChunkHeaderOnly {
  ChunkShutdownAck() : ChunkHeaderOnly(ctShutdownAck, ErrChunkTypeNotShutdownAck) {}
};
struct ChunkShutdownComplete : ChunkHeaderOnly {
  ChunkShutdownComplete() : ChunkHeaderOnly(ctShutdownComplete, ErrChunkTypeNotShutdownComplete) {}
};

// HEARTBEAT and HEARTBEAT ACK: exactly one Heartbeat Info parameter.
struct ChunkHeartbeat : Chunk {
  ChunkHeartbeat() : Chunk(ctHeartbeat) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  std::vector<std::shared_ptr<Param>> params;
};

struct ChunkHeartbeatAck : Chunk {
  ChunkHeartbeatAck() : Chunk(ctHeartbeatAck) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  std::vector<std::shared_ptr<Param>> params;
};

// A chunk of a type this end does not know whose two top bits tell the receiver to skip it
// (10) or to skip it and report it (11), RFC 9260 3.2. The header and value are kept as read so
// that the report can carry the chunk back.
struct ChunkUnrecognized : Chunk {
  ChunkUnrecognized() : Chunk(0) {}
  base::Error Unmarshal(const Bytes& b) override;
  base::Error MarshalTo(std::vector<uint8_t>& out) override;
  // Whether the sender asked to hear of it in an ERROR chunk.
  bool report() const { return (typ & 0xC0) == 0xC0; }
};

// Whether the two top bits of a type this end does not know let a packet go on past it.
inline bool unknownChunkSkippable(ChunkType t) { return (t & 0x80) != 0; }

// A fresh record for a chunk type the packet reader decodes; null for any other type.
std::shared_ptr<Chunk> NewChunkForType(ChunkType t);

}  // namespace vantrel::sctp
