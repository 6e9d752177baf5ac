// Two small exchanges ICE makes with STUN: asking a server for a socket's mapped address, and
// checking the USERNAME of an incoming binding request.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"

namespace vantrel::stun {

VANTREL_SENTINEL(errGetXorMappedAddrResponse, "failed to get XOR-MAPPED-ADDRESS response");
VANTREL_SENTINEL(errMismatchUsername, "username mismatch");

// The retransmission schedule of a request over UDP: the first retransmission one RTO after the
// first send, each later one after twice the previous wait, seven sends in all.
inline constexpr base::Duration kBindingRTO = std::chrono::milliseconds(500);
inline constexpr int kBindingMaxSends = 7;

// One Binding transaction over UDP, as a core fed the time and the datagrams that arrive: it
// says when its request goes out (again), and takes the first valid answer. Every send is the
// same request with the same transaction id, so an answer to any of them, a late answer to the
// first included, ends the transaction.
class BindingTransaction {
 public:
  static base::Result<BindingTransaction> New(const base::net::AddrPort& server,
                                              base::Duration rto = kBindingRTO);

  // The request, the same bytes for every send.
  std::span<const uint8_t> Request() const { return request_; }
  const TransactionID& ID() const { return id_; }
  // Whether the request is to be sent at `now`: true for the first send and then whenever a
  // retransmission has fallen due; each true moves the schedule on.
  bool Due(base::Time now);
  // When the next send falls due; none before the first send or after the last one.
  std::optional<base::Time> NextDue() const;
  int Sends() const { return sends_; }
  // A datagram that arrived from `from`: the outcome when it is the server's Binding answer to
  // this transaction (the mapped address, or the error an error answer or a broken success
  // answer gives); nothing for anything else (other senders, other transactions, undecodable
  // datagrams, indications), which the caller drops before reading on.
  std::optional<base::Result<XORMappedAddress>> Receive(std::span<const uint8_t> data,
                                                        const base::net::AddrPort& from) const;

 private:
  BindingTransaction() = default;

  base::net::AddrPort server_;
  std::vector<uint8_t> request_;
  TransactionID id_{};
  base::Duration wait_{};  // before the next retransmission
  int sends_ = 0;
  base::Time next_{};
};

// Sends a Binding request from `conn` to `server` and gives the XOR-MAPPED-ADDRESS of the
// answer, retransmitting the request on the schedule above while no answer has come: one lost
// datagram must not cost the mapped address. Only a Binding response from the server's address
// that carries the request's transaction id is taken; anything else arriving meanwhile (other
// senders, other transactions, undecodable datagrams) is dropped and reading goes on. A limit
// above zero bounds the whole wait (the socket's read deadline, cleared again on return), and
// its passing fails the call with the socket's deadline error; zero waits without limit.
base::Result<XORMappedAddress> GetXORMappedAddr(base::net::PacketConn& conn,
                                                const base::net::AddrPort& server,
                                                base::Duration limit);

// No error when the first USERNAME equals `expected` byte for byte; "attribute not found"
// without one; otherwise "username mismatch expected(<hex>) actual(<hex>)".
base::Error AssertUsername(const Message& m, std::string_view expected);

}  // namespace vantrel::stun
