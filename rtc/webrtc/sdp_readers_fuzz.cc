// Fuzz target for the readers that pull what a peer announces out of its description: bundle,
// ICE section with its credentials and candidates, fingerprint, data section values, trickle,
// Plan B, tracks, rids, codecs and header extensions, with the codec search and RTX pairing over
// the codecs found.
#include <cstdint>
#include <string_view>

#include "rtc/webrtc/rtp_codec.h"
#include "rtc/webrtc/sdp_readers.h"
#include "rtc/webrtc/signaling.h"

namespace webrtc = vantrel::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::SessionDescription desc{webrtc::SDPType::kOffer,
                                  std::string(reinterpret_cast<const char*>(data), size), nullptr};
  if (!desc.Unmarshal()) return 0;
  const auto& d = *desc.parsed;
  (void)webrtc::extractBundleID(d);
  (void)webrtc::selectCandidateMediaSection(d);
  (void)webrtc::extractICEDetails(d, nullptr);
  (void)webrtc::extractFingerprint(d);
  (void)webrtc::hasICETrickleOption(d);
  (void)webrtc::descriptionIsPlanB(&desc, nullptr);
  (void)webrtc::descriptionPossiblyPlanB(&desc);
  for (const auto& t : webrtc::trackDetailsFromSDP(nullptr, d)) {
    (void)webrtc::trackDetailsToRTPReceiveParameters(t);
  }
  std::vector<webrtc::RTPCodecParameters> all;
  for (const auto& m : d.media) {
    (void)webrtc::getMaxMessageSize(m);
    (void)webrtc::getSctpInit(m);
    (void)webrtc::getRids(m);
    (void)webrtc::rtpExtensionsFromMediaDescription(m);
    (void)webrtc::MediaDirection(m);
    if (auto codecs = webrtc::codecsFromMediaDescription(m)) {
      all.insert(all.end(), codecs->begin(), codecs->end());
    }
  }
  for (const auto& c : all) {
    (void)webrtc::codecParametersFuzzySearch(c, all);
    (void)webrtc::findRTXPayloadType(c.PayloadType, all);
  }
  (void)webrtc::filterUnattachedRTX(all);
  (void)webrtc::findFECPayloadType(all);
  webrtc::SignalingDescriptions sd;
  sd.currentLocalDescription = desc;
  sd.currentRemoteDescription = desc;
  webrtc::TransceiverView view{"0", webrtc::RTPTransceiverDirection::kSendrecv, true, true, "s",
                               "t"};
  (void)webrtc::checkNegotiationNeeded(sd, 1, std::span(&view, 1));
  return 0;
}
