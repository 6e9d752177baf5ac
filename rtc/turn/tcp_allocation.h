// TURN allocations whose relayed transport is TCP (RFC 6062). The allocation opens TCP
// connections to peers through the server (Connect, then ConnectionBind on a new connection to
// the server) and accepts the connections that peers open to the relayed address (a
// Connection-Attempt indication on the control connection, then ConnectionBind). Each peer
// connection is a TCPConn: its own TCP connection to the server which, once bound, carries the
// peer's bytes as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "rtc/stdnet/net.h"
#include "rtc/turn/client.h"
#include "rtc/turn/proto/proto.h"

namespace vantrel::turn {

VANTREL_SENTINEL(errInvalidTURNAddress, "invalid TURN server address");
VANTREL_SENTINEL(errTCPAddrCast, "addr is not a TCP address");

// Connection attempts that wait for an Accept. The read loop never waits for an acceptor (it
// also carries every transaction's answer): an attempt that finds the queue full is dropped
// with a warning, and the server closes the peer's connection when no bind follows.
inline constexpr size_t connAttemptQueueSize = 16;

struct connectionAttempt {
  base::net::AddrPort from;
  proto::ConnectionID cid;
};

// A failed network operation: "accept tcp 203.0.113.10:50000: i/o timeout".
class OpError final : public base::ErrorNode {
 public:
  OpError(std::string op, std::string net, std::string addr, Error err)
      : Op(std::move(op)), Net(std::move(net)), Addr(std::move(addr)), Err(std::move(err)) {}
  std::string Text() const override;
  std::vector<Error> Unwrap() const override { return {Err}; }
  std::string TypeName() const override { return "*net.OpError"; }
  bool Timeout() const { return base::Is(Err, base::net::kErrDeadlineExceeded); }

  const std::string Op;
  const std::string Net;
  const std::string Addr;
  const Error Err;
};

class TCPAllocation;

// One peer connection of a TCP allocation: a stream to the TURN server that carries the peer's
// bytes once bound. LocalAddr is the relayed address, RemoteAddr the peer's.
class TCPConn final : public base::net::Conn {
 public:
  TCPConn(std::shared_ptr<base::net::Conn> conn, base::net::AddrPort remote,
          std::shared_ptr<TCPAllocation> allocation, proto::ConnectionID cid);

  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override;
  base::net::Addr RemoteAddr() const override { return {"tcp", remote_.String()}; }

  const proto::ConnectionID ConnectionID;

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return conn_->Read(p); }
  Error DoWrite(std::span<const uint8_t> p) override { return conn_->Write(p); }

 private:
  friend class TCPAllocation;
  std::shared_ptr<base::net::Conn> conn_;
  base::net::AddrPort remote_;
  std::shared_ptr<TCPAllocation> allocation_;
};

// A TCP relay on the TURN server, kept alive by the refreshes of its allocation record.
// Accepting is a listener's: Accept waits for a peer that connected to the relayed address.
class TCPAllocation final : public base::net::Listener,
                            public std::enable_shared_from_this<TCPAllocation> {
 public:
  ~TCPAllocation() override;

  // Asks the server to open a TCP connection to the peer; the identifier names it for the bind.
  Result<proto::ConnectionID> Connect(const base::net::AddrPort& peer);
  // Resolves the address as a TCP address of the network and dials it through the relay.
  Result<std::shared_ptr<TCPConn>> Dial(std::string_view network, std::string_view address);
  // A new connection to the server (from `local` unless it is invalid), permission for the
  // peer's IP, Connect and ConnectionBind; the new connection is closed on any failure.
  Result<std::shared_ptr<TCPConn>> DialTCP(std::string_view network,
                                           const base::net::AddrPort& local,
                                           const base::net::AddrPort& peer);
  // As DialTCP on a connection to the server that the caller made (and closes on failure).
  Result<std::shared_ptr<TCPConn>> DialTCPWithConn(std::shared_ptr<base::net::Conn> conn,
                                                   std::string_view network,
                                                   const base::net::AddrPort& peer);
  // Sends ConnectionBind on the peer connection itself, once, and reads its answer; the bytes
  // that follow the answer are the peer's.
  Error BindConnection(TCPConn& conn, proto::ConnectionID cid);

  // One CreatePermission request for all the peers' IPs (a peer must be permitted before it
  // can connect to the relayed address); a stale nonce gives errTryAgain with the new nonce kept.
  Error CreatePermissions(std::span<const base::net::AddrPort> peers);

  // The next peer connection (a TCPConn).
  Result<std::shared_ptr<base::net::Conn>> Accept() override;
  Result<std::shared_ptr<TCPConn>> AcceptTCP();
  // As AcceptTCP on a connection to the server that the caller made (and closes on failure).
  Result<std::shared_ptr<TCPConn>> AcceptTCPWithConn(std::shared_ptr<base::net::Conn> conn);
  // The accept deadline: the zero time means none, a time already past fails waiting and later
  // accepts at once ("accept" operation error, "i/o timeout") until it is moved.
  void SetDeadline(base::Time t);

  // Stops refreshing, forgets the allocation on the client and releases it on the server (a
  // refresh with lifetime 0, not waited for). Peer connections stay open.
  Error Close() override;
  base::net::Addr Addr() const { return {"tcp", relayed_.String()}; }
  base::net::Addr LocalAddr() const override { return Addr(); }
  // The record with the relayed address, credentials, nonce and refresh timers.
  const std::shared_ptr<Allocation>& allocation() const { return allocation_; }

 private:
  friend class Client;
  // One accept deadline: `expired` fires at the deadline, `replaced` when SetDeadline moves it,
  // so that a waiting Accept looks again.
  struct Deadline {
    base::Signal expired;
    base::Signal replaced;
    std::shared_ptr<base::Timer> timer;
  };

  TCPAllocation(std::shared_ptr<Allocation> allocation, std::shared_ptr<stdnet::Net> net,
                base::Clock& clock);
  // The read loop's hand-over; false when the queue is full.
  bool enqueueAttempt(connectionAttempt a);
  // The server as a TCP address: a UDP address of the server keeps its IP and port.
  Result<base::net::AddrPort> serverTCPAddr() const;
  // Permission for the peer's IP, retried while a stale nonce is replaced.
  Error permit(const base::net::AddrPort& peer);
  // Builds a request with the allocation's credentials, current nonce and MESSAGE-INTEGRITY.
  template <typename... S>
  Error buildAuthenticated(stun::Message& m, stun::Method method, const S&... attrs) const;

  const std::shared_ptr<Allocation> allocation_;
  const base::net::AddrPort relayed_;
  const std::shared_ptr<stdnet::Net> net_;
  base::Clock& clock_;
  base::Logger log_;
  const std::shared_ptr<base::Chan<connectionAttempt>> conn_attempt_ch_;
  std::mutex deadline_mu_;
  std::shared_ptr<Deadline> accept_deadline_;  // guarded by deadline_mu_
  std::atomic<bool> closed_{false};
};

// Reads one STUN message whole from a stream: the 20-byte header, then the body its length
// field gives. Nothing past the message is read.
Result<stun::Message> readSTUNMessage(base::Reader& r);

}  // namespace vantrel::turn
