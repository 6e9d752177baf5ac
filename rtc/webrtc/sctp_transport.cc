#include "rtc/webrtc/sctp_transport.h"

#include "rtc/sctp/udp_conn.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/data_channel.h"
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
