// The TURN pieces of the wire format (RFC 8656, and RFC 6062 for CONNECTION-ID): attribute
// values as STUN setters and getters, the ChannelData message, and STUNConn, which cuts a byte
// stream to a TURN server into whole STUN or ChannelData messages.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/watch.h"
#include "base/time.h"
#include "rtc/stun/message.h"

namespace vantrel::proto {

using base::Error;
using stun::Message;

inline constexpr uint16_t kMinChannelNumber = 0x4000;
inline constexpr uint16_t kMaxChannelNumber = 0x7FFF;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kRequestedFamilyIPv4 = 1;
inline constexpr uint8_t kRequestedFamilyIPv6 = 2;
inline constexpr size_t kChannelDataPadding = 4;
inline constexpr size_t kChannelDataHeaderSize = 4;

VANTREL_SENTINEL(kErrInvalidChannelNumber, "channel number not in [0x4000, 0x7FFF]");
VANTREL_SENTINEL(kErrBadChannelDataLength, "channelData length != len(Data)");
VANTREL_SENTINEL(kErrIncompleteTURNFrame, "data contains incomplete STUN or TURN frame");
VANTREL_SENTINEL(kErrInvalidTURNFrame,
                 "data is not a valid TURN frame, no STUN or ChannelData found");

struct ChannelNumber {
  uint16_t value = 0;
  Error AddTo(Message& m) const;
  std::string String() const;
  bool Valid() const { return value >= kMinChannelNumber && value <= kMaxChannelNumber; }
};

struct Lifetime {
  base::Duration duration{};
  Error AddTo(Message& m) const;  // whole seconds, the fraction dropped
  Error GetFrom(const Message& m);
  std::string String() const;  // "10m0s"
};

struct PeerAddress {
  base::net::AddrPort addr;
  Error AddTo(Message& m) const;
  Error GetFrom(const Message& m);
  std::string String() const { return addr.String(); }
};

struct RelayedAddress {
  base::net::AddrPort addr;
  Error GetFrom(const Message& m);
  std::string String() const { return addr.String(); }
};

struct Data {
  std::span<const uint8_t> bytes;
  Error AddTo(Message& m) const;
};

struct RequestedAddressFamily {
  uint8_t value = 0;
  Error AddTo(Message& m) const;
  std::string String() const;  // "IPv4", "IPv6", "unknown"
};

struct EvenPort {
  bool reserve_port = false;
  Error AddTo(Message& m) const;
  std::string String() const;  // "reserve: true"
};

// "TCP" for 6, "UDP" for 17, else the number.
std::string ProtocolString(uint8_t protocol);

struct RequestedTransport {
  uint8_t protocol = kProtoUDP;
  Error AddTo(Message& m) const;
  std::string String() const;  // "protocol: UDP"
};

struct ReservationToken {
  std::vector<uint8_t> token;  // exactly 8 bytes
  Error AddTo(Message& m) const;
  Error GetFrom(const Message& m);
};

struct ConnectionID {
  uint32_t value = 0;
  Error AddTo(Message& m) const;
  Error GetFrom(const Message& m);
};

// A ChannelData message: channel number, payload length, payload, zero padding to 4 bytes.
struct ChannelData {
  std::span<const uint8_t> data;  // after Decode: a view into raw
  int length = 0;
  ChannelNumber number;
  std::vector<uint8_t> raw;

  // Rebuilds raw from number and data. data must not point into raw.
  void Encode();
  // Parses raw; data then views the payload within raw.
  Error Decode();
};

// True when the bytes start with a channel number (0x4000-0x7FFF) and a full header.
bool IsChannelData(std::span<const uint8_t> b);

// The size of the first whole STUN or ChannelData frame in b, or kErrIncompleteTURNFrame /
// kErrInvalidTURNFrame.
base::Result<size_t> NextFrameSize(std::span<const uint8_t> b);

// A stream connection (TCP or TLS to a TURN server) as a packet connection: each ReadFrom gives
// one whole STUN or ChannelData frame and the stream's remote address. A frame longer than the
// caller's buffer is cut to it, and dropped from the stream whole. Reads come from one task;
// writes go straight to the stream. Its readiness (a whole frame buffered, or the stream's bytes
// through the connection watcher) lets a ParkingReader hold no thread while the server is quiet.
class STUNConn final : public base::net::PacketConn, public base::net::ReadinessSource {
 public:
  explicit STUNConn(std::shared_ptr<base::net::Conn> next) : next_(std::move(next)) {}

  base::Result<Packet> ReadFrom(std::span<uint8_t> p) override;
  Error WriteTo(std::span<const uint8_t> p, const base::net::AddrPort& to) override;
  Error Close() override { return next_->Close(); }
  Error SetDeadline(base::Time t) override { return next_->SetDeadline(t); }
  Error SetReadDeadline(base::Time t) override { return next_->SetReadDeadline(t); }
  Error SetWriteDeadline(base::Time t) override { return next_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return next_->LocalAddr(); }
  base::net::Addr RemoteAddr() const { return next_->RemoteAddr(); }

  // From the reading task: waits for the stream's next bytes (buffered for ReadFrom) at most d;
  // a failure of the stream is kept for the next ReadFrom.
  bool WaitReadable(base::Duration d) override;
  std::shared_ptr<base::net::ConnWatcher::Watch> OnReadable(std::function<void()> fn) override;

 private:
  // Reads the stream's next bytes into buff_.
  Error fill(std::span<uint8_t> into);

  std::shared_ptr<base::net::Conn> next_;
  std::vector<uint8_t> buff_;
  std::vector<uint8_t> scratch_;
  Error pending_;  // the stream's failure, met by WaitReadable
};

}  // namespace vantrel::proto
