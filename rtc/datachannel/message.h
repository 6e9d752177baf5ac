// The data channel establishment protocol's messages (RFC 8832): DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK, carried with payload protocol identifier 50. The reader takes the peer's
// bytes: every length is checked against the message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vantrel::datachannel {

VANTREL_SENTINEL(ErrMalformed, "malformed data channel establishment message");

inline constexpr uint8_t kMessageTypeAck = 0x02;
inline constexpr uint8_t kMessageTypeOpen = 0x03;

// Channel types: the low bits the reliability, the top bit unordered delivery.
enum ChannelType : uint8_t {
  ChannelTypeReliable = 0x00,
  ChannelTypeReliableUnordered = 0x80,
  ChannelTypePartialReliableRexmit = 0x01,
  ChannelTypePartialReliableRexmitUnordered = 0x81,
  ChannelTypePartialReliableTimed = 0x02,
  ChannelTypePartialReliableTimedUnordered = 0x82,
};
bool ValidChannelType(uint8_t t);
inline bool Unordered(ChannelType t) { return (t & 0x80) != 0; }

// Payload protocol identifiers (RFC 8831 section 8): establishment messages, text and binary
// messages, and the empty ones, which travel as a single zero byte.
inline constexpr uint32_t PPIDDCEP = 50;
inline constexpr uint32_t PPIDString = 51;
inline constexpr uint32_t PPIDBinary = 53;
inline constexpr uint32_t PPIDStringEmpty = 56;
inline constexpr uint32_t PPIDBinaryEmpty = 57;

struct ChannelOpen {
  ChannelType channelType = ChannelTypeReliable;
  uint16_t priority = 0;
  uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;

  friend bool operator==(const ChannelOpen&, const ChannelOpen&) = default;
};

struct ChannelAck {
  friend bool operator==(const ChannelAck&, const ChannelAck&) = default;
};

using Message = std::variant<ChannelOpen, ChannelAck>;

// One message; ErrMalformed (wrapped with what was wrong) for an unknown type, a length that
// does not match, or an unknown channel type.
base::Result<Message> Parse(std::span<const uint8_t> raw);
// Label and protocol must each fit 65535 bytes.
base::Result<std::vector<uint8_t>> Marshal(const Message& m);

}  // namespace vantrel::datachannel
