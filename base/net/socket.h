// The socket-backed connection, listener and packet socket behind Dial, Listen and ListenPacket,
// for code that needs the descriptor (socket options) or hands in a socket made elsewhere.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hook.h"
#include "base/net/conn.h"
#include "base/syscall_error.h"

namespace vantrel::base::net {

namespace internal {
class PollFd;

// Stands in for the system resolver when Dial looks up a name (neither a literal nor
// "localhost"): given the name and the family (0, 4 or 6), the addresses to try in order, or
// the lookup's error. A test installs one to play a slow or many-address resolver; an empty
// function puts the system resolver back.
using Resolver = std::function<Result<std::vector<IP>>(const std::string& host, int family)>;
void SetResolver(Resolver resolver);
}  // namespace internal

// A connected TCP or AF_UNIX stream socket.
class SocketConn final : public Conn {
 public:
  // Use Dial, Accept, SocketPair or FromFd.
  SocketConn(std::unique_ptr<internal::PollFd> pfd, Addr local, Addr remote);
  ~SocketConn() override;

  // The descriptor, for socket options. It stays valid until Close.
  int Fd() const;
  // Runs fn with the descriptor while no Close can take it away (a Close waits for fn), so that
  // fn never acts on a number reused by another file; false, without calling fn, once closed.
  bool WithFd(const std::function<void(int fd)>& fn) const;

  Error Close() override;
  Error CloseWrite() override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<PeerCred> PeerCredentials() const override;
  // recv and send without waiting (MSG_DONTWAIT); 0 also while a blocking call of the same
  // direction is in progress.
  std::optional<Result<size_t>> ReadNow(std::span<uint8_t> p) override;
  std::optional<Result<size_t>> WriteNow(std::span<const uint8_t> p) override;
  using Conn::WriteNow;

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override;
  Error DoWrite(std::span<const uint8_t> p) override;

 private:
  Error OpFailure(const char* op, int code) const;

  std::unique_ptr<internal::PollFd> pfd_;
  const Addr local_;
  const Addr remote_;
};

// Closes the connection so that a TCP peer reads a reset instead of an end: the kernel socket
// under it (the connection itself, or the one its wrappers name through WritableVia) is set to
// linger for no time, so that the close drops whatever is still unsent and sends RST. For a
// connection whose bytes stopped short of their end. A connection with no kernel socket under it
// (a pipe, one in memory) or one already closed is closed as Close closes it; so is an AF_UNIX
// socket, whose peer reads an end. Returns what closing the given connection returns.
Error CloseWithReset(Conn& conn);

// Wraps a connected stream socket (TCP or AF_UNIX) opened elsewhere. It takes the descriptor
// over, and closes it when it fails.
Result<std::shared_ptr<SocketConn>> FromFd(int fd);

class SocketListener final : public Listener {
 public:
  // Use Listen. `unlink_path` is the socket file that Close removes (empty for none).
  SocketListener(std::unique_ptr<internal::PollFd> pfd, Addr local, std::string unlink_path);
  ~SocketListener() override;

  int Fd() const;
  // As SocketConn's: fn runs with the descriptor while no Close can take it away.
  bool WithFd(const std::function<void(int fd)>& fn) const;

  Result<std::shared_ptr<Conn>> Accept() override;
  // Accept without waiting: nullopt when no connection waits now.
  std::optional<Result<std::shared_ptr<Conn>>> AcceptNow();
  Error Close() override;
  Addr LocalAddr() const override { return local_; }
  // Runs fn once the listener is closed, on the closing thread (at once when it is closed
  // already): a closed descriptor leaves an epoll set without a word, so that a watcher of it
  // learns of the close this way.
  void OnClosed(std::function<void()> fn);

 private:
  std::optional<Result<std::shared_ptr<Conn>>> AcceptOne(bool wait);

  std::unique_ptr<internal::PollFd> pfd_;
  const Addr local_;
  const std::string unlink_path_;
  OnceHooks on_closed_;
};

class UDPConn final : public PacketConn {
 public:
  // Use ListenPacket.
  UDPConn(std::unique_ptr<internal::PollFd> pfd, Addr local, int family);
  ~UDPConn() override;

  int Fd() const;
  // As SocketConn's: fn runs with the descriptor while no Close can take it away.
  bool WithFd(const std::function<void(int fd)>& fn) const;

  Result<Packet> ReadFrom(std::span<uint8_t> p) override;
  Error WriteTo(std::span<const uint8_t> p, const AddrPort& to) override;
  Error Close() override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  Addr LocalAddr() const override { return local_; }

  // recvmmsg: up to kMaxBatch datagrams per call.
  Result<size_t> ReadBatch(std::span<Message> msgs) override;
  // sendmmsg, with UDP_SEGMENT for messages of several segments while the kernel takes it.
  Error WriteBatch(std::span<const Message> msgs, size_t* sent = nullptr) override;
  Error SetReadBuffer(int bytes) override;
  Error SetWriteBuffer(int bytes) override;
  Error SetDontFragment(bool on) override;
  Error SetGRO(bool on) override;

  // Multicast: receive what is sent to `group` on the interface with index `ifindex`; send
  // multicast out of that interface from now on.
  Error JoinGroup(const IP& group, int ifindex);
  Error SetMulticastInterface(int ifindex);

  // Whether sends of several segments go to the kernel as one (UDP GSO). It turns off for good
  // when the kernel or the route refuses a segmented send.
  bool GSO() const { return gso_.load(std::memory_order_relaxed); }

  static constexpr size_t kMaxBatch = 64;

 private:
  Result<socklen_t> Destination(const AddrPort& to, sockaddr_storage* ss) const;
  Error SetBuffer(int opt, int force_opt, int bytes, const char* what);

  std::unique_ptr<internal::PollFd> pfd_;
  const Addr local_;
  const int family_;
  std::atomic<bool> gso_;
};

// A UDP socket of one family ("udp4" or "udp6") on every address at `port`, shared with the other
// programs on the host that listen there for a multicast group (SO_REUSEADDR and SO_REUSEPORT):
// each gets every multicast datagram. Multicast it sends leaves with an IP TTL (hop limit) of
// 255 and loops back to the host's own listeners.
Result<std::shared_ptr<UDPConn>> ListenMulticastUDP(std::string_view network, uint16_t port);

}  // namespace vantrel::base::net
