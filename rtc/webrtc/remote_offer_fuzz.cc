// Fuzzes what a peer connection does with a remote offer, which arrives from another device
// through signaling: the offer is set as the remote description and answered. Setting or
// answering may refuse the offer, but must not crash, and an answer that is made must read back
// as SDP. Nothing is gathered: no local description is ever set, and multicast DNS is off so
// that ".local" candidates in an offer send no query to the network.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "rtc/webrtc/api.h"
#include "rtc/webrtc/peer_connection.h"
#include "rtc/webrtc/setting_engine.h"

namespace webrtc = vantrel::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  static const auto api = [] {
    webrtc::SettingEngine s;
    s.SetICEMulticastDNSMode(vantrel::ice::MulticastDNSMode::kDisabled);
    return webrtc::NewAPI({webrtc::WithSettingEngine(std::move(s))});
  }();
  auto pc = api->NewPeerConnection({});
  if (!pc) std::abort();
  const std::string sdp(reinterpret_cast<const char*>(data), size);
  if (!(*pc)->SetRemoteDescription({webrtc::SDPType::kOffer, sdp, nullptr})) {
    if (auto answer = (*pc)->CreateAnswer()) {
      if (!answer->Unmarshal()) std::abort();
    }
  }
  (void)(*pc)->Close();
  return 0;
}
