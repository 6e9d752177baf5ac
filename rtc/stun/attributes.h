// The STUN attributes the system reads and writes (RFC 8489 §14), each a setter with
// `AddTo(Message&)` and, where it is read, `GetFrom(const Message&)`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/addr.h"
#include "rtc/stun/message.h"

namespace vantrel::stun {

VANTREL_SENTINEL(kErrBadAddressFamily, "bad address family");

// MAPPED-ADDRESS, ALTERNATE-SERVER and other plain addresses.
struct MappedAddress {
  base::net::AddrPort addr;
  uint16_t type = attr::kMappedAddress;

  Error AddTo(Message& m) const;
  Error GetFrom(const Message& m);
};

// XOR-MAPPED-ADDRESS and the other XOR-encoded addresses (XOR-PEER-ADDRESS and
// XOR-RELAYED-ADDRESS use the same encoding under their own type).
struct XORMappedAddress {
  base::net::AddrPort addr;
  uint16_t type = attr::kXorMappedAddress;

  Error AddTo(Message& m) const;
  Error GetFrom(const Message& m);
};

// The XOR encoding itself, for callers with their own attribute types.
Error AddXORAddress(Message& m, uint16_t type, const base::net::AddrPort& addr);
Result<base::net::AddrPort> GetXORAddress(const Message& m, uint16_t type);

// A text attribute with its length limit: USERNAME (513 bytes), REALM, NONCE and SOFTWARE
// (763 bytes). Longer texts are refused both ways.
struct TextAttribute {
  uint16_t type;
  std::string text;

  static size_t MaxLength(uint16_t type);
  Error AddTo(Message& m) const;
  Error GetFrom(const Message& m);
};
inline TextAttribute Username(std::string s) { return {attr::kUsername, std::move(s)}; }
inline TextAttribute Realm(std::string s) { return {attr::kRealm, std::move(s)}; }
inline TextAttribute Nonce(std::string s) { return {attr::kNonce, std::move(s)}; }
inline TextAttribute Software(std::string s) { return {attr::kSoftware, std::move(s)}; }

// ERROR-CODE: class and number (300-699) and a reason phrase.
struct ErrorCodeAttribute {
  int code = 0;
  std::string reason;

  Error AddTo(Message& m) const;
  Error GetFrom(const Message& m);
  std::string String() const;  // "401: Unauthorized"
};

// Codes from RFC 8489 and RFC 8656/8445.
namespace code {
inline constexpr int kTryAlternate = 300;
inline constexpr int kBadRequest = 400;
inline constexpr int kUnauthorized = 401;
inline constexpr int kForbidden = 403;
inline constexpr int kUnknownAttribute = 420;
inline constexpr int kAllocationMismatch = 437;
inline constexpr int kStaleNonce = 438;
inline constexpr int kAddressFamilyNotSupported = 440;
inline constexpr int kWrongCredentials = 441;
inline constexpr int kUnsupportedTransportProtocol = 442;
inline constexpr int kPeerAddressFamilyMismatch = 443;
inline constexpr int kConnectionAlreadyExists = 446;
inline constexpr int kConnectionTimeoutOrFailure = 447;
inline constexpr int kAllocationQuotaReached = 486;
inline constexpr int kRoleConflict = 487;
inline constexpr int kServerError = 500;
inline constexpr int kInsufficientCapacity = 508;
}  // namespace code
// The standard reason phrase of a code, or "" for codes without one.
std::string_view ErrorReason(int code);

// UNKNOWN-ATTRIBUTES: the comprehension-required types a server did not understand.
struct UnknownAttributes {
  std::vector<uint16_t> types;

  Error AddTo(Message& m) const;
  Error GetFrom(const Message& m);
};

// The comprehension-required attribute types of m that are not in `known`, in message order.
std::vector<uint16_t> UnknownRequired(const Message& m, std::span<const uint16_t> known);

// MESSAGE-INTEGRITY (HMAC-SHA1) keyed with the short-term password or the long-term key.
// AddTo must come after every attribute it covers; only FINGERPRINT may follow it.
struct MessageIntegrity {
  std::vector<uint8_t> key;

  // The short-term key: the password's bytes.
  static MessageIntegrity ShortTerm(std::string_view password);
  // The long-term key: MD5(username ":" realm ":" password). The texts are taken as given (no
  // SASLprep): the peers the system talks to use plain ASCII credentials.
  static MessageIntegrity LongTerm(std::string_view username, std::string_view realm,
                                   std::string_view password);

  Error AddTo(Message& m) const;
  // kErrAttributeNotFound without the attribute, kErrIntegrityMismatch when it does not match.
  Error Check(const Message& m) const;
};

// MESSAGE-INTEGRITY-SHA256 (RFC 8489 §14.6), the full 32-byte HMAC-SHA256.
struct MessageIntegritySHA256 {
  std::vector<uint8_t> key;

  Error AddTo(Message& m) const;
  // Accepts tags truncated to 16..32 bytes in steps of 4, as the RFC allows.
  Error Check(const Message& m) const;
};

// FINGERPRINT: CRC-32 of the message before it, XOR 0x5354554E. Always the last attribute.
struct FingerprintAttr {
  Error AddTo(Message& m) const;
  // kErrAttributeNotFound without it, kErrFingerprintMismatch when it does not match.
  static Error Check(const Message& m);
};
inline constexpr FingerprintAttr kFingerprint{};

// CRC-32 (IEEE 802.3, as zip and Ethernet use it).
uint32_t CRC32(std::span<const uint8_t> data, uint32_t crc = 0);

}  // namespace vantrel::stun
