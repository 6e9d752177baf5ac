// RTP packets (RFC 3550 5.1) with header extensions in the one-byte and two-byte forms of
// RFC 8285; an extension block of any other profile is kept whole as extension id 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace vantrel::rtp {

VANTREL_SENTINEL(errHeaderSizeInsufficient, "RTP header size insufficient");
VANTREL_SENTINEL(errHeaderSizeInsufficientForExtension,
                 "RTP header size insufficient for extension");
VANTREL_SENTINEL(errTooSmall, "buffer too small");
VANTREL_SENTINEL(errBadVersion, "RTP version is not 2");
VANTREL_SENTINEL(errBadPadding, "RTP padding length exceeds the payload");
VANTREL_SENTINEL(errHeaderExtensionsNotEnabled, "h.Extension not enabled");
VANTREL_SENTINEL(errRFC8285OneByteHeaderIDRange,
                 "header extension id must be between 1 and 14 for RFC 5285 one byte extensions");
VANTREL_SENTINEL(errRFC8285OneByteHeaderSize,
                 "header extension payload must be 16bytes or less for RFC 5285 one byte "
                 "extensions");
VANTREL_SENTINEL(errRFC8285TwoByteHeaderIDRange,
                 "header extension id must be between 1 and 255 for RFC 5285 two byte extensions");
VANTREL_SENTINEL(errRFC8285TwoByteHeaderSize,
                 "header extension payload must be 255bytes or less for RFC 5285 two byte "
                 "extensions");
VANTREL_SENTINEL(errRFC3550HeaderIDRange,
                 "header extension id must be 0 for non-RFC 5285 extensions");

// Extension profiles: the one-byte form, and the two-byte form whose low four bits are free for
// the application.
inline constexpr uint16_t kExtensionProfileOneByte = 0xBEDE;
inline constexpr uint16_t kExtensionProfileTwoByte = 0x1000;

struct Extension {
  uint8_t id = 0;
  std::vector<uint8_t> payload;

  friend bool operator==(const Extension&, const Extension&) = default;
};

struct Header {
  uint8_t Version = 2;
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  uint8_t PayloadType = 0;
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;
  uint16_t ExtensionProfile = 0;
  std::vector<rtp::Extension> Extensions;
  // Padding to append when the header is written with a payload (the count byte included); a
  // parsed packet records its padding in Packet::PaddingSize instead.
  uint8_t PaddingSize = 0;

  // Reads a header; the bytes it took.
  base::Result<size_t> Unmarshal(std::span<const uint8_t> buf);
  // Size and bytes of the header as written (CSRCs and the extension block included).
  size_t MarshalSize() const;
  base::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  std::vector<uint8_t> Marshal() const;

  // Extension payloads by id. SetExtension replaces an existing id, turns the extension block on
  // (one-byte form unless a payload needs the two-byte one) and checks id and size against the
  // form in use.
  std::optional<std::span<const uint8_t>> GetExtension(uint8_t id) const;
  std::vector<uint8_t> GetExtensionIDs() const;
  base::Error SetExtension(uint8_t id, std::span<const uint8_t> payload);
  base::Error DelExtension(uint8_t id);

  friend bool operator==(const Header&, const Header&) = default;
};

struct Packet {
  rtp::Header Header;
  std::vector<uint8_t> Payload;
  // The padding that followed the payload on the wire (the count byte included), 0 without.
  uint8_t PaddingSize = 0;

  base::Error Unmarshal(std::span<const uint8_t> buf);
  size_t MarshalSize() const;
  base::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  std::vector<uint8_t> Marshal() const;
  // Back to a zeroed record, keeping the payload's storage for reuse.
  void Reset();

  friend bool operator==(const Packet&, const Packet&) = default;
};

// Writes header and payload as one packet, with the header's padding.
std::vector<uint8_t> MarshalPacket(const Header& h, std::span<const uint8_t> payload);

}  // namespace vantrel::rtp
