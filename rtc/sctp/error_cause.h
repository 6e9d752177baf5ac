// Error causes carried by ABORT and ERROR chunks (RFC 9260 3.3.10).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/sctp/bytes.h"

namespace vantrel::sctp {

VANTREL_SENTINEL(ErrInvalidSCTPChunk, "invalid SCTP chunk");
VANTREL_SENTINEL(ErrProtocolViolationUnmarshal, "unable to unmarshal Protocol Violation error");

using ErrorCauseCode = uint16_t;
inline constexpr ErrorCauseCode invalidStreamIdentifier = 1;
inline constexpr ErrorCauseCode missingMandatoryParameter = 2;
inline constexpr ErrorCauseCode staleCookieError = 3;
inline constexpr ErrorCauseCode outOfResource = 4;
inline constexpr ErrorCauseCode unresolvableAddress = 5;
inline constexpr ErrorCauseCode unrecognizedChunkType = 6;
inline constexpr ErrorCauseCode invalidMandatoryParameter = 7;
inline constexpr ErrorCauseCode unrecognizedParameters = 8;
inline constexpr ErrorCauseCode noUserData = 9;
inline constexpr ErrorCauseCode cookieReceivedWhileShuttingDown = 10;
inline constexpr ErrorCauseCode restartOfAnAssociationWithNewAddresses = 11;
inline constexpr ErrorCauseCode userInitiatedAbort = 12;
inline constexpr ErrorCauseCode protocolViolation = 13;

std::string ErrorCauseCodeString(ErrorCauseCode c);

// The cause header, and the record of a cause whose code has none of its own (value in raw).
class ErrorCause {
 public:
  explicit ErrorCause(ErrorCauseCode c = 0) : code(c) {}
  virtual ~ErrorCause() = default;

  virtual std::string String() const { return ErrorCauseCodeString(code); }
  ErrorCauseCode errorCauseCode() const { return code; }
  // The Cause Length as decoded or as last encoded.
  uint16_t length() const { return len; }
  // Appends code, length and value, unpadded; records the length it wrote.
  base::Error MarshalTo(std::vector<uint8_t>& out);
  base::Result<std::vector<uint8_t>> Marshal();
  virtual base::Error Unmarshal(const Bytes& b);

  ErrorCauseCode code;
  uint16_t len = 0;
  Bytes raw;

 protected:
  base::Error UnmarshalHeader(const Bytes& b);
  // The value of a typed record; the header's raw otherwise.
  virtual std::span<const uint8_t> ValueToSend() const { return raw.span(); }
  // Codes that a record fixes when it encodes.
  virtual void FixCode() {}
};

struct ErrorCauseInvalidMandatoryParameter : ErrorCause {
  ErrorCauseInvalidMandatoryParameter() : ErrorCause(invalidMandatoryParameter) {}
};

struct ErrorCauseUnrecognizedChunkType : ErrorCause {
  ErrorCauseUnrecognizedChunkType() : ErrorCause(unrecognizedChunkType) {}
  base::Error Unmarshal(const Bytes& b) override;
  Bytes unrecognizedChunk;

 protected:
  std::span<const uint8_t> ValueToSend() const override { return unrecognizedChunk.span(); }
  void FixCode() override { code = unrecognizedChunkType; }
};

struct ErrorCauseProtocolViolation : ErrorCause {
  ErrorCauseProtocolViolation() : ErrorCause(protocolViolation) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string String() const override;
  Bytes additionalInformation;

 protected:
  std::span<const uint8_t> ValueToSend() const override { return additionalInformation.span(); }
};

struct ErrorCauseUserInitiatedAbort : ErrorCause {
  ErrorCauseUserInitiatedAbort() : ErrorCause(userInitiatedAbort) {}
  base::Error Unmarshal(const Bytes& b) override;
  std::string String() const override;
  Bytes upperLayerAbortReason;

 protected:
  std::span<const uint8_t> ValueToSend() const override { return upperLayerAbortReason.span(); }
  void FixCode() override { code = userInitiatedAbort; }
};

// Decodes the cause at the start of b (at least 4 bytes; b runs to the end of the chunk value).
base::Result<std::shared_ptr<ErrorCause>> BuildErrorCause(const Bytes& b);

}  // namespace vantrel::sctp
