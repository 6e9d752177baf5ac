// STUN messages (RFC 8489): the header, the list of raw attributes in wire order and the encoded
// bytes. Attributes are kept as offsets into the encoded bytes, so decoding and building do not
// allocate once a Message has grown to its working size; reuse one Message per reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::stun {

using base::Error;
using base::Result;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kTransactionIDSize = 12;
inline constexpr size_t kAttributeHeaderSize = 4;

VANTREL_SENTINEL(kErrAttributeNotFound, "attribute not found");
VANTREL_SENTINEL(kErrAttributeSizeInvalid, "attribute size is invalid");
VANTREL_SENTINEL(kErrAttributeSizeOverflow, "attribute size overflow");
VANTREL_SENTINEL(kErrUnexpectedHeaderEOF, "unexpected EOF: not enough bytes to read header");
VANTREL_SENTINEL(kErrBadMagicCookie, "STUN magic cookie mismatch");
VANTREL_SENTINEL(kErrNotSTUN, "first two bits of the message type are not zero");
VANTREL_SENTINEL(kErrBadLength, "message length is not a multiple of 4");
VANTREL_SENTINEL(kErrUnexpectedEOF, "unexpected EOF: message shorter than its length field");
VANTREL_SENTINEL(kErrAttributeEOF, "unexpected EOF: attribute runs past the message");
VANTREL_SENTINEL(kErrIntegrityMismatch, "integrity check failed");
VANTREL_SENTINEL(kErrFingerprintMismatch, "fingerprint check failed");
VANTREL_SENTINEL(kErrFingerprintBeforeIntegrity, "FINGERPRINT before MESSAGE-INTEGRITY attribute");

enum class Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
  kConnect = 0x00a,
  kConnectionBind = 0x00b,
  kConnectionAttempt = 0x00c,
};

enum class Class : uint8_t {
  kRequest = 0,
  kIndication = 1,
  kSuccessResponse = 2,
  kErrorResponse = 3,
};

// "Binding", "Allocate", ...; the hexadecimal number for others.
std::string MethodString(Method m);
// "request", "indication", "success response", "error response".
std::string ClassString(Class c);

struct MessageType {
  Method method = Method::kBinding;
  Class klass = Class::kRequest;

  // The 14-bit wire value with the class bits interleaved into the method (RFC 8489 §5).
  uint16_t Value() const;
  static MessageType FromValue(uint16_t v);
  std::string String() const;  // "Binding request"
  friend bool operator==(const MessageType&, const MessageType&) = default;
};

inline constexpr MessageType kBindingRequest{Method::kBinding, Class::kRequest};
inline constexpr MessageType kBindingSuccess{Method::kBinding, Class::kSuccessResponse};
inline constexpr MessageType kBindingError{Method::kBinding, Class::kErrorResponse};

// Attribute types the system reads or writes.
namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kEvenPort = 0x0018;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kMessageIntegritySHA256 = 0x001C;
inline constexpr uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr uint16_t kUserhash = 0x001E;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kReservationToken = 0x0022;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kConnectionID = 0x002A;
inline constexpr uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr uint16_t kAlternateDomain = 0x8003;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kAlternateServer = 0x8023;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

// "USERNAME", "XOR-MAPPED-ADDRESS", ...; "0x%x" for types without a name.
std::string AttrTypeString(uint16_t type);
// Comprehension-required attributes are 0x0000-0x7FFF.
inline bool IsComprehensionRequired(uint16_t type) { return type < 0x8000; }

using TransactionID = std::array<uint8_t, kTransactionIDSize>;

// One attribute as it stands in the message: its value bytes live in the message's buffer.
struct RawAttribute {
  uint16_t type = 0;
  uint16_t length = 0;  // value length without padding
  uint32_t offset = 0;  // of the value within Message::Raw()
};

class Message {
 public:
  Message() { Reset(); }

  MessageType Type() const { return type_; }
  const TransactionID& ID() const { return id_; }
  // The length field: the bytes after the header.
  uint32_t Length() const { return static_cast<uint32_t>(raw_.size() - kHeaderSize); }
  std::span<const uint8_t> Raw() const { return raw_; }
  const std::vector<RawAttribute>& Attributes() const { return attrs_; }

  // Empties the message to a header with no attributes, keeping the buffers' capacity.
  void Reset();
  void SetType(MessageType t);
  void SetTransactionID(const TransactionID& id);
  // A fresh transaction id from the kernel's random source.
  void NewTransactionID();

  // Appends an attribute (padded to 4 bytes with zeros) and updates the length field.
  Error Add(uint16_t type, std::span<const uint8_t> value);
  Error Add(uint16_t type, std::string_view value) {
    return Add(type, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  }

  // The value of the first attribute of the type, or kErrAttributeNotFound.
  Result<std::span<const uint8_t>> Get(uint16_t type) const;
  bool Contains(uint16_t type) const;
  std::span<const uint8_t> Value(const RawAttribute& a) const {
    return std::span(raw_).subspan(a.offset, a.length);
  }

  // Parses `data` as one message; on error the message is left empty. Bytes past the length
  // field are ignored (a stream may carry the next message behind it).
  Error Decode(std::span<const uint8_t> data);

  // "Binding request l=24 attrs=2 id=..." for log lines.
  std::string String() const;

  // The setter form: a message used to build another copies its transaction id into it.
  Error AddTo(Message& m) const {
    m.SetTransactionID(id_);
    return {};
  }

  // For the integrity and fingerprint attributes: the length field is set to cover the message
  // up to `end` bytes of body, as the hashes are computed over it.
  void SetLengthField(uint32_t body_length);

 private:
  MessageType type_;
  TransactionID id_{};
  std::vector<uint8_t> raw_;
  std::vector<RawAttribute> attrs_;
};

// True when the bytes start like a STUN message: at least a header with the magic cookie.
bool IsMessage(std::span<const uint8_t> data);

// Builds m from setters in order: each is a type, a transaction id, a Message (its id) or an
// object with `Error AddTo(Message&) const`. The first error stops the build.
inline Error AddSetter(Message& m, const MessageType& t) {
  m.SetType(t);
  return {};
}
inline Error AddSetter(Message& m, const TransactionID& id) {
  m.SetTransactionID(id);
  return {};
}
template <typename S>
Error AddSetter(Message& m, const S& s) {
  return s.AddTo(m);
}
template <typename... S>
Error Build(Message& m, const S&... setters) {
  m.Reset();
  Error err;
  ((err ? void() : void(err = AddSetter(m, setters))), ...);
  return err;
}

// A setter that draws a fresh transaction id.
struct NewTransactionIDSetter {
  Error AddTo(Message& m) const {
    m.NewTransactionID();
    return {};
  }
};
inline constexpr NewTransactionIDSetter kTransactionID{};

}  // namespace vantrel::stun
