// stunping: asks STUN servers, one after another from one UDP socket, which address they see it
// come from (a binding request, the XOR-MAPPED-ADDRESS of the answer). The network lab uses it to
// see what a NAT makes of a host's packets.
//
//   stunping [--bind ADDR:PORT] [--timeout DURATION] SERVER:PORT...
//
// Prints "SERVER MAPPED" for each server that answered, in order, and exits 1 when any did not.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/packet.h"
#include "base/clock.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/random.h"
#include "base/time.h"

namespace {

using vantrel::base::Duration;
using vantrel::base::RealClock;
using vantrel::base::Time;
namespace net = vantrel::base::net;

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr size_t kHeaderSize = 20;
// The first answer usually comes at once; a lost request or answer is sent again this often.
constexpr auto kResendEvery = std::chrono::milliseconds(250);

using TransactionID = std::array<uint8_t, 12>;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::array<uint8_t, kHeaderSize> BindingRequest(const TransactionID& id) {
  std::array<uint8_t, kHeaderSize> m{};
  m[0] = kBindingRequest >> 8;
  m[1] = kBindingRequest & 0xff;
  // Length 0: no attributes.
  m[4] = kMagicCookie >> 24;
  m[5] = (kMagicCookie >> 16) & 0xff;
  m[6] = (kMagicCookie >> 8) & 0xff;
  m[7] = kMagicCookie & 0xff;
  std::memcpy(m.data() + 8, id.data(), id.size());
  return m;
}

// An address attribute's value: reserved byte, family (1 IPv4, 2 IPv6), port, address; with
// `xored` the port and address are masked by the cookie and the transaction id.
std::optional<net::AddrPort> ParseAddress(std::span<const uint8_t> v, bool xored,
                                          const TransactionID& id) {
  if (v.size() < 4) return std::nullopt;
  uint8_t family = v[1];
  uint16_t port = Get16(v.data() + 2);
  std::array<uint8_t, 16> mask{};
  mask[0] = kMagicCookie >> 24;
  mask[1] = (kMagicCookie >> 16) & 0xff;
  mask[2] = (kMagicCookie >> 8) & 0xff;
  mask[3] = kMagicCookie & 0xff;
  std::memcpy(mask.data() + 4, id.data(), id.size());
  if (xored) port ^= kMagicCookie >> 16;
  if (family == 1 && v.size() >= 8) {
    std::array<uint8_t, 4> a;
    for (size_t i = 0; i < 4; ++i) a[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    return net::AddrPort(net::IP::V4(a), port);
  }
  if (family == 2 && v.size() >= 20) {
    std::array<uint8_t, 16> a;
    for (size_t i = 0; i < 16; ++i) a[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    return net::AddrPort(net::IP::V6(a), port);
  }
  return std::nullopt;
}

// The mapped address of a binding success answering `id`; nullopt for anything else.
std::optional<net::AddrPort> ParseBindingSuccess(std::span<const uint8_t> m,
                                                 const TransactionID& id) {
  if (m.size() < kHeaderSize || Get16(m.data()) != kBindingSuccess ||
      Get32(m.data() + 4) != kMagicCookie || std::memcmp(m.data() + 8, id.data(), id.size()) != 0) {
    return std::nullopt;
  }
  size_t length = Get16(m.data() + 2);
  if (length % 4 != 0 || kHeaderSize + length > m.size()) return std::nullopt;
  std::optional<net::AddrPort> plain;
  size_t at = kHeaderSize;
  size_t end = kHeaderSize + length;
  while (at + 4 <= end) {
    uint16_t type = Get16(m.data() + at);
    size_t size = Get16(m.data() + at + 2);
    if (at + 4 + size > end) return std::nullopt;
    auto value = m.subspan(at + 4, size);
    if (type == kAttrXorMappedAddress) return ParseAddress(value, true, id);
    if (type == kAttrMappedAddress && !plain) plain = ParseAddress(value, false, id);
    at += 4 + ((size + 3) & ~size_t{3});
  }
  return plain;
}

std::optional<net::AddrPort> Ask(net::PacketConn& conn, const net::AddrPort& server,
                                 Duration timeout) {
  TransactionID id;
  auto random = vantrel::base::CryptoRandomBytes(id.size());
  std::memcpy(id.data(), random.data(), id.size());
  auto request = BindingRequest(id);
  const Time give_up = RealClock().Now() + timeout;
  std::array<uint8_t, 1500> buf;
  while (RealClock().Now() < give_up) {
    if (auto err = conn.WriteTo(request, server); err) {
      std::fprintf(stderr, "stunping: %s: %s\n", server.String().c_str(), err.Message().c_str());
      return std::nullopt;
    }
    (void)conn.SetReadDeadline(std::min(give_up, RealClock().Now() + kResendEvery));
    for (;;) {
      auto packet = conn.ReadFrom(buf);
      if (!packet) break;  // deadline: send again
      // Answers from elsewhere, or to an earlier request, are not this server's answer.
      if (packet->from.Addr().Unmap() != server.Addr() || packet->from.Port() != server.Port()) {
        continue;
      }
      if (auto mapped = ParseBindingSuccess(std::span(buf.data(), packet->n), id)) return mapped;
    }
  }
  return std::nullopt;
}

int Usage() {
  std::fprintf(stderr, "usage: stunping [--bind ADDR:PORT] [--timeout DURATION] SERVER:PORT...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::TuneAllocator();
  std::string bind = "0.0.0.0:0";
  Duration timeout = std::chrono::seconds(2);
  std::vector<net::AddrPort> servers;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--bind" || arg == "--timeout") && i + 1 < argc) {
      std::string_view value = argv[++i];
      if (arg == "--bind") {
        bind = value;
      } else {
        auto d = vantrel::base::ParseDuration(value);
        if (!d || *d <= Duration::zero()) return Usage();
        timeout = *d;
      }
      continue;
    }
    auto server = net::AddrPort::Parse(arg);
    if (!server) {
      std::fprintf(stderr, "stunping: %s\n", server.error().Message().c_str());
      return Usage();
    }
    servers.push_back(*server);
  }
  if (servers.empty()) return Usage();

  auto conn = net::ListenPacket("udp4", bind);
  if (!conn) {
    std::fprintf(stderr, "stunping: %s\n", conn.error().Message().c_str());
    return 1;
  }
  int status = 0;
  for (const auto& server : servers) {
    auto mapped = Ask(**conn, server, timeout);
    if (mapped) {
      std::printf("%s %s\n", server.String().c_str(),
                  net::AddrPort(mapped->Addr().Unmap(), mapped->Port()).String().c_str());
    } else {
      std::fprintf(stderr, "stunping: %s: no answer\n", server.String().c_str());
      status = 1;
    }
    std::fflush(stdout);
  }
  (void)(*conn)->Close();
  return status;
}
