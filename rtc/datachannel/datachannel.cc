#include "rtc/datachannel/datachannel.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/task.h"
#include "rtc/sctp/queues.h"

namespace vantrel::datachannel {

namespace {

// The longest open message: its header and a label and protocol of 65535 bytes each.
constexpr size_t kMaxOpen = 12 + 2 * 0xFFFF;

uint8_t ReliabilityType(ChannelType t) {
  switch (t & 0x7F) {
    case 0x01: return sctp::ReliabilityTypeRexmit;
    case 0x02: return sctp::ReliabilityTypeTimed;
    default: return sctp::ReliabilityTypeReliable;
  }
}

}  // namespace

DataChannel::DataChannel(Key, std::shared_ptr<sctp::Stream> stream, Config config, bool acked)
    : stream_(std::move(stream)),
      config_(std::move(config)),
      log_(config_.LoggerFactory ? config_.LoggerFactory->NewLogger("datachannel")
                                 : base::Logger()),
      acked_(acked) {
  applyReliability(acked);
}

void DataChannel::applyReliability(bool acked) {
  const bool unordered = Unordered(config_.ChannelType) && acked;
  stream_->SetReliabilityParams(unordered, ReliabilityType(config_.ChannelType),
                                config_.ReliabilityParameter);
}

base::Result<std::shared_ptr<DataChannel>> DataChannel::Dial(
    const std::shared_ptr<sctp::Association>& association, uint16_t id, Config config) {
  auto stream = association->OpenStream(id, PPIDBinary);
  if (!stream) return base::Fail(stream.error());
  return Client(std::move(*stream), std::move(config));
}

base::Result<std::shared_ptr<DataChannel>> DataChannel::Client(std::shared_ptr<sctp::Stream> stream,
                                                               Config config) {
  if (!config.Negotiated) {
    ChannelOpen open;
    open.channelType = config.ChannelType;
    open.priority = config.Priority;
    open.reliabilityParameter = config.ReliabilityParameter;
    open.label = config.Label;
    open.protocol = config.Protocol;
    auto raw = Marshal(open);
    if (!raw) return base::Fail(raw.error());
    // The open message itself goes ordered and reliable.
    stream->SetReliabilityParams(false, sctp::ReliabilityTypeReliable, 0);
    auto n = stream->WriteSCTP(*raw, PPIDDCEP);
    if (!n) return base::Fail(n.error());
  }
  const bool negotiated = config.Negotiated;
  return std::make_shared<DataChannel>(Key(), std::move(stream), std::move(config), negotiated);
}

base::Result<std::shared_ptr<DataChannel>> DataChannel::Accept(
    const std::shared_ptr<sctp::Association>& association, Config config,
    const AcceptOptions& opts) {
  auto stream = association->AcceptStream();
  if (!stream) return base::Fail(stream.error());
  return Server(std::move(*stream), std::move(config), opts);
}

namespace {

// Checks that a peer's stream may carry a channel it opens: a client opens even streams and a
// server odd ones (RFC 8832 section 6).
base::Error CheckParity(uint16_t id, const AcceptOptions& opts) {
  if (opts.dtlsClient && (id % 2 == 0) == *opts.dtlsClient) {
    return base::Errorf("%w: stream %d", ErrInvalidStream, id);
  }
  return {};
}

// Reads a stream's first message, of at most an open message's length; waits unless the stream
// is ready.
base::Result<std::pair<std::vector<uint8_t>, uint32_t>> ReadFirst(sctp::Stream& stream) {
  std::vector<uint8_t> buf(1500);
  sctp::Stream::ReadResult r = stream.ReadSCTP(buf);
  if (base::Is(r.err, sctp::errShortBuffer) && r.n <= kMaxOpen) {
    buf.resize(r.n);
    r = stream.ReadSCTP(buf);
  }
  if (r.err) {
    return base::Fail(base::Errorf("reading the open message of stream %d: %w",
                                   stream.StreamIdentifier(), r.err));
  }
  buf.resize(r.n);
  return std::pair{std::move(buf), r.ppi};
}

// The peer's settings from its first message, which must be a valid open message.
base::Result<Config> CheckOpen(uint16_t id, std::span<const uint8_t> msg, uint32_t ppi,
                               Config config) {
  if (ppi != PPIDDCEP) {
    return base::Fail(
        base::Errorf("%w: stream %d, payload protocol %d", ErrNotOpenMessage, id, ppi));
  }
  auto m = Parse(msg);
  if (!m) return base::Fail(m.error());
  const ChannelOpen* open = std::get_if<ChannelOpen>(&*m);
  if (open == nullptr) {
    return base::Fail(base::Errorf("%w: stream %d, an ACK", ErrNotOpenMessage, id));
  }
  config.ChannelType = open->channelType;
  config.Priority = open->priority;
  config.ReliabilityParameter = open->reliabilityParameter;
  config.Label = open->label;
  config.Protocol = open->protocol;
  config.Negotiated = false;
  return config;
}

}  // namespace

base::Result<std::shared_ptr<DataChannel>> DataChannel::Server(std::shared_ptr<sctp::Stream> stream,
                                                               Config config,
                                                               const AcceptOptions& opts) {
  auto refuse = [&stream](base::Error err) {
    (void)stream->Close();  // resets the stream; the peer gets no acknowledgement
    return base::Fail(std::move(err));
  };
  const uint16_t id = stream->StreamIdentifier();
  if (base::Error err = CheckParity(id, opts)) return refuse(std::move(err));
  if (opts.openTimeout > base::Duration::zero()) {
    (void)stream->SetReadDeadline(base::RealClock().Now() + opts.openTimeout);
  }
  auto first = ReadFirst(*stream);
  (void)stream->SetReadDeadline(base::Time());
  if (!first) return refuse(first.error());
  auto checked = CheckOpen(id, first->first, first->second, std::move(config));
  if (!checked) return refuse(checked.error());
  return Acknowledge(std::move(stream), std::move(*checked));
}

base::Result<std::shared_ptr<DataChannel>> DataChannel::Answer(std::shared_ptr<sctp::Stream> stream,
                                                               Config config,
                                                               const AcceptOptions& opts) {
  const uint16_t id = stream->StreamIdentifier();
  if (base::Error err = CheckParity(id, opts)) return base::Fail(std::move(err));
  if (!stream->ReadReady()) {
    return base::Fail(base::Errorf("stream %d: no open message to read yet", id));
  }
  auto first = ReadFirst(*stream);
  if (!first) return base::Fail(first.error());
  auto checked = CheckOpen(id, first->first, first->second, std::move(config));
  if (!checked) return base::Fail(checked.error());
  return Acknowledge(std::move(stream), std::move(*checked));
}

base::Result<std::shared_ptr<DataChannel>> DataChannel::Acknowledge(
    std::shared_ptr<sctp::Stream> stream, Config config) {
  auto ack = Marshal(ChannelAck{});
  stream->SetReliabilityParams(false, sctp::ReliabilityTypeReliable, 0);
  auto sent = stream->WriteSCTP(*ack, PPIDDCEP);
  if (!sent) return base::Fail(sent.error());
  // The acceptor has nothing to wait for: the opener's data cannot overtake its own open.
  return std::make_shared<DataChannel>(Key(), std::move(stream), std::move(config), true);
}

void DataChannel::markAcked() {
  std::function<void()> fire;
  {
    std::lock_guard lk(mu_);
    if (acked_) return;
    acked_ = true;
    applyReliability(true);
    if (on_open_ && !open_fired_) {
      open_fired_ = true;
      fire = on_open_;
    }
  }
  if (fire) base::Go("datachannel open", std::move(fire));
}

void DataChannel::OnOpen(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  on_open_ = std::move(handler);
  open_fired_ = false;
  // An acknowledgement that came first fires it at once.
  if (acked_ && !config_.Negotiated && on_open_) {
    open_fired_ = true;
    base::Go("datachannel open", on_open_);
  }
}

void DataChannel::handleDCEP(std::span<const uint8_t> raw) {
  auto m = Parse(raw);
  if (!m) {
    log_.Warnf("[%d] dropped an establishment message: %v", StreamIdentifier(), m.error());
    return;
  }
  if (std::holds_alternative<ChannelAck>(*m)) {
    markAcked();
    return;
  }
  log_.Warnf("[%d] dropped an open message on an open channel", StreamIdentifier());
}

void DataChannel::onReadError(const base::Error& err) {
  if (base::Is(err, base::kEOF)) (void)stream_->Close();
}

bool DataChannel::takeMessage(const sctp::Stream::ReadResult& r, std::span<const uint8_t> bytes,
                              ReadResult* out) {
  switch (r.ppi) {
    case PPIDDCEP:
      handleDCEP(bytes.first(r.n));
      return false;
    case PPIDString:
    case PPIDBinary:
    case PPIDStringEmpty:
    case PPIDBinaryEmpty: {
      const bool text = r.ppi == PPIDString || r.ppi == PPIDStringEmpty;
      const size_t n = r.ppi == PPIDStringEmpty || r.ppi == PPIDBinaryEmpty ? 0 : r.n;
      *out = ReadResult{n, text};
      return true;
    }
    default:
      log_.Warnf("[%d] dropped a message of payload protocol %d", StreamIdentifier(), r.ppi);
      return false;
  }
}

base::Result<ReadResult> DataChannel::ReadDataChannel(std::span<uint8_t> p) {
  for (;;) {
    sctp::Stream::ReadResult r = stream_->ReadSCTP(p);
    if (r.err) {
      onReadError(r.err);
      return base::Fail(r.err);
    }
    ReadResult out;
    if (!takeMessage(r, p, &out)) continue;
    // Data from the peer also tells that it has taken our open message.
    markAcked();
    messages_received_.fetch_add(1, std::memory_order_relaxed);
    bytes_received_.fetch_add(out.n, std::memory_order_relaxed);
    return out;
  }
}

base::Result<size_t> DataChannel::ReadDataChannelMessages(std::span<const std::span<uint8_t>> bufs,
                                                          std::span<ReadResult> out) {
  const size_t most = std::min({bufs.size(), out.size(), sctp::Stream::kMaxReadMessages});
  if (most == 0) return size_t{0};
  // Every message is taken for a buffer of the smallest size, so that it fits whichever buffer
  // it ends up in below.
  size_t cap = bufs[0].size();
  for (size_t i = 1; i < most; ++i) cap = std::min(cap, bufs[i].size());
  std::array<std::span<uint8_t>, sctp::Stream::kMaxReadMessages> into;
  for (size_t i = 0; i < most; ++i) into[i] = bufs[i].first(cap);
  std::array<sctp::Stream::ReadResult, sctp::Stream::kMaxReadMessages> got;
  for (;;) {
    sctp::Stream::ReadMessagesResult r =
        stream_->ReadSCTPMessages(std::span(into).first(most), std::span(got).first(most));
    if (r.err) {
      onReadError(r.err);
      return base::Fail(r.err);
    }
    // The user messages close up over those handled on the way: each moves to the first buffer
    // not yet given to a user message (an establishment message comes rarely, so the move is
    // rare too).
    size_t kept = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < r.count; ++i) {
      if (!takeMessage(got[i], bufs[i], &out[kept])) continue;
      if (kept != i && out[kept].n > 0) std::memmove(bufs[kept].data(), bufs[i].data(), out[kept].n);
      bytes += out[kept].n;
      ++kept;
    }
    if (kept == 0) continue;
    markAcked();
    messages_received_.fetch_add(static_cast<uint32_t>(kept), std::memory_order_relaxed);
    bytes_received_.fetch_add(bytes, std::memory_order_relaxed);
    return kept;
  }
}

base::Result<size_t> DataChannel::Read(std::span<uint8_t> p) {
  auto r = ReadDataChannel(p);
  if (!r) return base::Fail(r.error());
  return r->n;
}

base::Result<size_t> DataChannel::WriteDataChannel(std::span<const uint8_t> p, bool isString) {
  static constexpr uint8_t kZero[1] = {0};
  uint32_t ppi;
  std::span<const uint8_t> payload = p;
  if (p.empty()) {
    ppi = isString ? PPIDStringEmpty : PPIDBinaryEmpty;
    payload = kZero;
  } else {
    ppi = isString ? PPIDString : PPIDBinary;
  }
  auto n = stream_->WriteSCTP(payload, ppi);
  if (!n) return base::Fail(n.error());
  messages_sent_.fetch_add(1, std::memory_order_relaxed);
  bytes_sent_.fetch_add(p.size(), std::memory_order_relaxed);
  return p.size();
}

base::Result<size_t> DataChannel::WriteDataChannelMessages(
    std::span<const std::span<const uint8_t>> msgs, bool isString) {
  for (const auto& m : msgs) {
    if (m.empty()) return ReadWriteCloser::WriteDataChannelMessages(msgs, isString);
  }
  auto n = stream_->WriteSCTPMessages(msgs, isString ? PPIDString : PPIDBinary);
  if (!n) return base::Fail(n.error());
  messages_sent_.fetch_add(static_cast<uint32_t>(msgs.size()), std::memory_order_relaxed);
  bytes_sent_.fetch_add(*n, std::memory_order_relaxed);
  return *n;
}

base::Result<size_t> DataChannel::Write(std::span<const uint8_t> p) {
  return WriteDataChannel(p, false);
}

base::Error DataChannel::Close() { return stream_->Close(); }

bool DataChannel::ReadReady() {
  std::vector<uint8_t> other;
  while (stream_->ReadReady()) {
    // An empty buffer tells the next message's kind without taking it (messages are never
    // empty on the wire); the end of the stream is a read that returns at once too.
    sctp::Stream::ReadResult head = stream_->ReadSCTP({});
    if (!base::Is(head.err, sctp::errShortBuffer)) return true;
    switch (head.ppi) {
      case PPIDString:
      case PPIDBinary:
      case PPIDStringEmpty:
      case PPIDBinaryEmpty:
        return true;
      default:
        break;
    }
    // An establishment message, or one of a payload protocol the reader never gets, is handled
    // or dropped here: a read after "ready" must find a user message, or it would wait (on the
    // association's task, for a reader served on notices).
    other.resize(head.n);
    sctp::Stream::ReadResult r = stream_->ReadSCTP(other);
    if (r.err) return true;
    ReadResult unused;
    (void)takeMessage(r, other, &unused);
  }
  return false;
}

bool DataChannel::OnReadable(std::function<void()> fn) {
  stream_->OnReadable(std::move(fn));
  return true;
}

base::Error DataChannel::SetReadDeadline(base::Time t) { return stream_->SetReadDeadline(t); }
base::Error DataChannel::SetWriteDeadline(base::Time t) { return stream_->SetWriteDeadline(t); }
base::Error DataChannel::SetDeadline(base::Time t) { return stream_->SetDeadline(t); }

}  // namespace vantrel::datachannel
