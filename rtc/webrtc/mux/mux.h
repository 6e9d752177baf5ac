// The transport multiplexer: reads one connection (the ICE connection) on one task and hands
// each packet to the endpoint that claims it by its first bytes (RFC 7983): DTLS, SRTP or SRTCP.
// Each endpoint is a packet connection of its own; writes go straight to the shared connection.
//
// Packets nobody claims wait, up to 15, for an endpoint that does. Each endpoint keeps up to
// 1,000,000 bytes of packets for its reader, who takes every packet queued at one wake
// (ReadBatch); past that, packets are dropped. A connection that reads in batches (BatchReader)
// is read that way, and each batch reaches an endpoint in one hand-over; a connection that hands
// its packets over itself (PacketSource, the ICE connection) is not read at all: its receiving
// task sorts each batch straight into the endpoints' buffers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"
#include "rtc/ice/packet_buffer.h"

namespace vantrel::webrtc::mux {

// Whether a packet belongs to an endpoint. All of the system's are false for an empty packet.
using MatchFunc = std::function<bool(std::span<const uint8_t>)>;

// First byte within [lower, upper].
MatchFunc MatchRange(uint8_t lower, uint8_t upper);
bool MatchDTLS(std::span<const uint8_t> p);         // 20..63
bool MatchSRTPOrSRTCP(std::span<const uint8_t> p);  // 128..191
bool isRTCP(std::span<const uint8_t> p);            // at least 4 bytes, second byte 192..223
bool MatchSRTP(std::span<const uint8_t> p);
bool MatchSRTCP(std::span<const uint8_t> p);

inline constexpr size_t maxBufferSize = 1000 * 1000;
inline constexpr size_t maxPendingPackets = 15;

// A shared connection that sends several packets in one call; an endpoint's batch goes through
// it whole.
class BatchWriter {
 public:
  virtual ~BatchWriter() = default;
  // Every packet in order, one datagram each.
  virtual base::Error WritePackets(std::span<const std::span<const uint8_t>> pkts) = 0;
};

// A shared connection that reads several packets at one wake; the read loop then hands them on
// as one batch per endpoint.
class BatchReader {
 public:
  virtual ~BatchReader() = default;
  // Waits for a packet as Read does, then fills as many of msgs as packets are waiting; a
  // packet longer than its message's buf sets truncated.
  virtual base::Result<size_t> ReadPackets(std::span<base::net::PacketConn::Message> msgs) = 0;
};

// A shared connection that hands its packets over as they arrive, on its own receiving task,
// rather than being read: the multiplexer then sorts each batch on that task and runs no read
// loop, which saves a thread hand-off per batch.
using PacketSource = base::net::PacketSource;

class Mux;

// An endpoint is read, or hands its packets over (SetPacketHandler) on the task that sorted them
// to it: then a batch goes from the connection's receiving task to the endpoint's reader with no
// hand-over between threads.
class Endpoint final : public base::net::PacketConn, public base::net::PacketSource {
 public:
  Endpoint(std::shared_ptr<Mux> mux, size_t limit);

  // The next packet from the endpoint's buffer; see ice::PacketBuffer::Read.
  base::Result<size_t> Read(std::span<uint8_t> p);
  // Read with the remote address of the shared connection; a packet longer than p is lost with
  // base::net::kErrTruncated.
  base::Result<Packet> ReadFrom(std::span<uint8_t> p) override;
  base::Result<size_t> ReadBatch(std::span<Message> msgs) override;
  // Writes to the shared connection. Before ICE has a pair the packet is lost and the write
  // succeeds with 0 bytes; once the agent is closed it fails with kErrClosedPipe.
  base::Result<size_t> Write(std::span<const uint8_t> p);
  base::Error WriteTo(std::span<const uint8_t> p, const base::net::AddrPort&) override;
  base::Error WriteBatch(std::span<const Message> msgs, size_t* sent = nullptr) override;
  // Runs the close callback, closes the buffer and unregisters the endpoint.
  base::Error Close() override;
  // Closes the buffer only.
  void close();
  void SetOnClose(std::function<void()> fn);
  // Packets queued for reading go to h first, under the same hold, so that order is kept.
  void SetPacketHandler(Handler h) override;

  // These reach the shared connection, and so every endpoint; SetDeadline leaves this
  // endpoint's own read deadline alone.
  base::Error SetDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;
  // This endpoint's buffer only.
  base::Error SetReadDeadline(base::Time t) override;
  base::net::Addr LocalAddr() const override;
  base::net::Addr RemoteAddr() const;

 private:
  friend class Mux;
  base::net::AddrPort From() const;
  // A run of packets sorted to this endpoint: to the handler when one is set, else to the buffer.
  // Returns how many were taken.
  base::Result<size_t> deliver(std::span<const std::span<const uint8_t>> run);

  const std::shared_ptr<Mux> mux_;
  ice::PacketBuffer buffer_;
  std::mutex handler_mu_;
  std::shared_ptr<const Handler> handler_;  // guarded by handler_mu_
  std::mutex on_close_mu_;
  std::function<void()> onClose;  // guarded by on_close_mu_
};

struct Config {
  std::shared_ptr<base::net::Conn> Conn;
  // The size of the buffer each read of Conn fills: the largest packet that passes whole.
  size_t BufferSize = 1500;
  std::shared_ptr<base::LoggerFactory> LoggerFactory;
};

class Mux final : public std::enable_shared_from_this<Mux> {
 public:
  struct Key {
   private:
    friend std::shared_ptr<Mux> NewMux(Config config);
    Key() = default;
  };
  Mux(Key, Config config);

  // A new endpoint, registered at once, with the pending packets it claims already in its
  // buffer.
  std::shared_ptr<Endpoint> NewEndpoint(MatchFunc f);
  void RemoveEndpoint(const Endpoint* e);
  // Closes every endpoint's buffer (no close callbacks), closes the connection and waits for the
  // read loop to end. A failed close of the connection is returned without waiting.
  base::Error Close();

 private:
  friend class Endpoint;
  friend std::shared_ptr<Mux> NewMux(Config config);

  void readLoop();
  void readLoopBatched(BatchReader& reader);
  // A batch the connection handed over (PacketSource).
  void deliver(std::span<const std::span<const uint8_t>> pkts);
  // Whether the read loop goes on after a failed read.
  bool readErrorIsTransient(const base::Error& err);
  base::Error dispatch(std::span<const uint8_t> buf);
  base::Error dispatchBatch(std::span<const std::span<const uint8_t>> pkts);
  // The endpoint that claims the packet; without one the packet waits in the pending queue
  // while there is room. Caller holds lock.
  std::shared_ptr<Endpoint> claimLocked(std::span<const uint8_t> buf);
  // What a failed hand-over to target's buffer means for the read loop.
  base::Error afterWrite(const std::shared_ptr<Endpoint>& target, base::Error err);

  const std::shared_ptr<base::net::Conn> nextConn;
  const size_t bufferSize;
  std::mutex lock;
  // Guarded by lock. Walked in the order endpoints were made.
  std::vector<std::pair<std::shared_ptr<Endpoint>, MatchFunc>> endpoints;
  bool isClosed = false;
  std::deque<std::vector<uint8_t>> pendingPackets;
  // Set once handing over failed for good: later batches are dropped, as an ended read loop
  // reads no more.
  std::atomic<bool> handOverEnded{false};
  const std::shared_ptr<base::Signal> closedCh = std::make_shared<base::Signal>();
  base::Logger log;
};

// Makes the multiplexer and starts its read loop.
std::shared_ptr<Mux> NewMux(Config config);

}  // namespace vantrel::webrtc::mux
