#include "internal/daemon/proxy/udpframe.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/format.h"
#include "base/net/addr.h"

namespace vantrel::proxy {

namespace {

// Whether the text can be an IP literal at all: IPv4 is digits and dots; IPv6 holds a ':' and,
// before any zone, only hex digits, ':' and '.'. Most hosts of a frame are names, and this keeps
// them from paying for a failed parse.
bool MaybeIPLiteral(std::string_view host) {
  bool colon = false;
  bool hex_letter = false;
  for (char c : host) {
    if (c == '%') break;
    if (c == ':') {
      colon = true;
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      hex_letter = true;
    } else if (!((c >= '0' && c <= '9') || c == '.')) {
      return false;
    }
  }
  return colon || !hex_letter;
}

void PutU16(std::vector<uint8_t>& dst, uint16_t v) {
  dst.push_back(static_cast<uint8_t>(v >> 8));
  dst.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& dst, uint32_t v) {
  dst.push_back(static_cast<uint8_t>(v >> 24));
  dst.push_back(static_cast<uint8_t>(v >> 16));
  dst.push_back(static_cast<uint8_t>(v >> 8));
  dst.push_back(static_cast<uint8_t>(v));
}

void Dotted(const uint8_t* b, std::string& out) {
  char text[16];
  char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, text + sizeof text, b[i]).ptr;
  }
  out.assign(text, p);
}

}  // namespace

base::Error AppendUDPDatagram(std::vector<uint8_t>& dst, uint32_t flow, const Target& target,
                              std::span<const uint8_t> data) {
  if (data.size() > MaxDatagram) {
    return base::Errorf("datagram is %d bytes; the most that can exist is %d", data.size(),
                        MaxDatagram);
  }
  if (target.port < 1 || target.port > 65535) {
    return base::Errorf("port %d is outside 1-65535", target.port);
  }
  const std::string& host = target.host;
  base::net::IP ip;
  if (MaybeIPLiteral(host)) {
    if (auto parsed = base::net::IP::Parse(host)) ip = *parsed;
  }
  if (!ip.IsValid()) {
    if (host.empty()) return base::Errorf("target has no host");
    if (host.size() > kMaxHostLen) {
      return base::Errorf("host is %d bytes; DOMAINNAME holds at most %d", host.size(),
                          kMaxHostLen);
    }
  }
  dst.reserve(dst.size() + kUDPEnvelope + kSocks5Fixed + 1 + host.size() + 16 + 2 + data.size());
  dst.push_back(UDPKindDatagram);
  PutU32(dst, flow);
  dst.insert(dst.end(), {0, 0, 0});  // RSV and FRAG
  if (ip.Is4()) {
    dst.push_back(kAtypIPv4);
    const std::array<uint8_t, 4> b = ip.As4();
    dst.insert(dst.end(), b.begin(), b.end());
  } else if (ip.Is6()) {
    // A mapped IPv4 literal stays IPv6 and a zone is dropped: the far side has no use for it.
    dst.push_back(kAtypIPv6);
    dst.insert(dst.end(), ip.Bytes16().begin(), ip.Bytes16().end());
  } else {
    dst.push_back(kAtypDomain);
    dst.push_back(static_cast<uint8_t>(host.size()));
    dst.insert(dst.end(), host.begin(), host.end());
  }
  PutU16(dst, static_cast<uint16_t>(target.port));
  dst.insert(dst.end(), data.begin(), data.end());
  return {};
}

void AppendUDPClose(std::vector<uint8_t>& dst, uint32_t flow) {
  dst.push_back(UDPKindClose);
  PutU32(dst, flow);
}

base::Error ParseUDPFrameInto(std::span<const uint8_t> m, UDPFrame& out) {
  const size_t len = m.size();
  if (len < kUDPEnvelope) {
    return base::Errorf("frame is %d bytes; the envelope alone is %d", len, kUDPEnvelope);
  }
  out.kind = m[0];
  out.flow = static_cast<uint32_t>(m[1]) << 24 | static_cast<uint32_t>(m[2]) << 16 |
             static_cast<uint32_t>(m[3]) << 8 | m[4];
  out.target.host.clear();
  out.target.port = 0;
  out.data = {};
  if (out.kind == UDPKindClose) {
    if (len > kUDPEnvelope) return base::Errorf("close frame has %d trailing bytes", len - 5);
    return {};
  }
  if (out.kind != UDPKindDatagram) return base::Errorf("unknown frame kind 0x%02x", out.kind);

  if (len - kUDPEnvelope < kSocks5Fixed) {
    return base::Errorf("datagram frame has %d bytes after the envelope; the header needs %d",
                        len - kUDPEnvelope, kSocks5Fixed);
  }
  // RSV (bytes 5 and 6) is not looked at.
  if (m[7] != 0) return base::Errorf("FRAG is 0x%02x; this framing does not fragment", m[7]);
  const uint8_t atyp = m[8];
  const size_t after_atyp = len - 9;
  size_t pos = 9;
  switch (atyp) {
    case kAtypIPv4:
      if (after_atyp < 4)
        return base::Errorf("ATYP says IPv4 but only %d bytes follow", after_atyp);
      Dotted(m.data() + pos, out.target.host);
      pos += 4;
      break;
    case kAtypDomain: {
      if (after_atyp < 1)
        return base::Errorf("ATYP says DOMAINNAME but the length byte is missing");
      const size_t n = m[pos];
      if (n == 0) return base::Errorf("DOMAINNAME is empty");
      if (after_atyp < n + 1) {
        return base::Errorf("DOMAINNAME says %d bytes but only %d follow", n, len - 10);
      }
      out.target.host.assign(reinterpret_cast<const char*>(m.data() + pos + 1), n);
      pos += 1 + n;
      break;
    }
    case kAtypIPv6: {
      if (after_atyp < 16)
        return base::Errorf("ATYP says IPv6 but only %d bytes follow", after_atyp);
      std::array<uint8_t, 16> b;
      std::copy_n(m.data() + pos, 16, b.begin());
      out.target.host = base::net::IP::V6(b).String();
      pos += 16;
      break;
    }
    default:
      return base::Errorf("unknown ATYP 0x%02x", atyp);
  }
  if (len - pos < 2) return base::Errorf("the port is truncated");
  out.target.port = m[pos] << 8 | m[pos + 1];
  pos += 2;
  if (out.target.port == 0) return base::Errorf("port 0 is not a destination");
  if (len - pos > MaxDatagram) {
    return base::Errorf("datagram is %d bytes; the most that can exist is %d", len - pos,
                        MaxDatagram);
  }
  out.data = m.subspan(pos);
  return {};
}

base::Result<UDPFrame> ParseUDPFrame(std::span<const uint8_t> message) {
  UDPFrame f;
  if (base::Error err = ParseUDPFrameInto(message, f)) return base::Fail(err);
  return f;
}

}  // namespace vantrel::proxy
