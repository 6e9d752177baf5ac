// The receiving side of a transceiver, as far as the transceivers and the negotiation need it:
// a receiver of one kind over the connection's DTLS transport, tied to its transceiver, that
// can be stopped. Reading remote tracks builds on this.
#pragma once

#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/sync.h"
#include "rtc/webrtc/rtp_codec.h"

namespace vantrel::webrtc {

class API;
class DTLSTransport;
class RTPTransceiver;

VANTREL_SENTINEL(errRTPReceiverDTLSTransportNil, "DTLSTransport must not be nil");

class RTPReceiver {
 public:
  RTPReceiver(RTPCodecType kind, std::shared_ptr<DTLSTransport> transport,
              std::shared_ptr<const API> api);

  RTPCodecType Kind() const { return kind_; }
  std::shared_ptr<DTLSTransport> Transport() const { return transport_; }
  // Ends the receiver; later calls do nothing.
  base::Error Stop();
  bool stopped() const { return closed_.Raised(); }
  // Whether the receiver has begun receiving a remote track.
  bool haveReceived() const { return received_.Raised(); }

  void setRTPTransceiver(const std::shared_ptr<RTPTransceiver>& t);
  std::shared_ptr<RTPTransceiver> transceiver() const;

 private:
  const RTPCodecType kind_;
  const std::shared_ptr<DTLSTransport> transport_;
  const std::shared_ptr<const API> api_;
  base::Signal closed_;
  base::Signal received_;
  mutable std::mutex mu_;
  std::weak_ptr<RTPTransceiver> transceiver_;  // guarded by mu_
};

}  // namespace vantrel::webrtc
