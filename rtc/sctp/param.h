// Type-length-value parameters of INIT, INIT ACK, RECONFIG and HEARTBEAT chunks (RFC 9260 3.2.1,
// RFC 6525, RFC 5061, RFC 4895, RFC 9653): header, per-type records, decoding by type, and the
// text forms that log lines print.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/sctp/bytes.h"

namespace vantrel::sctp {

VANTREL_SENTINEL(ErrParamHeaderTooShort, "param header too short");
VANTREL_SENTINEL(ErrParamHeaderSelfReportedLengthShorter,
                 "param self reported length is shorter than header length");
VANTREL_SENTINEL(ErrParamHeaderSelfReportedLengthLonger,
                 "param self reported length is longer than header length");
VANTREL_SENTINEL(ErrParamTypeUnhandled, "unhandled ParamType");
VANTREL_SENTINEL(ErrSSNResetRequestParamTooShort, "outgoing SSN reset request parameter too short");
VANTREL_SENTINEL(ErrReconfigRespParamTooShort, "reconfig response parameter too short");
VANTREL_SENTINEL(ErrZeroChecksumParamTooShort, "zero checksum parameter too short");
VANTREL_SENTINEL(ErrInvalidChunkLength, "invalid chunk length");
VANTREL_SENTINEL(ErrInvalidAlgorithmType, "invalid algorithm type");
VANTREL_SENTINEL(ErrParamValueLength, "parameter value of the wrong length for its type");

// Parameter types; ParamTypeString gives their text forms.
using ParamType = uint16_t;
inline constexpr ParamType heartbeatInfo = 1;
inline constexpr ParamType ipV4Addr = 5;
inline constexpr ParamType ipV6Addr = 6;
inline constexpr ParamType stateCookie = 7;
inline constexpr ParamType unrecognizedParam = 8;
inline constexpr ParamType cookiePreservative = 9;
inline constexpr ParamType hostNameAddr = 11;
inline constexpr ParamType supportedAddrTypes = 12;
inline constexpr ParamType outSSNResetReq = 13;
inline constexpr ParamType incSSNResetReq = 14;
inline constexpr ParamType ssnTSNResetReq = 15;
inline constexpr ParamType reconfigResp = 16;
inline constexpr ParamType addOutStreamsReq = 17;
inline constexpr ParamType addIncStreamsReq = 18;
inline constexpr ParamType ecnCapable = 0x8000;
inline constexpr ParamType zeroChecksumAcceptable = 0x8001;
inline constexpr ParamType random = 0x8002;
inline constexpr ParamType chunkList = 0x8003;
inline constexpr ParamType reqHMACAlgo = 0x8004;
inline constexpr ParamType padding = 0x8005;
inline constexpr ParamType supportedExt = 0x8008;
inline constexpr ParamType forwardTSNSupp = 0xC000;
inline constexpr ParamType addIPAddr = 0xC001;
inline constexpr ParamType delIPAddr = 0xC002;
inline constexpr ParamType errClauseInd = 0xC003;
inline constexpr ParamType setPriAddr = 0xC004;
inline constexpr ParamType successInd = 0xC005;
inline constexpr ParamType adaptLayerInd = 0xC006;

std::string ParamTypeString(ParamType t);

// What a receiver does with a parameter it does not know: the type's two top bits, in place.
inline constexpr uint8_t paramHeaderUnrecognizedActionStop = 0x00;
inline constexpr uint8_t paramHeaderUnrecognizedActionStopAndReport = 0x40;
inline constexpr uint8_t paramHeaderUnrecognizedActionSkip = 0x80;
inline constexpr uint8_t paramHeaderUnrecognizedActionSkipAndReport = 0xC0;

// The error detection method of SCTP over DTLS (RFC 9653), the only one this end announces.
inline constexpr uint32_t dtlsErrorDetectionMethod = 1;

enum class ReconfigResult : uint32_t {
  SuccessNOP = 0,
  SuccessPerformed = 1,
  Denied = 2,
  ErrorWrongSSN = 3,
  ErrorRequestAlreadyInProgress = 4,
  ErrorBadSequenceNumber = 5,
  InProgress = 6,
};
std::string ReconfigResultString(ReconfigResult r);

// HMAC identifiers (RFC 4895): only SHA-1 (1) and SHA-256 (3) are accepted.
using HmacAlgorithm = uint16_t;
std::string HmacAlgorithmString(HmacAlgorithm a);

// Go's hex.Dump layout: offset, 16 bytes in two groups of 8, then the bytes as characters.
std::string HexDump(std::span<const uint8_t> p);

// The parameter header, and the record of a parameter kept undecoded.
class Param {
 public:
  explicit Param(ParamType t = 0) : typ(t) {}
  virtual ~Param() = default;

  // The Length as decoded, header included; 0 for a parameter built for sending.
  int Length() const { return len; }
  // Appends the parameter (header and value, no padding) to out. No parameter fails to encode.
  base::Error MarshalTo(std::vector<uint8_t>& out) const;
  base::Result<std::vector<uint8_t>> Marshal() const;
  // The value as it would be sent (raw for a decoded parameter).
  std::vector<uint8_t> Value() const;
  // Decodes the header from the bytes at the parameter's first byte (they may run on past it).
  base::Error UnmarshalHeader(const Bytes& b);
  // Decodes header and value; the records add their own checks.
  virtual base::Error Unmarshal(const Bytes& b) { return UnmarshalHeader(b); }
  virtual std::string String() const;
  // The Go-style type name that %T prints in log lines ("*sctp.paramStateCookie").
  virtual std::string TypeName() const { return "*sctp.paramHeader"; }

  ParamType typ;
  uint8_t unrecognizedAction = 0;
  int len = 0;
  Bytes raw;

 protected:
  // Appends the value to send; the header alone by default (raw as held).
  virtual void AppendValue(std::vector<uint8_t>& out) const { Append(out, raw.span()); }
};

struct ParamHeartbeatInfo : Param {
  ParamHeartbeatInfo() : Param(heartbeatInfo) {}
  explicit ParamHeartbeatInfo(Bytes info) : Param(heartbeatInfo), heartbeatInformation(info) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramHeartbeatInfo"; }
  Bytes heartbeatInformation;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override {
    Append(out, heartbeatInformation.span());
  }
};

struct ParamStateCookie : Param {
  ParamStateCookie() : Param(stateCookie) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string String() const override;
  std::string TypeName() const override { return "*sctp.paramStateCookie"; }
  Bytes cookie;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override { Append(out, cookie.span()); }
};

struct ParamOutgoingResetRequest : Param {
  ParamOutgoingResetRequest() : Param(outSSNResetReq) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramOutgoingResetRequest"; }
  uint32_t reconfigRequestSequenceNumber = 0;
  uint32_t reconfigResponseSequenceNumber = 0;
  uint32_t senderLastTSN = 0;
  std::vector<uint16_t> streamIdentifiers;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override;
};

struct ParamReconfigResponse : Param {
  ParamReconfigResponse() : Param(reconfigResp) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramReconfigResponse"; }
  uint32_t reconfigResponseSequenceNumber = 0;
  ReconfigResult result = ReconfigResult::SuccessNOP;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override;
};

// ECN Capable and Forward TSN Supported: any value is ignored and none is sent.
struct ParamECNCapable : Param {
  ParamECNCapable() : Param(ecnCapable) {}
  std::string TypeName() const override { return "*sctp.paramECNCapable"; }

 protected:
  void AppendValue(std::vector<uint8_t>&) const override {}
};
struct ParamForwardTSNSupported : Param {
  ParamForwardTSNSupported() : Param(forwardTSNSupp) {}
  std::string TypeName() const override { return "*sctp.paramForwardTSNSupported"; }

 protected:
  void AppendValue(std::vector<uint8_t>&) const override {}
};

struct ParamZeroChecksumAcceptable : Param {
  ParamZeroChecksumAcceptable() : Param(zeroChecksumAcceptable) {}
  explicit ParamZeroChecksumAcceptable(uint32_t id) : Param(zeroChecksumAcceptable), edmid(id) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramZeroChecksumAcceptable"; }
  uint32_t edmid = 0;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override { Put32(out, edmid); }
};

struct ParamRandom : Param {
  ParamRandom() : Param(random) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramRandom"; }
  Bytes randomData;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override { Append(out, randomData.span()); }
};

// Chunk List (RFC 4895) and Supported Extensions (RFC 5061): one chunk type per byte.
struct ParamChunkList : Param {
  ParamChunkList() : Param(chunkList) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramChunkList"; }
  std::vector<uint8_t> chunkTypes;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override { Append(out, chunkTypes); }
};
struct ParamSupportedExtensions : Param {
  ParamSupportedExtensions() : Param(supportedExt) {}
  explicit ParamSupportedExtensions(std::vector<uint8_t> types)
      : Param(supportedExt), ChunkTypes(std::move(types)) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramSupportedExtensions"; }
  std::vector<uint8_t> ChunkTypes;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override { Append(out, ChunkTypes); }
};

// The address parameters of RFC 9260 3.3.2.1. Over a datagram connection the association has one
// path, the one it was given, so the addresses a peer lists are decoded and left unused.
struct ParamIPv4Address : Param {
  ParamIPv4Address() : Param(ipV4Addr) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramIPv4Address"; }
  std::array<uint8_t, 4> address{};

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override { Append(out, address); }
};
struct ParamIPv6Address : Param {
  ParamIPv6Address() : Param(ipV6Addr) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramIPv6Address"; }
  std::array<uint8_t, 16> address{};

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override { Append(out, address); }
};
// The peer's wish for a longer cookie life (milliseconds); the State Cookie here has no lifetime.
struct ParamCookiePreservative : Param {
  ParamCookiePreservative() : Param(cookiePreservative) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramCookiePreservative"; }
  uint32_t lifeSpanIncrement = 0;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override { Put32(out, lifeSpanIncrement); }
};
// A host name in place of addresses: the name up to its terminating zero byte.
struct ParamHostNameAddress : Param {
  ParamHostNameAddress() : Param(hostNameAddr) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramHostNameAddress"; }
  std::string hostName;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override;
};
// The address types (parameter types 5, 6, 11) the sender can use, 16 bits each.
struct ParamSupportedAddrTypes : Param {
  ParamSupportedAddrTypes() : Param(supportedAddrTypes) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramSupportedAddrTypes"; }
  std::vector<ParamType> addrTypes;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override;
};

struct ParamRequestedHMACAlgorithm : Param {
  ParamRequestedHMACAlgorithm() : Param(reqHMACAlgo) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string TypeName() const override { return "*sctp.paramRequestedHMACAlgorithm"; }
  std::vector<HmacAlgorithm> availableAlgorithms;

 protected:
  void AppendValue(std::vector<uint8_t>& out) const override;
};

// Decodes the parameter that starts at b (which runs to the end of the enclosing value) into the
// record its type selects.
base::Result<std::shared_ptr<Param>> BuildParam(ParamType t, const Bytes& b);

// A State Cookie of 32 bytes from the system's cryptographic random source.
base::Result<std::shared_ptr<ParamStateCookie>> NewRandomStateCookie();

}  // namespace vantrel::sctp
