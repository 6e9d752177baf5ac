// Feeds arbitrary bytes to the RTP and RTCP readers (what any peer on a media path can send) and
// checks that what they read writes and reads back the same.
#include <cstdint>
#include <cstdlib>

#include "rtc/rtp/packet.h"
#include "rtc/rtp/rtcp.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  rtp::Packet p;
  if (!p.Unmarshal(in)) {
    for (uint8_t id : p.Header.GetExtensionIDs()) (void)p.Header.GetExtension(id);
    auto raw = p.Marshal();
    rtp::Packet again;
    if (again.Unmarshal(raw) || again.Header.SequenceNumber != p.Header.SequenceNumber ||
        again.Payload != p.Payload || again.Header.Extensions != p.Header.Extensions) {
      std::abort();
    }
  }
  auto parts = rtp::rtcp::Unmarshal(in);
  if (parts) {
    for (const auto& part : *parts) (void)part->DestinationSSRC();
    // Some readable parts cannot be written back (a REMB mantissa of a rate too large for the
    // writer's rounding, TWCC deltas past the symbol's range); what is written must read.
    auto raw = rtp::rtcp::Marshal(*parts);
    if (raw && !raw->empty() && !rtp::rtcp::Unmarshal(*raw)) std::abort();
  }
  return 0;
}
