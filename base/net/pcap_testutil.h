// Test support: a capture file of UDP datagrams, for tshark to dissect what we build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::base::net::testutil {

// A pcap capture of raw IPv4 packets (link type 101), each one datagram from 192.0.2.1:50000 to
// 192.0.2.2:dst_port.
inline std::string UDPCapture(const std::vector<std::vector<uint8_t>>& payloads,
                              uint16_t dst_port) {
  auto put16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
  };
  auto put_le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  };
  std::string f;
  put_le32(f, 0xa1b2c3d4);
  f += std::string("\x02\x00\x04\x00", 4);
  put_le32(f, 0);
  put_le32(f, 0);
  put_le32(f, 65535);
  put_le32(f, 101);
  uint32_t t = 1;
  for (const auto& p : payloads) {
    std::string pkt;
    pkt += "\x45";
    pkt += '\0';
    put16(pkt, static_cast<uint16_t>(20 + 8 + p.size()));
    put16(pkt, 0);
    put16(pkt, 0x4000);
    pkt += '\x40';
    pkt += '\x11';
    put16(pkt, 0);
    pkt += std::string("\xc0\x00\x02\x01\xc0\x00\x02\x02", 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) {
      sum += static_cast<uint8_t>(pkt[i]) << 8 | static_cast<uint8_t>(pkt[i + 1]);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    pkt[10] = static_cast<char>(~sum >> 8);
    pkt[11] = static_cast<char>(~sum);
    put16(pkt, 50000);
    put16(pkt, dst_port);
    put16(pkt, static_cast<uint16_t>(8 + p.size()));
    put16(pkt, 0);
    pkt.append(p.begin(), p.end());
    put_le32(f, t++);
    put_le32(f, 0);
    put_le32(f, static_cast<uint32_t>(pkt.size()));
    put_le32(f, static_cast<uint32_t>(pkt.size()));
    f += pkt;
  }
  return f;
}

}  // namespace vantrel::base::net::testutil
