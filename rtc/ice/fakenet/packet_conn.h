// A connected stream presented as a packet connection: every read reports the stream's remote
// address, and writes ignore the address they name. Gathering uses it for a TURN server reached
// over DTLS, whose connection the TURN client then reads as packets.
#pragma once

#include <memory>

#include "base/net/conn.h"

namespace vantrel::fakenet {

class PacketConn final : public base::net::PacketConn {
 public:
  explicit PacketConn(std::shared_ptr<base::net::Conn> c) : conn_(std::move(c)) {}

  base::Result<Packet> ReadFrom(std::span<uint8_t> p) override {
    auto n = conn_->Read(p);
    if (!n) return base::Fail(n.error());
    Packet pk;
    pk.n = *n;
    if (auto ap = conn_->RemoteAddr().IPPort()) pk.from = *ap;
    return pk;
  }
  base::Error WriteTo(std::span<const uint8_t> p, const base::net::AddrPort&) override {
    return conn_->Write(p);
  }
  base::Error Close() override { return conn_->Close(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }

 private:
  std::shared_ptr<base::net::Conn> conn_;
};

}  // namespace vantrel::fakenet
