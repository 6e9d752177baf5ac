// The ICE agent's connection over the selected pair as a connection of the kit, for the transport
// multiplexer: reads and writes pass straight through, in batches where they come in batches,
// with the agent's own errors. The multiplexer takes its packets as they arrive, on the
// candidate's receiving task, rather than reading them.
#pragma once

#include <memory>

#include "base/net/conn.h"
#include "rtc/ice/agent.h"
#include "rtc/webrtc/mux/mux.h"

namespace vantrel::webrtc {

class iceConn final : public base::net::Conn,
                      public mux::BatchWriter,
                      public mux::BatchReader,
                      public mux::PacketSource {
 public:
  explicit iceConn(std::shared_ptr<ice::Conn> c) : c_(std::move(c)) {}

  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time t) override { return c_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return Text(c_->LocalAddr()); }
  base::net::Addr RemoteAddr() const override { return Text(c_->RemoteAddr()); }

  base::Result<size_t> ReadPackets(std::span<base::net::PacketConn::Message> msgs) override {
    return c_->ReadBatch(msgs);
  }
  void SetPacketHandler(Handler h) override { c_->SetPacketHandler(std::move(h)); }
  base::Error WritePackets(std::span<const std::span<const uint8_t>> pkts) override {
    auto n = c_->WriteBatch(pkts);
    return n ? base::Error() : n.error();
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return c_->Read(p); }
  base::Error DoWrite(std::span<const uint8_t> p) override {
    auto n = c_->Write(p);
    return n ? base::Error() : n.error();
  }

 private:
  static base::net::Addr Text(const std::optional<ice::NetAddr>& a) {
    if (!a) return {};
    return {a->kind == ice::AddrKind::kTCP ? "tcp" : "udp", a->String()};
  }

  const std::shared_ptr<ice::Conn> c_;
};

}  // namespace vantrel::webrtc
