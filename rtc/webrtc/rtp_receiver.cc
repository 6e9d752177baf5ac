#include "rtc/webrtc/rtp_receiver.h"

#include "rtc/webrtc/api.h"
#include "rtc/webrtc/dtls_transport.h"

namespace vantrel::webrtc {

RTPReceiver::RTPReceiver(RTPCodecType kind, std::shared_ptr<DTLSTransport> transport,
                         std::shared_ptr<const API> api)
    : kind_(kind), transport_(std::move(transport)), api_(std::move(api)) {}

base::Error RTPReceiver::Stop() {
  closed_.Raise();
  return {};
}

void RTPReceiver::setRTPTransceiver(const std::shared_ptr<RTPTransceiver>& t) {
  std::lock_guard lk(mu_);
  transceiver_ = t;
}

std::shared_ptr<RTPTransceiver> RTPReceiver::transceiver() const {
  std::lock_guard lk(mu_);
  return transceiver_.lock();
}

base::Result<std::shared_ptr<RTPReceiver>> API::NewRTPReceiver(
    RTPCodecType kind, std::shared_ptr<DTLSTransport> transport) const {
  if (!transport) return base::Fail(errRTPReceiverDTLSTransportNil);
  return std::make_shared<RTPReceiver>(kind, std::move(transport), shared_from_this());
}

}  // namespace vantrel::webrtc
