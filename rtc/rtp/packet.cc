#include "rtc/rtp/packet.h"

#include <algorithm>

namespace vantrel::rtp {
namespace {

constexpr size_t kFixedHeader = 12;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

bool IsTwoByte(uint16_t profile) { return (profile & 0xFFF0) == kExtensionProfileTwoByte; }

// Bytes of the extension elements, before padding to a 32-bit boundary.
size_t ExtensionBody(const Header& h) {
  size_t n = 0;
  for (const auto& e : h.Extensions) {
    if (h.ExtensionProfile == kExtensionProfileOneByte) {
      n += 1 + e.payload.size();
    } else if (IsTwoByte(h.ExtensionProfile)) {
      n += 2 + e.payload.size();
    } else {
      n += e.payload.size();
    }
  }
  return n;
}

}  // namespace

base::Result<size_t> Header::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < kFixedHeader) return base::Fail(errHeaderSizeInsufficient);
  const uint8_t* p = buf.data();
  Version = p[0] >> 6;
  if (Version != 2) return base::Fail(errBadVersion);
  Padding = (p[0] >> 5) & 1;
  Extension = (p[0] >> 4) & 1;
  const size_t csrc_count = p[0] & 0x0F;
  Marker = p[1] >> 7;
  PayloadType = p[1] & 0x7F;
  SequenceNumber = Get16(p + 2);
  Timestamp = Get32(p + 4);
  SSRC = Get32(p + 8);
  PaddingSize = 0;
  size_t n = kFixedHeader;
  if (buf.size() < n + 4 * csrc_count) return base::Fail(errHeaderSizeInsufficient);
  CSRC.resize(csrc_count);
  for (size_t i = 0; i < csrc_count; ++i, n += 4) CSRC[i] = Get32(p + n);
  Extensions.clear();
  ExtensionProfile = 0;
  if (!Extension) return n;

  if (buf.size() < n + 4) return base::Fail(errHeaderSizeInsufficientForExtension);
  ExtensionProfile = Get16(p + n);
  const size_t ext_len = size_t(Get16(p + n + 2)) * 4;
  n += 4;
  if (buf.size() < n + ext_len) return base::Fail(errHeaderSizeInsufficientForExtension);
  const uint8_t* e = p + n;
  const size_t end = ext_len;
  if (ExtensionProfile == kExtensionProfileOneByte) {
    for (size_t i = 0; i < end;) {
      const uint8_t id = e[i] >> 4;
      const size_t len = size_t(e[i] & 0x0F) + 1;
      if (id == 0) {  // padding byte
        ++i;
        continue;
      }
      if (id == 15) break;  // reserved: the rest of the block is not to be read
      ++i;
      if (i + len > end) return base::Fail(errHeaderSizeInsufficientForExtension);
      Extensions.push_back({id, std::vector<uint8_t>(e + i, e + i + len)});
      i += len;
    }
  } else if (IsTwoByte(ExtensionProfile)) {
    for (size_t i = 0; i < end;) {
      const uint8_t id = e[i];
      if (id == 0) {
        ++i;
        continue;
      }
      if (i + 2 > end) return base::Fail(errHeaderSizeInsufficientForExtension);
      const size_t len = e[i + 1];
      i += 2;
      if (i + len > end) return base::Fail(errHeaderSizeInsufficientForExtension);
      Extensions.push_back({id, std::vector<uint8_t>(e + i, e + i + len)});
      i += len;
    }
  } else {
    Extensions.push_back({0, std::vector<uint8_t>(e, e + end)});
  }
  return n + ext_len;
}

size_t Header::MarshalSize() const {
  size_t n = kFixedHeader + 4 * std::min<size_t>(CSRC.size(), 15);
  if (Extension) n += 4 + (ExtensionBody(*this) + 3) / 4 * 4;
  return n;
}

base::Result<size_t> Header::MarshalTo(std::span<uint8_t> buf) const {
  const size_t size = MarshalSize();
  if (buf.size() < size) return base::Fail(errTooSmall);
  uint8_t* p = buf.data();
  const size_t csrc_count = std::min<size_t>(CSRC.size(), 15);
  p[0] = uint8_t(2 << 6 | (Padding ? 0x20 : 0) | (Extension ? 0x10 : 0) | csrc_count);
  p[1] = uint8_t((Marker ? 0x80 : 0) | (PayloadType & 0x7F));
  Put16(p + 2, SequenceNumber);
  Put32(p + 4, Timestamp);
  Put32(p + 8, SSRC);
  size_t n = kFixedHeader;
  for (size_t i = 0; i < csrc_count; ++i, n += 4) Put32(p + n, CSRC[i]);
  if (!Extension) return n;
  const size_t body = ExtensionBody(*this);
  const size_t padded = (body + 3) / 4 * 4;
  Put16(p + n, ExtensionProfile);
  Put16(p + n + 2, uint16_t(padded / 4));
  n += 4;
  const size_t start = n;
  for (const auto& e : Extensions) {
    if (ExtensionProfile == kExtensionProfileOneByte) {
      p[n++] = uint8_t(e.id << 4 | ((e.payload.size() - 1) & 0x0F));
    } else if (IsTwoByte(ExtensionProfile)) {
      p[n++] = e.id;
      p[n++] = uint8_t(e.payload.size());
    }
    std::copy(e.payload.begin(), e.payload.end(), p + n);
    n += e.payload.size();
  }
  std::fill(p + n, p + start + padded, 0);
  return start + padded;
}

std::vector<uint8_t> Header::Marshal() const {
  std::vector<uint8_t> out(MarshalSize());
  (void)MarshalTo(out);
  return out;
}

std::optional<std::span<const uint8_t>> Header::GetExtension(uint8_t id) const {
  if (!Extension) return std::nullopt;
  for (const auto& e : Extensions) {
    if (e.id == id) return std::span<const uint8_t>(e.payload);
  }
  return std::nullopt;
}

std::vector<uint8_t> Header::GetExtensionIDs() const {
  std::vector<uint8_t> ids;
  if (!Extension) return ids;
  for (const auto& e : Extensions) ids.push_back(e.id);
  return ids;
}

base::Error Header::SetExtension(uint8_t id, std::span<const uint8_t> payload) {
  if (Extension) {
    if (ExtensionProfile == kExtensionProfileOneByte) {
      if (id < 1 || id > 14) return errRFC8285OneByteHeaderIDRange;
      if (payload.empty() || payload.size() > 16) return errRFC8285OneByteHeaderSize;
    } else if (IsTwoByte(ExtensionProfile)) {
      if (id < 1) return errRFC8285TwoByteHeaderIDRange;
      if (payload.size() > 255) return errRFC8285TwoByteHeaderSize;
    } else if (id != 0) {
      return errRFC3550HeaderIDRange;
    }
    for (auto& e : Extensions) {
      if (e.id == id) {
        e.payload.assign(payload.begin(), payload.end());
        return {};
      }
    }
    Extensions.push_back({id, std::vector<uint8_t>(payload.begin(), payload.end())});
    return {};
  }
  // No block yet: the one-byte form when it can carry the element, else the two-byte form.
  if (id == 0) return errRFC8285TwoByteHeaderIDRange;
  if (payload.size() > 255) return errRFC8285TwoByteHeaderSize;
  Extension = true;
  ExtensionProfile = (id <= 14 && !payload.empty() && payload.size() <= 16)
                         ? kExtensionProfileOneByte
                         : kExtensionProfileTwoByte;
  Extensions.assign(1, {id, std::vector<uint8_t>(payload.begin(), payload.end())});
  return {};
}

base::Error Header::DelExtension(uint8_t id) {
  if (!Extension) return errHeaderExtensionsNotEnabled;
  auto it = std::find_if(Extensions.begin(), Extensions.end(),
                         [&](const rtp::Extension& e) { return e.id == id; });
  if (it == Extensions.end()) return base::NewError("extension not found");
  Extensions.erase(it);
  return {};
}

base::Error Packet::Unmarshal(std::span<const uint8_t> buf) {
  auto n = Header.Unmarshal(buf);
  if (!n) return n.error();
  size_t end = buf.size();
  PaddingSize = 0;
  if (Header.Padding) {
    if (end <= *n) return errBadPadding;
    PaddingSize = buf[end - 1];
    if (PaddingSize == 0 || end - *n < PaddingSize) return errBadPadding;
    end -= PaddingSize;
  }
  Payload.assign(buf.begin() + *n, buf.begin() + end);
  return {};
}

namespace {
uint8_t PaddingOf(const Header& h, uint8_t packet_padding) {
  if (!h.Padding) return 0;
  return h.PaddingSize ? h.PaddingSize : packet_padding;
}

base::Result<size_t> WritePacket(const Header& h, std::span<const uint8_t> payload, uint8_t padding,
                                 std::span<uint8_t> buf) {
  Header hh;
  const Header* hp = &h;
  if (h.Padding && padding == 0) {  // a padding bit with nothing to count would be malformed
    hh = h;
    hh.Padding = false;
    hp = &hh;
  }
  const size_t size = hp->MarshalSize() + payload.size() + padding;
  if (buf.size() < size) return base::Fail(errTooSmall);
  auto n = hp->MarshalTo(buf);
  if (!n) return n;
  std::copy(payload.begin(), payload.end(), buf.begin() + *n);
  if (padding) {
    std::fill(buf.begin() + *n + payload.size(), buf.begin() + size - 1, 0);
    buf[size - 1] = padding;
  }
  return size;
}
}  // namespace

size_t Packet::MarshalSize() const {
  const uint8_t pad = PaddingOf(Header, PaddingSize);
  return Header.MarshalSize() + Payload.size() + pad;
}

base::Result<size_t> Packet::MarshalTo(std::span<uint8_t> buf) const {
  return WritePacket(Header, Payload, PaddingOf(Header, PaddingSize), buf);
}

std::vector<uint8_t> Packet::Marshal() const {
  std::vector<uint8_t> out(MarshalSize());
  auto n = MarshalTo(out);
  out.resize(n ? *n : 0);
  return out;
}

void Packet::Reset() {
  Header = rtp::Header{};
  Payload.clear();
  PaddingSize = 0;
}

std::vector<uint8_t> MarshalPacket(const Header& h, std::span<const uint8_t> payload) {
  const uint8_t pad = PaddingOf(h, 0);
  std::vector<uint8_t> out(h.MarshalSize() + payload.size() + pad);
  auto n = WritePacket(h, payload, pad, out);
  out.resize(n ? *n : 0);
  return out;
}

}  // namespace vantrel::rtp
