// What the stream layer uses of a WebRTC peer connection: creating data channels on identifiers
// it picks, taking over their message streams once they open, their accessors, the ICE state, and
// the SCTP transport's counters, buffered amount, send stalls and heartbeat. A tunnel is written
// against this surface, so that it runs over the real peer connection and over the in-memory twin
// of the tests alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/daemon/proxy/stream.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/stream.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::proxy {

// The errors of a connection or association that is gone, and of a stream the peer reset. They
// are the stack's own values, so a caller tests for them with base::Is whatever carries them.
inline const base::Error& ErrConnectionClosed = webrtc::ErrConnectionClosed;
inline const base::Error& ErrAssociationClosed = sctp::ErrAssociationClosed;
inline const base::Error& ErrStreamClosed = sctp::ErrStreamClosed;

enum class DataChannelState { Connecting, Open, Closing, Closed };

enum class ICEState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };

// How a channel is made. It is always announced to the peer in band, never pre-negotiated.
struct DataChannelInit {
  std::optional<uint16_t> id;
  bool ordered = true;
  // Unset: reliable. 0: sent once, never retransmitted.
  std::optional<uint16_t> max_retransmits;
  std::string protocol;
};

// A detached channel: one message per call, with its text flag.
class RawChannel {
 public:
  using Message = MessageStream::Message;
  virtual ~RawChannel() = default;
  // One whole message into p; one longer than p fails the read.
  virtual base::Result<Message> ReadDataChannel(std::span<uint8_t> p) = 0;
  // As MessageStream's: the messages queued taken from the transport together where it can.
  virtual base::Result<size_t> ReadDataChannelMessages(std::span<const std::span<uint8_t>> bufs,
                                                       std::span<Message> out) {
    return MessageStream::ReadOne(bufs, out,
                                  [&](std::span<uint8_t> p) { return ReadDataChannel(p); });
  }
  virtual base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool text) = 0;
  // As MessageStream's: the messages handed to the transport together where it can.
  virtual base::Result<size_t> WriteDataChannelMessages(
      std::span<const std::span<const uint8_t>> msgs, bool text) {
    return MessageStream::WriteEach(msgs,
                                    [&](std::span<const uint8_t> m) { return WriteDataChannel(m, text); });
  }
  virtual base::Error Close() = 0;
  // Readiness, as ReadNotifier has it (stream.h); a channel without notices keeps these.
  virtual bool ReadReady() { return false; }
  virtual bool OnReadable(std::function<void()> fn) {
    (void)fn;
    return false;
  }
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // Runs once when the channel opens, on a task of the stack; at once on a task of its own when
  // the channel is open already.
  virtual void OnOpen(std::function<void()> handler) = 0;
  // The channel's raw message stream, once it is open; the channel then no longer delivers
  // messages by itself.
  virtual base::Result<std::shared_ptr<RawChannel>> DetachWithDeadline() = 0;
  // Unless closed already: marks the channel closing and resets its stream.
  virtual base::Error Close() = 0;
  virtual std::string Label() const = 0;
  virtual std::string Protocol() const = 0;
  // None while the stream is unassigned.
  virtual std::optional<uint16_t> ID() const = 0;
  // 0 before the channel is open.
  virtual uint64_t BufferedAmount() const = 0;
  virtual DataChannelState ReadyState() const = 0;
};

// The SCTP transport's counters; all zero while it has no association.
struct SCTPTransportStats {
  uint32_t congestion_window = 0;       // bytes
  uint32_t receiver_window = 0;         // the peer's, bytes
  double smoothed_round_trip_time = 0;  // seconds
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

class SCTPTransport {
 public:
  virtual ~SCTPTransport() = default;
  virtual SCTPTransportStats Stats() const = 0;
  // The negotiated features; succeeds only while the association exists.
  virtual base::Result<sctp::AssociationMetadata> Metadata() const = 0;
  // Bytes buffered in the association for all streams; 0 without one.
  virtual uint64_t BufferedAmount() const = 0;
  // All zero without an association.
  virtual sctp::SendStall SendStall() const = 0;
  // Sends one heartbeat and waits for its acknowledgement within the context: the round trip.
  // Fails at once without an association.
  virtual base::Result<base::Duration> Heartbeat(const base::Context& ctx) = 0;
};

// The entries of a statistics report that the stream layer reads.
struct CandidatePairStats {
  bool nominated = false;
  uint64_t requests_sent = 0;
  uint64_t responses_received = 0;
};
struct OtherStats {
  std::string type;
};
using StatsEntry = std::variant<CandidatePairStats, OtherStats>;
// Keyed by the entry's id.
using StatsReport = std::map<std::string, StatsEntry>;

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Fails with ErrConnectionClosed once the connection is closed, or with the stack's error
  // when the identifier cannot be used.
  virtual base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelInit& init) = 0;
  virtual ICEState ICEConnectionState() const = 0;
  // Null until the connection has negotiated one.
  virtual std::shared_ptr<proxy::SCTPTransport> SCTP() const = 0;
  virtual StatsReport GetStats() const = 0;
};

}  // namespace vantrel::proxy
