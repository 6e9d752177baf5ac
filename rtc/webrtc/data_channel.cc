#include "rtc/webrtc/data_channel.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/task.h"
#include "rtc/sctp/queues.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"
#include "rtc/webrtc/sctp_transport.h"

namespace vantrel::webrtc {

namespace {

constexpr uint32_t kDefaultMaxMessageSize = 1073741823;
constexpr size_t kLabelLimit = 65535;
constexpr uint16_t kPriority = 256;

// Unix nanoseconds, strictly increasing in the process: two channels made within one nanosecond
// (or across a step of the wall clock) still get ids of their own.
int64_t UniqueStamp() {
  static std::atomic<int64_t> last{0};
  int64_t now = base::RealClock().Now().time_since_epoch().count();
  int64_t prev = last.load();
  while (true) {
    const int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

}  // namespace

std::string_view String(DataChannelState s) {
  switch (s) {
    case DataChannelState::kConnecting: return "connecting";
    case DataChannelState::kOpen: return "open";
    case DataChannelState::kClosing: return "closing";
    case DataChannelState::kClosed: return "closed";
    default: return "unknown";
  }
}

std::string MarshalText(DataChannelState s) { return std::string(String(s)); }

DataChannelState UnmarshalDataChannelState(std::string_view text) {
  for (auto s : {DataChannelState::kConnecting, DataChannelState::kOpen, DataChannelState::kClosing,
                 DataChannelState::kClosed}) {
    if (text == String(s)) return s;
  }
  return DataChannelState::kUnknown;
}

base::Result<std::shared_ptr<DataChannel>> API::newDataChannel(
    const DataChannelParameters& params, std::shared_ptr<SCTPTransport> transport,
    base::Logger log) const {
  if (params.Label.size() > kLabelLimit) return base::Fail(rtcerr::Type(ErrStringSizeLimit));
  return std::make_shared<DataChannel>(DataChannel::Key(), shared_from_this(), params,
                                       std::move(transport), std::move(log));
}

DataChannel::DataChannel(Key, std::shared_ptr<const API> api, const DataChannelParameters& params,
                         std::shared_ptr<SCTPTransport> transport, base::Logger log)
    : api_(std::move(api)),
      statsID_("DataChannel-" + std::to_string(UniqueStamp())),
      label(params.Label),
      ordered(params.Ordered),
      maxPacketLifeTime(params.MaxPacketLifeTime),
      maxRetransmits(params.MaxRetransmits),
      protocol(params.Protocol),
      negotiated(params.Negotiated),
      id(params.ID),
      sctpTransport(std::move(transport)),
      log(std::move(log)) {}

bool DataChannel::detachEnabled() const { return api_->settingEngine.detach.DataChannels; }

uint32_t DataChannel::maxMessageSize() const {
  const uint32_t m = api_->settingEngine.sctp.maxMessageSize;
  return m != 0 ? m : kDefaultMaxMessageSize;
}

base::Error DataChannel::open(const std::shared_ptr<SCTPTransport>& transport) {
  std::shared_ptr<sctp::Association> association = transport->association();
  if (!association) return errSCTPNotEstablished;

  std::unique_lock lk(mu);
  if (sctpTransport) return {};
  sctpTransport = transport;

  datachannel::Config cfg;
  if (maxRetransmits) {
    cfg.ChannelType = ordered ? datachannel::ChannelTypePartialReliableRexmit
                              : datachannel::ChannelTypePartialReliableRexmitUnordered;
    cfg.ReliabilityParameter = *maxRetransmits;
  } else if (maxPacketLifeTime) {
    cfg.ChannelType = ordered ? datachannel::ChannelTypePartialReliableTimed
                              : datachannel::ChannelTypePartialReliableTimedUnordered;
    cfg.ReliabilityParameter = *maxPacketLifeTime;
  } else {
    cfg.ChannelType =
        ordered ? datachannel::ChannelTypeReliable : datachannel::ChannelTypeReliableUnordered;
    cfg.ReliabilityParameter = 0;
  }
  cfg.Priority = kPriority;
  cfg.Label = label;
  cfg.Protocol = protocol;
  cfg.Negotiated = negotiated;
  cfg.LoggerFactory = api_->settingEngine.LoggerFactory;

  if (!id) {
    lk.unlock();
    std::shared_ptr<DTLSTransport> dtls = transport->Transport();
    const DTLSRole role = dtls ? dtls->role() : DTLSRole::kClient;
    std::optional<uint16_t> chosen;
    if (base::Error err = transport->generateAndSetDataChannelID(role, &chosen)) return err;
    lk.lock();
    id = chosen;
  }
  auto dc = datachannel::DataChannel::Dial(association, *id, cfg);
  if (!dc) return dc.error();
  (*dc)->SetBufferedAmountLowThreshold(bufferedAmountLowThreshold);
  (*dc)->OnBufferedAmountLow(onBufferedAmountLow);
  const bool already_negotiated = negotiated;
  lk.unlock();
  handleOpen(*dc, false, already_negotiated);
  return {};
}

std::optional<uint16_t> DataChannel::establishedStreamID() const {
  std::shared_lock lk(mu);
  if (!dataChannel) return std::nullopt;
  return dataChannel->StreamIdentifier();
}

void DataChannel::handleOpen(std::shared_ptr<datachannel::DataChannel> dc, bool is_remote,
                             bool is_already_negotiated) {
  std::unique_lock lk(mu);
  if (isGracefulClosed) {
    lk.unlock();
    if (base::Error err = dc->Close()) {
      log.Errorf("Failed to close DataChannel that was closed during connecting state %v", err);
    }
    onClose();
    return;
  }
  dataChannel = dc;
  const uint64_t threshold = bufferedAmountLowThreshold;
  std::function<void()> low = onBufferedAmountLow;
  lk.unlock();
  setReadyState(DataChannelState::kOpen);

  if (detachEnabled() || is_remote || is_already_negotiated) {
    dc->SetBufferedAmountLowThreshold(threshold);
    dc->OnBufferedAmountLow(low);
    onOpen();
  } else {
    std::weak_ptr<DataChannel> weak = weak_from_this();
    dc->OnOpen([weak] {
      if (auto self = weak.lock()) self->onOpen();
    });
  }

  lk.lock();
  if (isGracefulClosed) return;
  if (!detachEnabled()) {
    readLoopActive = std::make_shared<base::Signal>();
    auto self = shared_from_this();
    base::Go("datachannel read loop", [self] { self->readLoop(); });
  }
}

void DataChannel::OnOpen(std::function<void()> handler) {
  std::shared_ptr<base::Once> once;
  std::function<void()> fn;
  {
    std::unique_lock lk(mu);
    openHandlerOnce = std::make_shared<base::Once>();
    onOpenHandler = std::move(handler);
    once = openHandlerOnce;
    fn = onOpenHandler;
  }
  if (ReadyState() != DataChannelState::kOpen || !fn) return;
  auto self = shared_from_this();
  base::Go("datachannel open handler", [self, once, fn] {
    once->Do([&] {
      fn();
      self->checkDetachAfterOpen();
    });
  });
}

void DataChannel::onOpen() {
  std::shared_ptr<base::Once> once;
  std::function<void()> fn;
  {
    std::shared_lock lk(mu);
    if (isGracefulClosed || !onOpenHandler) return;
    once = openHandlerOnce;
    fn = onOpenHandler;
  }
  auto self = shared_from_this();
  base::Go("datachannel open handler", [self, once, fn] {
    once->Do([&] {
      fn();
      self->checkDetachAfterOpen();
    });
  });
}

void DataChannel::checkDetachAfterOpen() {
  std::shared_lock lk(mu);
  if (detachEnabled() && !detachCalled) {
    log.Warnf("webrtc.DetachDataChannels() enabled but didn't Detach, call Detach from OnOpen");
  }
}

void DataChannel::onClose() {
  std::function<void()> fn;
  {
    std::shared_lock lk(mu);
    fn = onCloseHandler;
  }
  if (!fn) return;
  auto self = shared_from_this();
  base::Go("datachannel close handler", [self, fn] { self->closeHandlerOnce.Do(fn); });
}

void DataChannel::onMessage(const DataChannelMessage& m) {
  std::function<void(const DataChannelMessage&)> fn;
  {
    std::shared_lock lk(mu);
    if (isGracefulClosed) return;
    fn = onMessageHandler;
  }
  if (fn) fn(m);
}

void DataChannel::onError(const base::Error& err) {
  std::function<void(const base::Error&)> fn;
  {
    std::shared_lock lk(mu);
    if (isGracefulClosed) return;
    fn = onErrorHandler;
  }
  if (!fn) return;
  base::Go("datachannel error handler", [fn, err] { fn(err); });
}

void DataChannel::readLoop() {
  std::shared_ptr<datachannel::DataChannel> dc;
  {
    std::shared_lock lk(mu);
    dc = dataChannel;
  }
  std::vector<uint8_t> buf(65535);
  const uint32_t limit = maxMessageSize();
  base::Error end;
  while (!end) {
    auto r = dc->ReadDataChannel(buf);
    if (!r && base::Is(r.error(), sctp::errShortBuffer)) {
      // The message stays queued; the stream tells its length through the count it gives.
      auto cut = dc->stream()->ReadSCTP(std::span<uint8_t>());
      const size_t need = cut.n;
      if (need < limit) {
        buf.resize(std::max(buf.size() * 2, need));
        continue;
      }
      log.Errorf("Incoming DataChannel message larger then Max Message size %v", limit);
      end = r.error();
      break;
    }
    if (!r) {
      end = r.error();
      break;
    }
    DataChannelMessage m;
    m.IsString = r->isString;
    m.Data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->n));
    onMessage(m);
  }
  setReadyState(DataChannelState::kClosed);
  if (!base::Is(end, base::kEOF)) onError(end);
  // A stream left open and unread would fill the association's receive window, which every
  // channel shares: reset it, so the peer stops sending on it.
  if (base::Error err = dc->Close(); err && !base::Is(err, sctp::ErrStreamClosed)) {
    log.Debugf("Failed to reset the stream of a DataChannel whose reading ended: %v", err);
  }
  onClose();
  std::shared_ptr<base::Signal> active;
  {
    std::unique_lock lk(mu);
    active = readLoopActive;
  }
  if (active) active->Raise();
}

base::Result<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>>
DataChannel::DetachWithDeadline() {
  std::shared_ptr<datachannel::DataChannel> dc;
  std::shared_ptr<SCTPTransport> transport;
  {
    std::unique_lock lk(mu);
    if (!detachEnabled()) return base::Fail(errDetachNotEnabled);
    if (!dataChannel) return base::Fail(errDetachBeforeOpened);
    detachCalled = true;
    dc = dataChannel;
    transport = sctpTransport;
  }
  if (transport) {
    std::unique_lock lk(transport->lock);
    std::erase_if(transport->dataChannels,
                  [this](const std::shared_ptr<DataChannel>& c) { return c.get() == this; });
  }
  return std::static_pointer_cast<datachannel::ReadWriteCloserDeadliner>(dc);
}

base::Result<std::shared_ptr<datachannel::ReadWriteCloser>> DataChannel::Detach() {
  auto dc = DetachWithDeadline();
  if (!dc) return base::Fail(dc.error());
  return std::static_pointer_cast<datachannel::ReadWriteCloser>(*dc);
}

base::Error DataChannel::Close() { return close(false); }
base::Error DataChannel::GracefulClose() { return close(true); }

base::Error DataChannel::close(bool graceful) {
  std::shared_ptr<base::Signal> wait;
  std::shared_ptr<datachannel::DataChannel> dc;
  {
    std::unique_lock lk(mu);
    isGracefulClosed = true;
    if (graceful) wait = readLoopActive;
    dc = dataChannel;
  }
  auto finish = [&](base::Error err) {
    if (wait) wait->Wait();
    return err;
  };
  if (ReadyState() == DataChannelState::kClosed) return finish({});
  setReadyState(DataChannelState::kClosing);
  if (!dc) return finish({});
  return finish(dc->Close());
}

std::string DataChannel::Label() const {
  std::shared_lock lk(mu);
  return label;
}
std::string DataChannel::Protocol() const {
  std::shared_lock lk(mu);
  return protocol;
}
std::optional<uint16_t> DataChannel::ID() const {
  std::shared_lock lk(mu);
  return id;
}
bool DataChannel::Ordered() const {
  std::shared_lock lk(mu);
  return ordered;
}
std::optional<uint16_t> DataChannel::MaxPacketLifeTime() const {
  std::shared_lock lk(mu);
  return maxPacketLifeTime;
}
std::optional<uint16_t> DataChannel::MaxRetransmits() const {
  std::shared_lock lk(mu);
  return maxRetransmits;
}
bool DataChannel::Negotiated() const {
  std::shared_lock lk(mu);
  return negotiated;
}
uint64_t DataChannel::BufferedAmount() const {
  std::shared_lock lk(mu);
  return dataChannel ? dataChannel->BufferedAmount() : 0;
}
DataChannelState DataChannel::ReadyState() const { return readyState.load(); }

void DataChannel::OnClose(std::function<void()> handler) {
  std::unique_lock lk(mu);
  onCloseHandler = std::move(handler);
}
void DataChannel::OnMessage(std::function<void(const DataChannelMessage&)> handler) {
  std::unique_lock lk(mu);
  onMessageHandler = std::move(handler);
}
void DataChannel::OnError(std::function<void(const base::Error&)> handler) {
  std::unique_lock lk(mu);
  onErrorHandler = std::move(handler);
}
void DataChannel::SetBufferedAmountLowThreshold(uint64_t th) {
  std::unique_lock lk(mu);
  bufferedAmountLowThreshold = th;
  if (dataChannel) dataChannel->SetBufferedAmountLowThreshold(th);
}
void DataChannel::OnBufferedAmountLow(std::function<void()> handler) {
  std::unique_lock lk(mu);
  onBufferedAmountLow = handler;
  if (dataChannel) dataChannel->OnBufferedAmountLow(std::move(handler));
}

void DataChannel::collectStats(const std::shared_ptr<statsReportCollector>& collector) {
  collector->Collecting();
  std::unique_lock lk(mu);
  auto s = std::make_shared<DataChannelStats>();
  s->Timestamp = statsTimestampNow();
  s->Type = "data-channel";
  s->ID = statsID_;
  s->Label = label;
  s->Protocol = protocol;
  s->DataChannelIdentifier = id ? *id : 0;
  s->State = static_cast<int>(ReadyState());
  if (dataChannel) {
    s->MessagesSent = dataChannel->MessagesSent();
    s->BytesSent = dataChannel->BytesSent();
    s->MessagesReceived = dataChannel->MessagesReceived();
    s->BytesReceived = dataChannel->BytesReceived();
  }
  collector->Collect(statsID_, std::move(s));
}

}  // namespace vantrel::webrtc
