// A data channel on one SCTP stream, set up with the data channel establishment protocol
// (RFC 8832) and carrying messages as RFC 8831 frames them: text or binary by payload protocol
// identifier, an empty message as one zero byte. Dial opens a stream and sends
// DATA_CHANNEL_OPEN (unless the channel was negotiated out of band); Accept takes a stream the
// peer opened, checks its DATA_CHANNEL_OPEN and answers DATA_CHANNEL_ACK.
//
// Until the peer acknowledges the open message, user messages go ordered whatever the channel
// type, so none can overtake the open message (RFC 8832 section 6). The acknowledgement is read
// by the channel's reader; a user message from the peer counts as one too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "rtc/datachannel/message.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/stream.h"

namespace vantrel::datachannel {

VANTREL_SENTINEL(ErrInvalidStream, "data channel opened on a stream of the wrong parity");
VANTREL_SENTINEL(ErrNotOpenMessage, "the first message of a data channel is not an open message");

struct Config {
  datachannel::ChannelType ChannelType = ChannelTypeReliable;
  bool Negotiated = false;
  uint16_t Priority = 0;
  uint32_t ReliabilityParameter = 0;
  std::string Label;
  std::string Protocol;
  std::shared_ptr<base::LoggerFactory> LoggerFactory;
};

struct AcceptOptions {
  // This side's DTLS role: a client opens even streams and a server odd ones (RFC 8832 section
  // 6), so a peer's open message on a stream of our parity is refused. Unset: not checked.
  std::optional<bool> dtlsClient;
  // How long the peer may take to send its open message; zero: no limit.
  base::Duration openTimeout{};
};

// What one read gives: the message's length and whether it was text.
struct ReadResult {
  size_t n = 0;
  bool isString = false;
};

// A channel as a message stream, which a detached channel's user holds.
class ReadWriteCloser {
 public:
  virtual ~ReadWriteCloser() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> p) = 0;
  virtual base::Result<ReadResult> ReadDataChannel(std::span<uint8_t> p) = 0;
  // The next message and those queued behind it, message i into bufs[i] and its length and kind
  // into out[i]: the count read, at least one, or the error. This default reads one message.
  virtual base::Result<size_t> ReadDataChannelMessages(std::span<const std::span<uint8_t>> bufs,
                                                       std::span<ReadResult> out) {
    if (bufs.empty() || out.empty()) return size_t{0};
    auto r = ReadDataChannel(bufs[0]);
    if (!r) return base::Fail(r.error());
    out[0] = *r;
    return size_t{1};
  }
  virtual base::Result<size_t> Write(std::span<const uint8_t> p) = 0;
  virtual base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool isString) = 0;
  // Several messages of one kind, in order; a channel that can hands them to its transport
  // together. The bytes of the messages that went out, or the error when none did (this
  // default, one WriteDataChannel each, stops at the first failure and counts what went before).
  virtual base::Result<size_t> WriteDataChannelMessages(
      std::span<const std::span<const uint8_t>> msgs, bool isString) {
    size_t done = 0;
    for (const auto& m : msgs) {
      auto n = WriteDataChannel(m, isString);
      if (!n) {
        if (done > 0) return done;
        return base::Fail(n.error());
      }
      done += *n;
    }
    return done;
  }
  virtual base::Error Close() = 0;
  // Readiness, for a reader that serves many channels without a task blocked on each: whether
  // a read returns at once (a message waits, or the channel has ended), and a callback run each
  // time the channel may have turned ready (a notice may repeat; at once when it is ready
  // already; null stops them), without the stack's locks, so it must return promptly. False:
  // this channel gives no notices and its reader waits on a task of its own.
  virtual bool ReadReady() { return false; }
  virtual bool OnReadable(std::function<void()> fn) {
    (void)fn;
    return false;
  }
};

// The same with deadlines.
class ReadWriteCloserDeadliner : public ReadWriteCloser {
 public:
  virtual base::Error SetReadDeadline(base::Time t) = 0;
  virtual base::Error SetWriteDeadline(base::Time t) = 0;
};

class DataChannel final : public ReadWriteCloserDeadliner {
 public:
  struct Key {
   private:
    friend class DataChannel;
    Key() = default;
  };
  DataChannel(Key, std::shared_ptr<sctp::Stream> stream, Config config, bool acked);

  // Opens stream `id` and, unless the channel is negotiated, sends the open message.
  static base::Result<std::shared_ptr<DataChannel>> Dial(
      const std::shared_ptr<sctp::Association>& association, uint16_t id, Config config);
  static base::Result<std::shared_ptr<DataChannel>> Client(std::shared_ptr<sctp::Stream> stream,
                                                           Config config);
  // Waits for the next stream the peer opens and takes it with Server.
  static base::Result<std::shared_ptr<DataChannel>> Accept(
      const std::shared_ptr<sctp::Association>& association, Config config,
      const AcceptOptions& opts = {});
  // Reads the stream's open message and acknowledges it. A first message that is not a valid
  // open message, or one on a stream of our parity, resets the stream and fails; no
  // acknowledgement goes out. `config` gives the logger; the rest comes from the peer.
  static base::Result<std::shared_ptr<DataChannel>> Server(std::shared_ptr<sctp::Stream> stream,
                                                           Config config,
                                                           const AcceptOptions& opts = {});
  // Server for a stream whose first message is in (Stream::ReadReady), without waiting and
  // without resetting the stream on a failure: the caller, which waits on many streams at once,
  // decides what becomes of a stream it refuses. openTimeout is not used.
  static base::Result<std::shared_ptr<DataChannel>> Answer(std::shared_ptr<sctp::Stream> stream,
                                                           Config config,
                                                           const AcceptOptions& opts = {});

  // The next user message (establishment messages are handled on the way). A buffer too small
  // gives the message's length with the stream's short-buffer error; the message stays queued.
  base::Result<ReadResult> ReadDataChannel(std::span<uint8_t> p) override;
  // Many user messages taken from the stream together (sctp::Stream::ReadSCTPMessages), the
  // establishment messages among them handled on the way; waits only when none is queued.
  base::Result<size_t> ReadDataChannelMessages(std::span<const std::span<uint8_t>> bufs,
                                               std::span<ReadResult> out) override;
  base::Result<size_t> Read(std::span<uint8_t> p) override;
  // One message, text or binary; an empty one is allowed.
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool isString) override;
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  // The messages in one write to the stream, so that they leave in one pass: all or none.
  // Empty messages go one by one (each is a one-byte message of its own kind on the wire).
  base::Result<size_t> WriteDataChannelMessages(std::span<const std::span<const uint8_t>> msgs,
                                                bool isString) override;
  // Resets the stream's outgoing side.
  base::Error Close() override;
  // Establishment messages at the head of the stream are handled by ReadReady itself, and
  // messages of other payload protocols dropped, so ready means that a user message, or the
  // channel's end, waits. Called by the channel's one reader.
  bool ReadReady() override;
  bool OnReadable(std::function<void()> fn) override;

  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;
  base::Error SetDeadline(base::Time t);

  // Runs once, on a task of its own, when the peer acknowledges the open message.
  void OnOpen(std::function<void()> handler);

  uint16_t StreamIdentifier() const { return stream_->StreamIdentifier(); }
  const Config& config() const { return config_; }
  const std::shared_ptr<sctp::Stream>& stream() const { return stream_; }
  uint64_t BufferedAmount() const { return stream_->BufferedAmount(); }
  void SetBufferedAmountLowThreshold(uint64_t th) { stream_->SetBufferedAmountLowThreshold(th); }
  void OnBufferedAmountLow(std::function<void()> fn) { stream_->OnBufferedAmountLow(std::move(fn)); }

  uint32_t MessagesSent() const { return messages_sent_.load(); }
  uint32_t MessagesReceived() const { return messages_received_.load(); }
  uint64_t BytesSent() const { return bytes_sent_.load(); }
  uint64_t BytesReceived() const { return bytes_received_.load(); }

 private:
  // Answers a checked open message with DATA_CHANNEL_ACK and gives the channel.
  static base::Result<std::shared_ptr<DataChannel>> Acknowledge(
      std::shared_ptr<sctp::Stream> stream, Config config);
  void applyReliability(bool acked);
  void markAcked();
  void handleDCEP(std::span<const uint8_t> raw);
  // What a message read from the stream is to the channel's reader: a user message (its length
  // and kind into *out), or one handled or dropped on the way (false).
  bool takeMessage(const sctp::Stream::ReadResult& r, std::span<const uint8_t> bytes,
                   ReadResult* out);
  // The peer reset its side: reset ours too, which closes the channel on both ends (RFC 8831
  // section 6.7). Closing twice does nothing.
  void onReadError(const base::Error& err);

  const std::shared_ptr<sctp::Stream> stream_;
  const Config config_;
  const base::Logger log_;
  std::mutex mu_;
  bool acked_ = false;                  // guarded by mu_
  std::function<void()> on_open_;       // guarded by mu_
  bool open_fired_ = false;             // guarded by mu_
  std::atomic<uint32_t> messages_sent_{0};
  std::atomic<uint32_t> messages_received_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<uint64_t> bytes_received_{0};
};

}  // namespace vantrel::datachannel
