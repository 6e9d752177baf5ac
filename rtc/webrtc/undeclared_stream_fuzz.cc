// Fuzzes what the first packets of a stream with an unknown SSRC pass through before it is bound
// to a track: the payload type looked up in a media engine with the default codecs, then the mid,
// rid and repaired-rid header extensions read packet after packet until the stream is named or
// the passes run out. The input is a series of packets, each preceded by a two-byte length, with
// the three extension ids in its first three bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/webrtc/media_engine.h"
#include "rtc/webrtc/undeclared_media.h"

namespace webrtc = vantrel::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto engine = [] {
    auto m = std::make_shared<webrtc::MediaEngine>();
    if (m->RegisterDefaultCodecs()) std::abort();
    return m;
  }();
  if (size < 3) return 0;
  webrtc::simulcastProbe probe(data[0], data[1], data[2]);
  std::span<const uint8_t> rest(data + 3, size - 3);
  bool first = true;
  while (rest.size() >= 2) {
    const size_t n = std::min<size_t>((size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
    std::span<const uint8_t> packet = rest.subspan(2, n);
    rest = rest.subspan(2 + n);
    if (first) {
      first = false;
      if (packet.size() < 4) return 0;
      auto params =
          engine->getRTPParametersByPayloadType(packet[1] & webrtc::rtpPayloadTypeBitmask);
      if (params && params->Codecs.empty()) std::abort();
    }
    auto verdict = probe.Add(packet);
    if (!verdict) continue;  // not RTP: the probe reports it and a stream would end here
    if (*verdict == webrtc::simulcastProbe::Verdict::kFound) {
      if (probe.mid().empty() || (probe.rid().empty() && probe.rsid().empty())) std::abort();
      break;
    }
    if (*verdict == webrtc::simulcastProbe::Verdict::kFailed) {
      if (probe.counted() != webrtc::simulcastProbeCount) std::abort();
      break;
    }
  }
  return 0;
}
