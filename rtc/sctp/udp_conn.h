// A datagram connection over a UDP socket to one peer: what an association runs over in tests,
// tools and benchmarks where no DTLS sits between. Datagrams from any other address are dropped.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/net/addr.h"
#include "base/net/conn.h"

namespace vantrel::sctp {

// A datagram connection that moves several datagrams per call; the association's loops use it
// when their connection offers it.
class BatchConn {
 public:
  virtual ~BatchConn() = default;
  // Waits for a datagram, then fills as many of bufs as datagrams are waiting (at least one);
  // sizes[i] is the length read into bufs[i]. Returns how many were filled.
  virtual base::Result<size_t> ReadPackets(std::span<const std::span<uint8_t>> bufs,
                                           std::span<size_t> sizes) = 0;
  // Writes every packet in order, each as one datagram.
  virtual base::Error WritePackets(std::span<const std::vector<uint8_t>> pkts) = 0;

  // Returns an error to stop the serving, which then ends with it.
  using PacketHandler = std::function<base::Error(std::span<const std::span<const uint8_t>>)>;
  // Whether ServePackets can run on this connection.
  virtual bool CanServePackets() const { return false; }
  // Called after the last batch of each hand-over that reached the handler (the packets one
  // receive brought), on the same task; until then the handler may hold back what can wait for
  // the rest of the hand-over. A connection that serves calls it whenever one is given.
  using HandOverEnd = std::function<void()>;
  // In place of reading: hands each batch of packets, in order and one batch at a time, to
  // handle on the task that receives them, until the connection ends or handle fails, and
  // returns why, as a failed read would.
  virtual base::Error ServePackets(PacketHandler handle, HandOverEnd handed_over);
  // ServePackets in two steps: packets go to handle from BeginServePackets on (it returns at
  // once), and FinishServePackets waits for the end and returns why. After a failed begin there
  // is nothing to finish.
  virtual base::Error BeginServePackets(PacketHandler handle, HandOverEnd handed_over);
  virtual base::Error FinishServePackets();
};

class UdpConn final : public base::net::Conn, public BatchConn {
 public:
  // `first`, when given, is a datagram already read from the peer (one that told who the peer
  // is); the first Read returns it.
  UdpConn(std::shared_ptr<base::net::PacketConn> pc, base::net::AddrPort peer,
          std::vector<uint8_t> first = {})
      : pc_(std::move(pc)), peer_(std::move(peer)), first_(std::move(first)) {}

  base::Error Close() override { return pc_->Close(); }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time t) override { return pc_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return pc_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return pc_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return {"udp", peer_.String()}; }

 base::Result<size_t> ReadPackets(std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes) override;
  base::Error WritePackets(std::span<const std::vector<uint8_t>> pkts) override;

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;
  base::Error DoWrite(std::span<const uint8_t> p) override { return pc_->WriteTo(p, peer_); }

 private:
  std::shared_ptr<base::net::PacketConn> pc_;
  base::net::AddrPort peer_;
  std::vector<uint8_t> first_;  // read only by the one reading thread
  std::vector<base::net::PacketConn::Message> rmsgs_;  // the reading thread's
  std::vector<base::net::PacketConn::Message> wmsgs_;  // the writing thread's
  std::vector<uint8_t> wbuf_;                          // a pass's packets, back to back
};

}  // namespace vantrel::sctp
