// The default interceptor chain of the stack and the small adapters around it: which
// interceptors every peer connection runs and what they add to the media engine (feedback types
// and header extensions), the per-connection statistics lookup, the stream description handed to
// the chain, and the writer that takes a track's packets into the chain.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "rtc/interceptor/interceptors.h"
#include "rtc/webrtc/media_engine.h"
#include "rtc/webrtc/track_local.h"

namespace vantrel::webrtc {

struct interceptorOptions {
  std::shared_ptr<base::LoggerFactory> loggerFactory;
  std::vector<interceptor::Option> nackGeneratorOptions;
  std::vector<interceptor::Option> nackResponderOptions;
  std::vector<interceptor::Option> reportReceiverOptions;
  std::vector<interceptor::Option> reportSenderOptions;
  std::vector<interceptor::Option> statsOptions;
  std::vector<interceptor::Option> twccOptions;
};
using InterceptorOption = std::function<void(interceptorOptions&)>;
InterceptorOption WithInterceptorLoggerFactory(std::shared_ptr<base::LoggerFactory> f);

// Registers, in order: NACK responder, NACK generator, receiver report, sender report,
// statistics, transport-wide congestion control sender; and their feedback and extensions.
base::Error RegisterDefaultInterceptorsWithOptions(MediaEngine& m, interceptor::Registry& r,
                                                   std::vector<InterceptorOption> options = {});
base::Error ConfigureNackWithOptions(MediaEngine& m, interceptor::Registry& r,
                                     std::vector<interceptor::Option> generator,
                                     std::vector<interceptor::Option> responder);
base::Error ConfigureTWCCSenderWithOptions(MediaEngine& m, interceptor::Registry& r,
                                           std::vector<interceptor::Option> options);
base::Error ConfigureSimulcastExtensionHeaders(MediaEngine& m);

inline constexpr std::string_view sdesMidURI = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view sdesRTPStreamIDURI =
    "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view sdesRepairRTPStreamIDURI =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

// The statistics source the default chain made for a peer connection, by its id.
std::pair<std::shared_ptr<interceptor::StatsGetter>, bool> lookupStats(const std::string& id);
void deleteStats(const std::string& id);

interceptor::StreamInfo createStreamInfo(
    const std::string& id, SSRC ssrc, SSRC ssrcRTX, SSRC ssrcFEC, PayloadType pt, PayloadType ptRTX,
    PayloadType ptFEC, const RTPCodecCapability& codec,
    const std::vector<RTPHeaderExtensionParameter>& extensions);

// Takes a track's packets into the chain's writer, once a sender has stored one; until then
// packets are dropped without an error.
class interceptorToTrackLocalWriter final : public TrackLocalWriter {
 public:
  base::Result<size_t> WriteRTP(const rtp::Header& h, std::span<const uint8_t> payload) override;
  base::Result<size_t> Write(std::span<const uint8_t> b) override;
  void store(std::shared_ptr<interceptor::RTPWriter> w) { interceptor.store(std::move(w)); }

 private:
  base::AtomicSharedPtr<interceptor::RTPWriter> interceptor;
};

}  // namespace vantrel::webrtc
