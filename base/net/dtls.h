// DTLS 1.2 client connections over a UDP socket: the server's certificate chain is verified
// against the system's trust store (or a CA file given for tests) and must name the server's host
// name or IP address, as for TLS. Each Write goes out as one record in one datagram, and each
// Read gives the payload of one record, so the connection keeps datagram boundaries.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/tls.h"

struct ssl_st;
struct bio_st;

namespace vantrel::base::net {

struct DTLSConfig {
  // The host name sent as SNI and checked against the certificate's names, or an IP address
  // checked against its IP entries.
  std::string server_name;
  // A PEM file of trusted roots in place of the system store (tests, private deployments).
  std::string ca_file;
};

class DTLSConn final : public Conn {
 public:
  ~DTLSConn() override;

  // Runs the handshake with `peer` over `socket` and checks the server's certificate. The socket
  // is owned from then on and carries this connection only: datagrams from any other sender are
  // dropped. On failure, and when ctx ends during the handshake (which then fails with ctx's
  // error), the socket is closed.
  static Result<std::shared_ptr<DTLSConn>> Client(const Context& ctx,
                                                  std::shared_ptr<PacketConn> socket,
                                                  const AddrPort& peer, const DTLSConfig& config);

  // Sends close_notify and closes the socket.
  Error Close() override;
  // Sends close_notify; reading goes on. Later writes fail.
  Error CloseWrite() override;
  Error SetDeadline(Time t) override { return socket_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return socket_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return socket_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return socket_->LocalAddr(); }
  Addr RemoteAddr() const override { return Addr{"udp", peer_.String()}; }

 protected:
  // One record's payload; one longer than p is dropped and fails with kErrTruncated.
  Result<size_t> DoRead(std::span<uint8_t> p) override;
  // One record in one datagram.
  Error DoWrite(std::span<const uint8_t> p) override;

 private:
  DTLSConn(std::shared_ptr<PacketConn> socket, const AddrPort& peer, std::string server_name);
  Error Handshake(const Context& ctx);
  // Sends the datagrams OpenSSL queued. Caller holds write_mu_, not mu_.
  Error FlushLocked();
  // Waits for the next datagram from the peer and queues it for OpenSSL.
  Error ReceiveOne();
  Error SendCloseNotify();

  friend struct DatagramBIO;

  const std::shared_ptr<PacketConn> socket_;
  const AddrPort peer_;
  const std::string server_name_;

  // Lock order: read_mu_, then write_mu_, then mu_. mu_ is held only around OpenSSL calls and
  // the datagram queues, never while the socket blocks.
  std::mutex read_mu_;     // one reader; guards read_buf_ and record_buf_
  std::mutex write_mu_;    // one sender of datagrams; guards close_notify_sent_
  mutable std::mutex mu_;  // guards ssl_, in_ and out_
  ssl_st* ssl_ = nullptr;
  std::deque<std::vector<uint8_t>> in_;   // datagrams from the peer, for OpenSSL to read
  std::deque<std::vector<uint8_t>> out_;  // datagrams OpenSSL wrote, to send
  std::vector<uint8_t> read_buf_;    // one datagram from the socket
  std::vector<uint8_t> record_buf_;  // one record's plaintext
  bool close_notify_sent_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel::base::net
