#include "rtc/sctp/error_cause.h"

#include "base/format.h"

namespace vantrel::sctp {

using base::Error;

std::string ErrorCauseCodeString(ErrorCauseCode c) {
  switch (c) {
    case invalidStreamIdentifier: return "Invalid Stream Identifier";
    case missingMandatoryParameter: return "Missing Mandatory Parameter";
    case staleCookieError: return "Stale Cookie Error";
    case outOfResource: return "Out Of Resource";
    case unresolvableAddress: return "Unresolvable IP";
    case unrecognizedChunkType: return "Unrecognized Chunk Type";
    case invalidMandatoryParameter: return "Invalid Mandatory Parameter";
    case unrecognizedParameters: return "Unrecognized Parameters";
    case noUserData: return "No User Data";
    case cookieReceivedWhileShuttingDown: return "Cookie Received While Shutting Down";
    case restartOfAnAssociationWithNewAddresses:
      return "Restart Of An Association With New Addresses";
    case userInitiatedAbort: return "User Initiated Abort";
    case protocolViolation: return "Protocol Violation";
  }
  return base::Sprintf("Unknown CauseCode: %d", c);
}

Error ErrorCause::UnmarshalHeader(const Bytes& b) {
  if (b.size() < 4) return ErrInvalidSCTPChunk;
  code = Get16(b.data());
  size_t length = Get16(b.data() + 2);
  if (length < 4 || length > b.size()) return ErrInvalidSCTPChunk;
  len = static_cast<uint16_t>(length);
  raw = b.Sub(4, length - 4);
  return {};
}

Error ErrorCause::Unmarshal(const Bytes& b) { return UnmarshalHeader(b); }

Error ErrorCause::MarshalTo(std::vector<uint8_t>& out) {
  FixCode();
  std::span<const uint8_t> v = ValueToSend();
  // A value past 65531 bytes cannot be described by the 16-bit Cause Length; the senders of
  // abort reasons cut them to the packet first, so refuse rather than write a wrong length.
  if (v.size() > 0xFFFF - 4) return ErrInvalidSCTPChunk;
  len = static_cast<uint16_t>(4 + v.size());
  Put16(out, code);
  Put16(out, len);
  Append(out, v);
  return {};
}

base::Result<std::vector<uint8_t>> ErrorCause::Marshal() {
  std::vector<uint8_t> out;
  if (Error err = MarshalTo(out)) return base::Fail(err);
  return out;
}

Error ErrorCauseUnrecognizedChunkType::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  unrecognizedChunk = raw;
  return {};
}

Error ErrorCauseProtocolViolation::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) {
    return base::Errorf("%w: %v", ErrProtocolViolationUnmarshal, err);
  }
  additionalInformation = raw;
  return {};
}

std::string ErrorCauseProtocolViolation::String() const {
  return base::Sprintf("%s: %s", ErrorCauseCodeString(code),
                       std::string(additionalInformation.text()));
}

Error ErrorCauseUserInitiatedAbort::Unmarshal(const Bytes& b) {
  if (Error err = UnmarshalHeader(b)) return err;
  upperLayerAbortReason = raw;
  return {};
}

std::string ErrorCauseUserInitiatedAbort::String() const {
  return base::Sprintf("%s: %s", ErrorCauseCodeString(code),
                       std::string(upperLayerAbortReason.text()));
}

base::Result<std::shared_ptr<ErrorCause>> BuildErrorCause(const Bytes& b) {
  std::shared_ptr<ErrorCause> c;
  switch (b.size() >= 2 ? Get16(b.data()) : 0) {
    case unrecognizedChunkType: c = std::make_shared<ErrorCauseUnrecognizedChunkType>(); break;
    case invalidMandatoryParameter:
      c = std::make_shared<ErrorCauseInvalidMandatoryParameter>();
      break;
    case userInitiatedAbort: c = std::make_shared<ErrorCauseUserInitiatedAbort>(); break;
    case protocolViolation: c = std::make_shared<ErrorCauseProtocolViolation>(); break;
    default: c = std::make_shared<ErrorCause>(); break;
  }
  if (Error err = c->Unmarshal(b)) return base::Fail(err);
  return c;
}

}  // namespace vantrel::sctp
