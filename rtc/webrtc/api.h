// The API object: the factory of the stack's transports and the holder of the settings they
// read (the setting engine, the media engine, the interceptor registry and chain). Filled in by
// NewAPI and not changed after, so transports read it from any task without a lock.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "rtc/webrtc/certificate.h"
#include "rtc/webrtc/interceptor.h"
#include "rtc/webrtc/media_engine.h"
#include "rtc/webrtc/setting_engine.h"

namespace vantrel::webrtc {

class DTLSTransport;
class DTLSICETransport;
class ICEGatherer;
struct ICEGatherOptions;
class SCTPTransport;
class DataChannel;
struct DataChannelParameters;
class PeerConnection;
class RTPReceiver;
class RTPSender;
class TrackLocal;
struct Configuration;

class API : public std::enable_shared_from_this<API> {
 public:
  SettingEngine settingEngine;
  std::shared_ptr<MediaEngine> mediaEngine;
  std::shared_ptr<interceptor::Registry> interceptorRegistry;
  std::shared_ptr<interceptor::Interceptor> interceptor;

  // A peer connection with its four transports, the configuration merged over the defaults.
  // Nothing it built is left running when it fails.
  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      const Configuration& configuration) const;
  // A DTLS transport in the new state over ice. An expired certificate fails with an
  // InvalidAccessError; with none, a P-256 key and a certificate for it are generated.
  base::Result<std::shared_ptr<DTLSTransport>> NewDTLSTransport(
      std::shared_ptr<DTLSICETransport> ice, std::vector<Certificate> certificates) const;
  // A gatherer in the new state; every server's URLs are checked first (the first failure is
  // returned and nothing is made).
  base::Result<std::shared_ptr<ICEGatherer>> NewICEGatherer(const ICEGatherOptions& opts) const;
  // An SCTP transport over dtls, connecting, with no association yet.
  std::shared_ptr<SCTPTransport> NewSCTPTransport(std::shared_ptr<DTLSTransport> dtls) const;
  // A channel in the connecting state; a label over 65535 bytes is refused with a TypeError.
  // The transport is the accepting one for a channel the peer opened, none for our own.
  base::Result<std::shared_ptr<DataChannel>> newDataChannel(
      const DataChannelParameters& params, std::shared_ptr<SCTPTransport> transport,
      base::Logger log) const;
  // A sender for the track with SSRCs drawn now; track and transport are required.
  base::Result<std::shared_ptr<RTPSender>> NewRTPSender(
      std::shared_ptr<TrackLocal> track, std::shared_ptr<DTLSTransport> transport) const;
  // A receiver of the kind; the transport is required.
  base::Result<std::shared_ptr<RTPReceiver>> NewRTPReceiver(
      RTPCodecType kind, std::shared_ptr<DTLSTransport> transport) const;
};

using APIOption = std::function<void(API&)>;

// Applies the options in order; a missing logger factory, media engine, registry or chain is
// filled in. Never fails.
std::shared_ptr<API> NewAPI(const std::vector<APIOption>& options = {});
// The API keeps its own copy of the settings: later changes to s do not reach it.
APIOption WithSettingEngine(SettingEngine s);

}  // namespace vantrel::webrtc
