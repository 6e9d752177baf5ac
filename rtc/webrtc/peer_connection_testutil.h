// Test and benchmark support for peer connections: loopback settings, the wait for a complete
// gathering, and a whole offer and answer exchange between two connections of one process.
#pragma once

#include <memory>
#include <optional>

#include "base/eventually_test.h"
#include "rtc/webrtc/ice_testutil.h"
#include "rtc/webrtc/peer_connection.h"

namespace vantrel::webrtc::testutil {

inline SettingEngine DetachingLoopback(std::shared_ptr<base::LogSink> sink = nullptr) {
  SettingEngine s = LoopbackSettings(std::move(sink));
  s.DetachDataChannels();
  return s;
}

inline std::shared_ptr<PeerConnection> NewPC(SettingEngine s, const Configuration& c = {}) {
  auto api = NewAPI({WithSettingEngine(std::move(s))});
  auto pc = api->NewPeerConnection(c);
  return pc ? *pc : nullptr;
}

// The local description once every candidate has been gathered (no trickling).
inline std::optional<SessionDescription> GatheredLocal(PeerConnection& pc) {
  if (!base::testwait::Eventually(
          [&] { return pc.ICEGatheringState() == ICEGatheringState::kComplete; })) {
    return std::nullopt;
  }
  return pc.LocalDescription();
}

// offerer offers (with opts), answerer answers; descriptions carry every candidate.
inline base::Error Negotiate(PeerConnection& offerer, PeerConnection& answerer,
                             const OfferOptions* opts = nullptr) {
  auto offer = offerer.CreateOffer(opts);
  if (!offer) return offer.error();
  if (base::Error err = offerer.SetLocalDescription(*offer)) return err;
  auto local = GatheredLocal(offerer);
  if (!local) return base::NewError("the offerer never completed gathering");
  SessionDescription remoteOffer{local->Type, local->SDP, nullptr};
  if (base::Error err = answerer.SetRemoteDescription(remoteOffer)) return err;
  auto answer = answerer.CreateAnswer();
  if (!answer) return answer.error();
  if (base::Error err = answerer.SetLocalDescription(*answer)) return err;
  auto localAnswer = GatheredLocal(answerer);
  if (!localAnswer) return base::NewError("the answerer never completed gathering");
  SessionDescription remoteAnswer{localAnswer->Type, localAnswer->SDP, nullptr};
  return offerer.SetRemoteDescription(remoteAnswer);
}

}  // namespace vantrel::webrtc::testutil
