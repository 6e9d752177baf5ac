#include "rtc/webrtc/sctp_transport.h"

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
  base::Error ServePackets(PacketHandler handle) override {
    return dtls_->ServeRecords(std::move(handle));
  }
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
  if (isStarted.exchange(true)) return {};
  const uint32_t max_message =
      remote.MaxMessageSize != 0 ? remote.MaxMessageSize : sctpMaxMessageSizeUnsetValue;

  std::shared_ptr<DTLSTransport> dtls = Transport();
  std::shared_ptr<base::net::DTLSConn> conn = dtls ? dtls->conn() : nullptr;
  if (!conn) return base::NewError("DTLS not established");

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

  auto created = sctp::ClientWithOptions(options);
  if (!created) return created.error();
  std::shared_ptr<sctp::Association> a = *created;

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
  base::Go("sctp accept loop", [self, a, channels = std::move(channels)]() mutable {
    self->acceptDataChannels(std::move(a), std::move(channels));
  });
  return {};
}

void SCTPTransport::acceptDataChannels(std::shared_ptr<sctp::Association> a,
                                       std::vector<std::shared_ptr<DataChannel>> channels) {
  std::set<uint16_t> known;
  for (const auto& dc : channels) {
    if (auto id = dc->establishedStreamID()) known.insert(*id);
  }
  for (;;) {
    {
      std::shared_lock lk(lock);
      if (sctpAssociation != a) break;
    }
    auto stream = a->AcceptStream();
    if (!stream) {
      if (base::Is(stream.error(), base::kEOF)) {
        log.Warnf("vantrel: the data channel accept loop ended: the association closed");
        break;
      }
      log.Errorf("Failed to accept data channel: %v", stream.error());
      onError(stream.error());
      onClose(stream.error());
      return;
    }
    std::shared_ptr<sctp::Stream> s = *stream;
    s->SetDefaultPayloadType(sctp::PayloadTypeWebRTCBinary);
    if (known.contains(s->StreamIdentifier())) continue;
    auto self = shared_from_this();
    base::Go("sctp open accepted", [self, a, s] { self->openAccepted(a, s); });
  }
  onClose({});
}

void SCTPTransport::openAccepted(std::shared_ptr<sctp::Association> a,
                                 std::shared_ptr<sctp::Stream> s) {
  datachannel::Config cfg;
  cfg.LoggerFactory = api_->settingEngine.LoggerFactory;
  datachannel::AcceptOptions opts;
  // A stream that never sends its open message would otherwise hold this task for ever.
  opts.openTimeout = kAcceptOpenTimeout;
  if (std::shared_ptr<DTLSTransport> dtls = Transport()) {
    const DTLSRole role = dtls->role();
    if (role == DTLSRole::kClient || role == DTLSRole::kServer) {
      opts.dtlsClient = role == DTLSRole::kClient;
    }
  }
  auto dc = datachannel::DataChannel::Server(s, cfg, opts);
  if (!dc) {
    log.Errorf("vantrel: stream %d opened no data channel (still accepting others): %v",
               s->StreamIdentifier(), dc.error());
    (void)s->Close();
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
                                 api_->settingEngine.LoggerFactory->NewLogger("ortc"));
  if (!ch) {
    if (base::Error err = (*dc)->Close()) log.Errorf("Failed to close invalid data channel: %v", err);
    log.Errorf("Failed to accept data channel: %v", ch.error());
    onError(ch.error());
    return;
  }
  std::shared_ptr<base::Signal> handled = onDataChannel(*ch);
  handled->Wait();
  (*ch)->handleOpen(*dc, true, false);

  std::function<void(std::shared_ptr<DataChannel>)> opened;
  {
    std::unique_lock lk(lock);
    ++dataChannelsOpened;
    opened = onDataChannelOpenedHandler;
  }
  if (opened) opened(*ch);
}

std::shared_ptr<base::Signal> SCTPTransport::onDataChannel(const std::shared_ptr<DataChannel>& dc) {
  std::function<void(std::shared_ptr<DataChannel>)> handler;
  {
    std::unique_lock lk(lock);
    dataChannels.push_back(dc);
    ++dataChannelsAccepted;
    if (auto id = dc->ID()) dataChannelIDsUsed.insert(*id);
    handler = onDataChannelHandler;
  }
  auto done = std::make_shared<base::Signal>();
  if (handler && dc) {
    base::Go("data channel handler", [handler, dc, done] {
      handler(dc);
      done->Raise();
    });
  } else {
    done->Raise();
  }
  return done;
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
