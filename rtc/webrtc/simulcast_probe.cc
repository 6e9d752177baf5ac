#include "rtc/webrtc/rtp_transceiver.h"
#include "rtc/webrtc/undeclared_media.h"

namespace vantrel::webrtc {

base::Result<simulcastProbe::Verdict> simulcastProbe::Add(std::span<const uint8_t> packet) {
  auto ids = handleUnknownRTPPacket(packet, mid_id_, rid_id_, rsid_id_);
  if (!ids) return base::Fail(ids.error());
  mid_ = std::move(ids->mid);
  rid_ = std::move(ids->rid);
  rsid_ = std::move(ids->rsid);
  if (!mid_.empty() && (!rid_.empty() || !rsid_.empty())) return Verdict::kFound;
  if (ids->paddingOnly) return Verdict::kMore;
  return ++counted_ >= simulcastProbeCount ? Verdict::kFailed : Verdict::kMore;
}

}  // namespace vantrel::webrtc
