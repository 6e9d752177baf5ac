#include "rtc/webrtc/sctp_transport.h"

#include <list>
#include <unordered_map>

#include "base/task.h"
#include "rtc/datachannel/datachannel.h"
#include "rtc/sctp/config.h"
#include "rtc/sctp/udp_conn.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/data_channel.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {

namespace {

class DTLSBatchConn final : public base::net::Conn, public sctp::BatchConn {
 public:
  explicit DTLSBatchConn(std::shared_ptr<base::net::DTLSConn> dtls) : dtls_(std::move(dtls)) {}

  base::Error Close() override { return dtls_->Close(); }
  base::Error CloseWrite() override { return dtls_->CloseWrite(); }
  base::Error SetDeadline(base::Time t) override { return dtls_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return dtls_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return dtls_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return dtls_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return dtls_->RemoteAddr(); }

  base::Result<size_t> ReadPackets(std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes) override {
    return dtls_->ReadRecords(bufs, sizes);
  }
  bool CanServePackets() const override { return dtls_->CanServeRecords(); }
  base::Error BeginServePackets(PacketHandler handle, HandOverEnd handed_over) override {
    return dtls_->BeginServeRecords(std::move(handle), std::move(handed_over));
  }
  base::Error FinishServePackets() override { return dtls_->FinishServeRecords(); }
  base::Error WritePackets(std::span<const std::vector<uint8_t>> pkts) override {
    views_.resize(pkts.size());  // only the association's one writing loop calls this
    for (size_t i = 0; i < pkts.size(); ++i) views_[i] = pkts[i];
    base::Error err = dtls_->WriteRecords(views_);
    views_.clear();
    return err;
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return dtls_->Read(p); }
  base::Error DoWrite(std::span<const uint8_t> p) override { return dtls_->Write(p); }

 private:
  const std::shared_ptr<base::net::DTLSConn> dtls_;
  std::vector<std::span<const uint8_t>> views_;
};

}  // namespace

std::string_view String(SCTPTransportState s) {
  switch (s) {
    case SCTPTransportState::kConnecting: return "connecting";
    case SCTPTransportState::kConnected: return "connected";
    case SCTPTransportState::kClosed: return "closed";
    default: return "unknown";
  }
}

std::shared_ptr<base::net::Conn> sctpConnOverDTLS(std::shared_ptr<base::net::DTLSConn> dtls) {
  return std::make_shared<DTLSBatchConn>(std::move(dtls));
}

std::shared_ptr<SCTPTransport> API::NewSCTPTransport(std::shared_ptr<DTLSTransport> dtls) const {
  return std::make_shared<SCTPTransport>(SCTPTransport::Key(), shared_from_this(), std::move(dtls));
}

SCTPTransport::SCTPTransport(Key, std::shared_ptr<const API> api,
                             std::shared_ptr<DTLSTransport> dtls)
    : api_(std::move(api)),
      log(api_->settingEngine.LoggerFactory ? api_->settingEngine.LoggerFactory->NewLogger("ortc")
                                            : base::Logger()),
      dtlsTransport(std::move(dtls)) {}

std::shared_ptr<DTLSTransport> SCTPTransport::Transport() const {
  std::shared_lock lk(lock);
  return dtlsTransport;
}

SCTPTransportState SCTPTransport::State() const {
  std::shared_lock lk(lock);
  return state;
}

uint16_t SCTPTransport::MaxChannels() {
  std::unique_lock lk(lock);
  return maxChannels.value_or(sctpMaxChannels);
}

void SCTPTransport::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::unique_lock lk(lock);
  onDataChannelHandler = std::move(handler);
}

std::shared_ptr<sctp::Association> SCTPTransport::association() const {
  std::shared_lock lk(lock);
  return sctpAssociation;
}

void SCTPTransport::setAssociation(std::shared_ptr<sctp::Association> a) {
  std::unique_lock lk(lock);
  sctpAssociation = std::move(a);
  state = sctpAssociation ? SCTPTransportState::kConnected : SCTPTransportState::kClosed;
}

base::Error SCTPTransport::generateAndSetDataChannelID(DTLSRole role, std::optional<uint16_t>* id) {
  uint32_t candidate = role == DTLSRole::kClient ? 0 : 1;
  std::unique_lock lk(lock);
  const uint32_t max = maxChannels.value_or(sctpMaxChannels);
  for (; candidate < max - 1; candidate += 2) {
    if (dataChannelIDsUsed.contains(static_cast<uint16_t>(candidate))) continue;
    dataChannelIDsUsed.insert(static_cast<uint16_t>(candidate));
    *id = static_cast<uint16_t>(candidate);
    return {};
  }
  return rtcerr::Operation(ErrMaxDataChannelID);
}

void SCTPTransport::reserveDataChannelID(uint16_t id) {
  std::unique_lock lk(lock);
  dataChannelIDsUsed.insert(id);
}

}  // namespace vantrel::webrtc

namespace vantrel::webrtc {

namespace {

std::string_view ModeText(sctp::PartialReliabilityMode m) {
  switch (m) {
    case sctp::PartialReliabilityMode::PartialReliabilityModeForwardTSN: return "forward-tsn";
    case sctp::PartialReliabilityMode::PartialReliabilityModeIForwardTSN: return "i-forward-tsn";
    default: return "none";
  }
}

}  // namespace

base::Error SCTPTransport::Start(const SCTPCapabilities& remote) {
  auto begun = BeginStart(remote);
  if (!begun) return begun.error();
  if (!*begun) return {};
  return FinishStart(std::move(*begun));
}

base::Result<std::shared_ptr<sctp::Association>> SCTPTransport::BeginStart(
    const SCTPCapabilities& remote) {
  if (isStarted.exchange(true)) return std::shared_ptr<sctp::Association>();
  const uint32_t max_message =
      remote.MaxMessageSize != 0 ? remote.MaxMessageSize : sctpMaxMessageSizeUnsetValue;

  std::shared_ptr<DTLSTransport> dtls = Transport();
  std::shared_ptr<base::net::DTLSConn> conn = dtls ? dtls->conn() : nullptr;
  if (!conn) return base::Fail(base::NewError("DTLS not established"));

  const SettingEngine& se = api_->settingEngine;
  std::vector<sctp::ClientOption> options = {
      sctp::WithNetConn(sctpConnOverDTLS(conn)),
      sctp::WithLoggerFactory(se.LoggerFactory),
      sctp::WithMTU(sctpOutboundMTU),
      sctp::WithMaxMessageSize(max_message),
  };
  if (se.sctp.maxReceiveBufferSize != 0) {
    options.push_back(sctp::WithMaxReceiveBufferSize(se.sctp.maxReceiveBufferSize));
  }
  if (se.sctp.enableZeroChecksum) options.push_back(sctp::WithEnableZeroChecksum(true));
  if (se.detach.DataChannels && se.dataChannelBlockWrite) {
    options.push_back(sctp::WithBlockWrite(true));
  }
  auto ms = [](base::Duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           1'000'000.0;
  };
  if (se.sctp.rtoMax > base::Duration::zero()) {
    options.push_back(sctp::WithRTOMax(ms(se.sctp.rtoMax)));
  }
  if (se.sctp.minCwnd != 0) options.push_back(sctp::WithMinCwnd(se.sctp.minCwnd));
  if (se.sctp.fastRtxWnd != 0) options.push_back(sctp::WithFastRtxWnd(se.sctp.fastRtxWnd));
  if (se.sctp.cwndCAStep != 0) options.push_back(sctp::WithCwndCAStep(se.sctp.cwndCAStep));
  if (se.sctp.lossTolerant) options.push_back(sctp::WithLossTolerant(true));
  if (!se.sctp.congestionControl.empty()) {
    options.push_back(sctp::WithCongestionControl(se.sctp.congestionControl));
  }
  if (se.sctp.holDuplicate) options.push_back(sctp::WithHOLDuplicate(true));
  if (se.sctp.rtoMin > base::Duration::zero()) {
    options.push_back(sctp::WithRTOMin(ms(se.sctp.rtoMin)));
  }
  if (!localSctpInit.empty() && !remote.sctpInit.empty()) {
    options.push_back(sctp::WithSNAP(
        localSctpInit, std::vector<uint8_t>(remote.sctpInit.begin(), remote.sctpInit.end())));
  }

  auto created = sctp::StartClientWithOptions(options);
  if (!created) return base::Fail(created.error());
  return *created;
}

base::Error SCTPTransport::FinishStart(std::shared_ptr<sctp::Association> a) {
  if (base::Error err = a->AwaitEstablished()) return err;

  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::unique_lock lk(lock);
    sctpAssociation = a;
    state = SCTPTransportState::kConnected;
    channels = dataChannels;
  }
  uint32_t opened = 0;
  auto self = shared_from_this();
  for (const auto& dc : channels) {
    if (dc->ReadyState() != DataChannelState::kConnecting) continue;
    if (base::Error err = dc->open(self)) {
      log.Warnf("failed to open data channel: %s", err);
      continue;
    }
    ++opened;
  }
  {
    std::unique_lock lk(lock);
    dataChannelsOpened += opened;
  }
  (void)startAcceptLoop(std::move(a), std::move(channels));
  return {};
}

base::TaskHandle SCTPTransport::startAcceptLoop(
    std::shared_ptr<sctp::Association> a, std::vector<std::shared_ptr<DataChannel>> channels) {
  auto self = shared_from_this();
  return base::Go("sctp accept loop",
                  [self, a = std::move(a), channels = std::move(channels)]() mutable {
                    self->acceptDataChannels(std::move(a), std::move(channels));
                  });
}

base::Clock& SCTPTransport::clock() const {
  return api_->settingEngine.Clock ? *api_->settingEngine.Clock : base::RealClock();
}

// One association's accept loop. The streams the peer opens wait here for their open message,
// each without a thread of its own: the association's read loop says when one has its message in
// (or has ended), the timer when the oldest has waited too long, and the loop's one task does
// the rest.
struct SCTPTransport::AcceptLoop {
  // What the read loop and the timer hand over. They never take the transport's lock: Stop holds
  // it while the association ends, and so waits for the read loop.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool poked = true;   // guarded by mu; the accept queue is looked at first
    bool fired = false;  // guarded by mu
    std::vector<std::shared_ptr<sctp::Stream>> ready;  // guarded by mu
    void Poke(bool timer = false) {
      {
        std::lock_guard lk(mu);
        poked = true;
        fired |= timer;
      }
      cv.notify_one();
    }
    void Ready(std::shared_ptr<sctp::Stream> s) {
      {
        std::lock_guard lk(mu);
        poked = true;
        ready.push_back(std::move(s));
      }
      cv.notify_one();
    }
  };
  struct Pending {
    std::shared_ptr<sctp::Stream> stream;
    base::Time deadline;
  };

  std::shared_ptr<sctp::Association> association;
  std::set<uint16_t> known;  // negotiated channels' streams
  datachannel::AcceptOptions options;
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  std::list<Pending> pending;  // oldest first: all wait the same time
  std::unordered_map<const sctp::Stream*, std::list<Pending>::iterator> waiting;
  // Streams of the channels accepted, for the cap; pruned of ended ones when the cap is near.
  std::vector<std::weak_ptr<sctp::Stream>> opened;
  bool pruned = false;  // this turn
  std::shared_ptr<base::Timer> timer;
  std::optional<base::Time> armed;

  size_t openChannels() {
    if (!pruned && opened.size() + pending.size() >= kMaxOpenChannels) {
      pruned = true;
      std::erase_if(opened, [](const std::weak_ptr<sctp::Stream>& w) {
        auto s = w.lock();
        return !s || s->State() != sctp::StreamStateOpen;
      });
    }
    return opened.size();
  }
};

template <typename... A>
void SCTPTransport::logRefusal(std::string_view format, const A&... args) {
  uint64_t held = 0;
  if (!refusalLog.Allow(clock().Now(), &held)) return;
  if (held > 0) log.Errorf("vantrel: %d more refused data channel streams were not logged", held);
  log.Errorf(format, args...);
}

void SCTPTransport::acceptDataChannels(std::shared_ptr<sctp::Association> a,
                                       std::vector<std::shared_ptr<DataChannel>> channels) {
  AcceptLoop loop;
  loop.association = a;
  for (const auto& dc : channels) {
    if (auto id = dc->establishedStreamID()) loop.known.insert(*id);
  }
  if (std::shared_ptr<DTLSTransport> dtls = Transport()) {
    const DTLSRole role = dtls->role();
    if (role == DTLSRole::kClient || role == DTLSRole::kServer) {
      loop.options.dtlsClient = role == DTLSRole::kClient;
    }
  }
  a->OnAcceptReady([wake = loop.wake] { wake->Poke(); });
  base::Clock& clk = clock();
  base::Error failed;
  bool ended = false;
  for (;;) {
    {
      std::shared_lock lk(lock);
      if (sctpAssociation != a) break;
    }
    std::vector<std::shared_ptr<sctp::Stream>> ready;
    bool fired;
    {
      std::unique_lock lk(loop.wake->mu);
      loop.wake->cv.wait(lk, [&] { return loop.wake->poked; });
      loop.wake->poked = false;
      fired = std::exchange(loop.wake->fired, false);
      ready.swap(loop.wake->ready);
    }
    if (fired) loop.armed.reset();
    loop.pruned = false;
    // Waiting streams whose message came first: they make room for the new ones.
    for (const auto& s : ready) openAccepted(loop, s);
    for (;;) {
      auto next = a->TryAcceptStream();
      if (!next) {
        if (base::Is(next.error(), base::kEOF)) {
          ended = true;
        } else {
          failed = next.error();
        }
        break;
      }
      if (!*next) break;
      admitStream(loop, *next);
    }
    if (failed || ended) break;
    const base::Time now = clk.Now();
    while (!loop.pending.empty() && loop.pending.front().deadline <= now) {
      std::shared_ptr<sctp::Stream> s = loop.pending.front().stream;
      logRefusal("vantrel: stream %d opened no data channel (still accepting others): %v",
                 s->StreamIdentifier(),
                 base::Errorf("no open message within %v", kAcceptOpenTimeout));
      refuseStream(loop, s);
    }
    if (loop.pending.empty()) {
      if (loop.timer) loop.timer->Stop();
      loop.armed.reset();
    } else if (loop.armed != loop.pending.front().deadline) {
      loop.armed = loop.pending.front().deadline;
      const base::Duration d = std::max(*loop.armed - clk.Now(), base::Duration::zero());
      if (loop.timer) {
        loop.timer->Reset(d);
      } else {
        loop.timer = clk.AfterFunc(d, [wake = loop.wake] { wake->Poke(true); });
      }
    }
  }
  a->OnAcceptReady(nullptr);
  if (loop.timer) loop.timer->Stop();
  for (const auto& p : loop.pending) p.stream->OnReadable(nullptr);
  if (failed) {
    log.Errorf("Failed to accept data channel: %v", failed);
    onError(failed);
    onClose(failed);
    return;
  }
  if (ended) log.Warnf("vantrel: the data channel accept loop ended: the association closed");
  onClose({});
}

void SCTPTransport::admitStream(AcceptLoop& loop, const std::shared_ptr<sctp::Stream>& s) {
  s->SetDefaultPayloadType(sctp::PayloadTypeWebRTCBinary);
  const uint16_t id = s->StreamIdentifier();
  if (loop.known.contains(id)) return;
  if (loop.openChannels() + loop.pending.size() >= kMaxOpenChannels) {
    logRefusal(
        "vantrel: stream %d refused: %d data channels are open or opening, the most one "
        "association holds",
        id, loop.opened.size() + loop.pending.size());
    (void)loop.association->RefuseStream(s);
    return;
  }
  // The open message usually comes whole in the stream's first packet: answered at once.
  if (s->ReadReady()) {
    answer(loop, s);
    return;
  }
  if (loop.pending.size() >= kMaxPendingOpens) {
    logRefusal(
        "vantrel: stream %d refused: %d streams already wait for their open message, the "
        "most one association holds",
        id, loop.pending.size());
    (void)loop.association->RefuseStream(s);
    return;
  }
  loop.pending.push_back({s, clock().Now() + kAcceptOpenTimeout});
  loop.waiting[s.get()] = std::prev(loop.pending.end());
  // May run at once, here: the stream is then handled on the loop's next turn.
  s->OnReadable([wake = loop.wake, weak = std::weak_ptr<sctp::Stream>(s)] {
    if (auto stream = weak.lock()) wake->Ready(std::move(stream));
  });
}

void SCTPTransport::refuseStream(AcceptLoop& loop, const std::shared_ptr<sctp::Stream>& s) {
  if (auto it = loop.waiting.find(s.get()); it != loop.waiting.end()) {
    loop.pending.erase(it->second);
    loop.waiting.erase(it);
  }
  s->OnReadable(nullptr);
  (void)loop.association->RefuseStream(s);
}

void SCTPTransport::openAccepted(AcceptLoop& loop, const std::shared_ptr<sctp::Stream>& s) {
  auto it = loop.waiting.find(s.get());
  // Refused or opened already; or a notice that came before the message was taken whole.
  if (it == loop.waiting.end() || !s->ReadReady()) return;
  loop.pending.erase(it->second);
  loop.waiting.erase(it);
  s->OnReadable(nullptr);
  answer(loop, s);
}

void SCTPTransport::answer(AcceptLoop& loop, const std::shared_ptr<sctp::Stream>& s) {
  datachannel::Config cfg;
  cfg.LoggerFactory = api_->settingEngine.LoggerFactory;
  auto dc = datachannel::DataChannel::Answer(s, cfg, loop.options);
  if (!dc) {
    logRefusal("vantrel: stream %d opened no data channel (still accepting others): %v",
               s->StreamIdentifier(), dc.error());
    (void)loop.association->RefuseStream(s);
    return;
  }
  const datachannel::Config& got = (*dc)->config();
  DataChannelParameters p;
  p.ID = s->StreamIdentifier();
  p.Label = got.Label;
  p.Protocol = got.Protocol;
  p.Negotiated = false;
  const uint16_t reliability = static_cast<uint16_t>(got.ReliabilityParameter & 0xffff);
  switch (got.ChannelType) {
    case datachannel::ChannelTypeReliableUnordered: p.Ordered = false; break;
    case datachannel::ChannelTypePartialReliableRexmit:
      p.Ordered = true;
      p.MaxRetransmits = reliability;
      break;
    case datachannel::ChannelTypePartialReliableRexmitUnordered:
      p.Ordered = false;
      p.MaxRetransmits = reliability;
      break;
    case datachannel::ChannelTypePartialReliableTimed:
      p.Ordered = true;
      p.MaxPacketLifeTime = reliability;
      break;
    case datachannel::ChannelTypePartialReliableTimedUnordered:
      p.Ordered = false;
      p.MaxPacketLifeTime = reliability;
      break;
    default: p.Ordered = true; break;
  }
  auto ch = api_->newDataChannel(p, shared_from_this(),
                                 api_->settingEngine.LoggerFactory
                                     ? api_->settingEngine.LoggerFactory->NewLogger("ortc")
                                     : base::Logger());
  if (!ch) {
    if (base::Error err = (*dc)->Close()) log.Errorf("Failed to close invalid data channel: %v", err);
    log.Errorf("Failed to accept data channel: %v", ch.error());
    onError(ch.error());
    return;
  }
  loop.opened.push_back(s);
  // The handler runs to its end before the channel's open notification fires, so what it
  // installed sees it.
  onDataChannel(*ch, [self = shared_from_this(), ch = *ch, dc = *dc] {
    ch->handleOpen(dc, true, false);
    std::function<void(std::shared_ptr<DataChannel>)> opened;
    {
      std::unique_lock lk(self->lock);
      ++self->dataChannelsOpened;
      opened = self->onDataChannelOpenedHandler;
    }
    if (opened) opened(ch);
  });
}

void SCTPTransport::onDataChannel(const std::shared_ptr<DataChannel>& dc,
                                  std::function<void()> then) {
  std::function<void(std::shared_ptr<DataChannel>)> handler;
  {
    std::unique_lock lk(lock);
    dataChannels.push_back(dc);
    ++dataChannelsAccepted;
    if (auto id = dc->ID()) dataChannelIDsUsed.insert(*id);
    handler = onDataChannelHandler;
  }
  if (handler && dc) {
    base::Go("data channel handler", [handler, dc, then = std::move(then)] {
      handler(dc);
      then();
    });
  } else {
    then();
  }
}

void SCTPTransport::onError(const base::Error& err) {
  std::function<void(const base::Error&)> h;
  {
    std::shared_lock lk(lock);
    h = onErrorHandler;
  }
  if (h) base::Go("sctp error handler", [h, err] { h(err); });
}

void SCTPTransport::onClose(const base::Error& err) {
  std::function<void(const base::Error&)> h;
  {
    std::shared_lock lk(lock);
    h = onCloseHandler;
  }
  if (h) base::Go("sctp close handler", [h, err] { h(err); });
}

base::Error SCTPTransport::Stop() {
  std::unique_lock lk(lock);
  if (!sctpAssociation) return {};
  sctpAssociation->Abort("");
  endedBytesSent = sctpAssociation->BytesSent();
  endedBytesReceived = sctpAssociation->BytesReceived();
  sctpAssociation.reset();
  state = SCTPTransportState::kClosed;
  return {};
}

int64_t SCTPTransport::BufferedAmount() {
  std::unique_lock lk(lock);
  return sctpAssociation ? sctpAssociation->BufferedAmount() : 0;
}

std::vector<uint8_t> SCTPTransport::GetSctpInit() {
  if (localSctpInit.empty()) {
    const SettingEngine& se = api_->settingEngine;
    std::vector<sctp::ClientOption> options;
    if (se.sctp.maxReceiveBufferSize != 0) {
      options.push_back(sctp::WithMaxReceiveBufferSize(se.sctp.maxReceiveBufferSize));
    }
    if (se.sctp.enableZeroChecksum) options.push_back(sctp::WithEnableZeroChecksum(true));
    auto token = sctp::GenerateOutOfBandToken(options);
    if (token) {
      localSctpInit = std::move(*token);
    } else {
      log.Warnf("Failed to create sctp-init: %v", token.error());
      localSctpInit.clear();
    }
  }
  return localSctpInit;
}

std::pair<SCTPTransportMetadata, bool> SCTPTransport::Metadata() const {
  std::shared_ptr<sctp::Association> a = association();
  if (!a) return {{}, false};
  auto [m, ok] = a->Metadata();
  if (!ok) return {{}, false};
  SCTPTransportMetadata out;
  out.MessageInterleavingEnabled = m.MessageInterleavingEnabled;
  out.PartialReliabilityMode = std::string(ModeText(m.PartialReliabilityMode));
  out.ZeroChecksumSendingEnabled = m.ZeroChecksumSendingEnabled;
  out.ZeroChecksumReceivingEnabled = m.ZeroChecksumReceivingEnabled;
  return {out, true};
}

SCTPTransportStats SCTPTransport::Stats() const {
  SCTPTransportStats s;
  s.Timestamp = statsTimestampNow();
  s.Type = "sctp-transport";
  s.ID = "sctpTransport";
  std::shared_ptr<sctp::Association> a;
  {
    std::shared_lock lk(lock);
    a = sctpAssociation;
    s.BytesSent = endedBytesSent;
    s.BytesReceived = endedBytesReceived;
  }
  if (!a) return s;
  s.BytesSent = a->BytesSent();
  s.BytesReceived = a->BytesReceived();
  s.SmoothedRoundTripTime = a->SRTT() * 0.001;
  s.CongestionWindow = a->CWND();
  s.ReceiverWindow = a->RWND();
  s.MTU = a->MTU();
  if (auto [m, ok] = Metadata(); ok) {
    s.Metadata = std::make_shared<const SCTPTransportMetadata>(std::move(m));
  }
  return s;
}

void SCTPTransport::collectStats(const std::shared_ptr<statsReportCollector>& collector) const {
  collector->Collecting();
  auto s = std::make_shared<SCTPTransportStats>(Stats());
  const std::string id = s->ID;
  collector->Collect(id, std::move(s));
}

void SCTPTransport::PathChanged() {
  if (auto a = association()) a->PathChanged();
}

base::Result<base::Duration> SCTPTransport::Heartbeat(const base::Context& ctx) {
  std::shared_ptr<sctp::Association> a = association();
  if (!a) return base::Fail(sctp::ErrHeartbeatNotEstablished);
  return a->Heartbeat(ctx);
}

int64_t SCTPTransport::PendingBytes() const {
  auto a = association();
  return a ? a->PendingBytes() : 0;
}

std::pair<uint64_t, uint64_t> SCTPTransport::Retransmits() const {
  auto a = association();
  return a ? a->Retransmits() : std::pair<uint64_t, uint64_t>{0, 0};
}

std::pair<uint64_t, uint64_t> SCTPTransport::LossJudgments() const {
  auto a = association();
  return a ? a->LossJudgments() : std::pair<uint64_t, uint64_t>{0, 0};
}

sctp::WireCounts SCTPTransport::WireCounts() const {
  auto a = association();
  return a ? a->WireCounts() : sctp::WireCounts{};
}

sctp::SendStall SCTPTransport::SendStall() const {
  auto a = association();
  return a ? a->SendStall() : sctp::SendStall{};
}

std::pair<sctp::SendState, bool> SCTPTransport::SendState() const {
  auto a = association();
  if (!a) return {sctp::SendState{}, false};
  return {a->SendState(), true};
}

}  // namespace vantrel::webrtc
