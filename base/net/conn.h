// Connections, listeners and packet sockets: the one way the system moves bytes over sockets.
// Every blocking call honours the connection's deadlines and wakes when the object is closed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/net/addr.h"
#include "base/time.h"

namespace vantrel::base::net {

// What a call on a closed connection or listener returns, including calls blocked when Close
// ran on another thread.
VANTREL_SENTINEL(kErrClosed, "use of closed network connection");
// What a call returns once its deadline has passed (Go's os.ErrDeadlineExceeded).
VANTREL_SENTINEL(kErrDeadlineExceeded, "i/o timeout");

// A connection's address: the network ("tcp", "udp", "unix", "pipe") and its text
// ("192.0.2.1:443", "[::1]:80", a socket path, "pipe").
struct Addr {
  std::string network;
  std::string text;
  const std::string& String() const { return text; }
  // The IP and port of a "tcp" or "udp" address; nullopt for the others.
  std::optional<AddrPort> IPPort() const;
};

// The credentials of the process at the other end of an AF_UNIX socket.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A stream connection. Read returns kEOF when the peer closed its sending side; a zero Time
// as a deadline means none; a deadline already past makes blocked and later calls fail with
// kErrDeadlineExceeded until it is moved. Read and Write may run on different threads at once;
// Close may run on any thread and wakes both.
class Conn : public Reader, public Writer, public Closer {
 public:
  // Shuts the sending side (TCP FIN); reads still work.
  virtual Error CloseWrite() = 0;
  virtual Error SetDeadline(Time t) = 0;
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // The peer's credentials for AF_UNIX connections; an error for the others.
  virtual Result<PeerCred> PeerCredentials() const;
};

class Listener : public Closer {
 public:
  // Blocks until a connection arrives or the listener is closed (kErrClosed).
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual Addr LocalAddr() const = 0;
};

// A datagram socket (UDP).
class PacketConn : public Closer {
 public:
  struct Packet {
    size_t n = 0;
    AddrPort from;
  };
  // Datagrams longer than p are truncated to p's size, as recvfrom does.
  virtual Result<Packet> ReadFrom(std::span<uint8_t> p) = 0;
  virtual Error WriteTo(std::span<const uint8_t> p, const AddrPort& to) = 0;
  virtual Error SetDeadline(Time t) = 0;
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  virtual Addr LocalAddr() const = 0;
};

// How a client opens its connections ("tcp", "unix"); HTTP and WebSocket clients take one so that
// callers can route them (through a tunnel, over a socket file, through a test pipe).
using DialFunc = std::function<Result<std::shared_ptr<Conn>>(
    const Context& ctx, std::string_view network, std::string_view address)>;

// Opens a stream connection: "tcp", "tcp4" or "tcp6" to "host:port" (a name is resolved and each
// of its addresses tried in order; an empty host is this machine), or "unix" to a socket path
// ("@name" for the abstract namespace). Cancelling ctx stops a connect in progress.
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view network,
                                   std::string_view address);

// Listens on "tcp", "tcp4" or "tcp6" at "host:port" (an empty host is every local address, of
// both families for "tcp"; port 0 picks a free one), or on "unix" at a socket path. The path must
// not exist; Close removes it again.
Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address);

// A UDP socket on "udp", "udp4" or "udp6" bound to "host:port", as Listen binds. On a socket
// of both families, ReadFrom gives IPv4 senders as IPv4-mapped addresses (Unmap them), as Go does.
Result<std::shared_ptr<PacketConn>> ListenPacket(std::string_view network,
                                                 std::string_view address);

// Two connected AF_UNIX stream sockets.
Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> SocketPair();

// Two connected in-memory ends (Go's net.Pipe): no buffering, so a Write returns once the other
// end has read all of it. Deadlines, Close and CloseWrite behave as on a socket; after the other
// end closes, Read gives kEOF and Write kErrClosedPipe. Both ends' address is {"pipe", "pipe"}.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe();

}  // namespace vantrel::base::net
