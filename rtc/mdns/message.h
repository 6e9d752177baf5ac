// DNS messages as multicast DNS (RFC 6762) uses them: the header, questions and resource records
// (RFC 1035 section 4), with name compression on reading. The reader takes packets from anyone
// on the link: every length is bounded by the message, compression pointers may only point
// backwards and a name is at most 255 bytes, so no input loops or reads past its end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"

namespace vantrel::mdns {

VANTREL_SENTINEL(ErrMalformed, "malformed DNS message");

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
// The top bit of a question's class asks for a unicast answer (QU); of a record's class, tells
// caches to drop older records of the name (cache flush).
inline constexpr uint16_t kClassTopBit = 0x8000;

// Header flags.
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kOpcodeMask = 0x7800;
inline constexpr uint16_t kRcodeMask = 0x000F;

struct Question {
  // Labels joined by ".", without the trailing dot; a dot or backslash inside a label is
  // written "\." or "\\".
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;  // with the QU bit

  friend bool operator==(const Question&, const Question&) = default;
};

struct Resource {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;  // with the cache-flush bit
  uint32_t ttl = 0;
  std::vector<uint8_t> data;

  // The address of an A (4 bytes) or AAAA (16 bytes) record; nullopt for anything else.
  std::optional<base::net::IP> Address() const;

  friend bool operator==(const Resource&, const Resource&) = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Resource> answers;
  std::vector<Resource> authorities;
  std::vector<Resource> additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }

  friend bool operator==(const Message&, const Message&) = default;
};

// Reads one message; ErrMalformed (wrapped with what was wrong) for anything that does not fit.
base::Result<Message> Parse(std::span<const uint8_t> b);

// Writes the message without compression. Names must be valid (ValidName).
base::Result<std::vector<uint8_t>> Marshal(const Message& m);

// A name of labels of 1 to 63 bytes, 255 bytes in all when written (escapes as in names read).
bool ValidName(std::string_view name);
// Names compare without regard to ASCII case, and a trailing (unescaped) dot is ignored.
bool NameEqual(std::string_view a, std::string_view b);

// An A or AAAA record for ip.
Resource AddressRecord(std::string name, const base::net::IP& ip, uint32_t ttl, bool cache_flush);

}  // namespace vantrel::mdns
