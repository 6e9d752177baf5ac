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
#include <vector>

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
  // For a connection that wraps another and holds none of the bytes read so far: the
  // connection whose readiness is this one's, which the connection watcher watches in its
  // place. Null otherwise (the default).
  virtual std::shared_ptr<Conn> WatchVia() const { return nullptr; }
  // The same for room to write: the connection whose room is this one's. WatchVia by default.
  virtual std::shared_ptr<Conn> WritableVia() const { return WatchVia(); }

  // For an event loop, which must never wait (the connection watcher's callbacks): what a read
  // gives now, deadlines aside. Bytes, 0 when none have come yet (or another read is in
  // progress), kEOF, or the failure. nullopt when this connection cannot be read without
  // waiting (the default: a pipe, a wrapper that needs a task of its own).
  virtual std::optional<Result<size_t>> ReadNow(std::span<uint8_t> p);
  // Likewise for writes: how many of p's bytes were taken now, maybe none. Bytes taken may not
  // all have reached the peer yet (a TLS connection seals them into records first): Owed says
  // how many are still on their way, and a WriteNow of nothing sends what it can of them.
  virtual std::optional<Result<size_t>> WriteNow(std::span<const uint8_t> p);
  std::optional<Result<size_t>> WriteNow(std::string_view s) {
    return WriteNow(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  virtual size_t Owed() const { return 0; }
};

class Listener : public Closer {
 public:
  // Blocks until a connection arrives or the listener is closed (kErrClosed).
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual Addr LocalAddr() const = 0;
};

// What reading a datagram longer than the buffer gives: the datagram is consumed, and its cut
// bytes are never passed on as if they were the whole of it.
VANTREL_SENTINEL(kErrTruncated, "datagram larger than the read buffer");

// A datagram socket (UDP).
class PacketConn : public Closer {
 public:
  struct Packet {
    size_t n = 0;
    AddrPort from;
    // The address the datagram was sent to and the interface it came in on, where the socket
    // can tell (UDP sockets can); invalid and 0 otherwise.
    IP local;
    int ifindex = 0;
    // Set when the kernel coalesced several datagrams of one sender into p (after SetGRO):
    // p holds datagrams of this size, the last possibly shorter. 0 for one datagram.
    size_t segment_size = 0;
  };
  // One datagram (or, with segment_size, several) of a batch.
  struct Message {
    // ReadBatch: where the datagram lands. WriteBatch: the bytes to send.
    std::span<uint8_t> buf;
    // ReadBatch: the bytes read into buf.
    size_t n = 0;
    // ReadBatch: the sender. WriteBatch: the destination.
    AddrPort addr;
    // ReadBatch: as Packet's.
    IP local;
    int ifindex = 0;
    // ReadBatch: as Packet's. WriteBatch: send buf as datagrams of this size, the last possibly
    // shorter (UDP GSO where the kernel has it, one send per datagram where not); 0 sends buf
    // as one datagram.
    size_t segment_size = 0;
    // ReadBatch: the datagram was longer than buf; buf holds its start only.
    bool truncated = false;
  };

  // Reads one datagram into p. One longer than p is consumed and fails with kErrTruncated.
  virtual Result<Packet> ReadFrom(std::span<uint8_t> p) = 0;
  virtual Error WriteTo(std::span<const uint8_t> p, const AddrPort& to) = 0;
  virtual Error SetDeadline(Time t) = 0;
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  virtual Addr LocalAddr() const = 0;

  // Waits for a datagram as ReadFrom does, then fills as many of msgs as datagrams are waiting
  // (at least one); returns how many. Each filled message's `truncated` says whether it was cut.
  virtual Result<size_t> ReadBatch(std::span<Message> msgs);
  // Sends every message in order, waiting for room as WriteTo does. On an error, *sent (when
  // given) counts the messages that went out whole before it.
  virtual Error WriteBatch(std::span<const Message> msgs, size_t* sent = nullptr);
  // The kernel's buffer sizes for the socket, in bytes (it may grant less, or, as Linux does,
  // count its own overhead in the figure).
  virtual Error SetReadBuffer(int bytes);
  virtual Error SetWriteBuffer(int bytes);
  // Don't-fragment for path-MTU probing: on, every datagram leaves with DF set whatever the
  // path MTU the kernel has cached, and one too large for the interface fails to send; off
  // puts back the kernel's default.
  virtual Error SetDontFragment(bool on);
  // Lets the kernel coalesce datagrams of one sender into one read (UDP GRO), reported through
  // segment_size.
  virtual Error SetGRO(bool on);
};

// A datagram path that hands its datagrams over as they arrive, on the task that receives them,
// rather than waiting to be read: whoever takes them then saves a thread hand-off per batch.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  // Called with each batch in arrival order; it must not block for long, as it holds up the
  // receiving.
  using Handler = std::function<void(std::span<const std::span<const uint8_t>>)>;
  // From now on every datagram goes to h (those already waiting to be read first); null puts
  // reading back.
  virtual void SetPacketHandler(Handler h) = 0;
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

// What a look-up wraps when the resolver says the name does not exist ("lookup %s: %w"), as
// against failing to find out (no server answered, a refusal, a time-out).
VANTREL_SENTINEL(kErrNoSuchHost, "no such host");

// The addresses of a host of either family, in the resolver's order, IPv4-mapped ones unmapped,
// each once; a literal (with its zone) needs no lookup. A name is looked up on a task of its own,
// so that the context ending stops the wait ("lookup %s: %w" with the context's error) while the
// lookup runs on by itself. The answer may be empty. A name that does not exist wraps
// kErrNoSuchHost.
Result<std::vector<IP>> LookupIP(const Context& ctx, std::string_view host);

// Listens on "tcp", "tcp4" or "tcp6" at "host:port" (an empty host is every local address, of
// both families for "tcp"; port 0 picks a free one), or on "unix" at a socket path. The path must
// not exist; Close removes it again.
Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address);
// Whether an Accept failure passes: the process or the system is short of descriptors, memory or
// buffers for a moment, or a client gave up before it was accepted. A server pauses and accepts
// again rather than stopping.
bool TemporaryAcceptError(const Error& err);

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
