#include "rtc/webrtc/sctp_transport.h"

#include "rtc/webrtc/api.h"
#include "rtc/webrtc/data_channel.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {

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
