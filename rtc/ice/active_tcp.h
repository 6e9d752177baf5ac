// ICE over TCP (RFC 6544) for active candidates: a connection dialled to a passive candidate
// that carries ICE packets with the RFC 4571 framing (a 2-byte length before each packet),
// presented as a packet connection.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "rtc/ice/packet_buffer.h"
#include "rtc/stdnet/net.h"

namespace vantrel::ice {

VANTREL_SENTINEL(errInvalidAddress, "invalid address");

inline constexpr size_t streamingPacketHeaderLen = 2;
// The largest packet a frame can carry; the reader and writer buffers hold one whole.
inline constexpr size_t kMaxStreamingPacket = 65535;

// Reads one frame into p: its length N, or kErrShortBuffer with N when p cannot hold it (the
// payload stays unread).
base::Result<size_t> readStreamingPacket(base::net::Conn& c, std::span<uint8_t> p);
// Writes one frame in a single write; the count of payload bytes written.
base::Result<size_t> writeStreamingPacket(base::net::Conn& c, std::span<const uint8_t> p);

// A free TCP address on the interface of `address` (an IP with port 0): listen there, take the
// port the system chose, stop listening.
base::Result<base::net::AddrPort> getTCPAddrOnInterface(const stdnet::Net& n,
                                                        std::string_view address);

class activeTCPConn final : public base::net::PacketConn,
                            public std::enable_shared_from_this<activeTCPConn> {
 public:
  // Always gives a connection; failures are logged and leave it closed. The dial runs in the
  // background until it succeeds, fails, or ctx ends.
  static std::shared_ptr<activeTCPConn> New(const base::Context& ctx,
                                            std::shared_ptr<stdnet::Net> n,
                                            std::string_view local_address,
                                            const base::net::AddrPort& remote,
                                            const base::Logger& log);

  base::Result<Packet> ReadFrom(std::span<uint8_t> p) override;
  // Queues the packet for the writer; the address is ignored.
  base::Error WriteTo(std::span<const uint8_t> p, const base::net::AddrPort& to) override;
  base::Error Close() override;
  base::Error SetDeadline(base::Time t) override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;
  base::net::Addr LocalAddr() const override;
  base::net::Addr RemoteAddr() const;
  bool Closed() const { return closed_.load(); }

 private:
  activeTCPConn() = default;
  void DialAndWrite(base::Context ctx, std::shared_ptr<stdnet::Net> n,
                    base::net::AddrPort remote);
  void ReadStream(std::shared_ptr<base::net::Conn> conn);
  std::shared_ptr<base::net::Conn> Conn() const;

  PacketBuffer read_buffer_;
  PacketBuffer write_buffer_;
  base::Logger log_;
  mutable std::mutex mu_;
  base::net::AddrPort local_;   // guarded by mu_
  base::net::AddrPort remote_;  // guarded by mu_, set once dialled
  std::shared_ptr<base::net::Conn> conn_;  // guarded by mu_
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel::ice
