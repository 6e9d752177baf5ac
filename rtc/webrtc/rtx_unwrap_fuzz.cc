// Fuzzes the unwrapping of a retransmission (RFC 4588) read from the network: any bytes may
// arrive as an RTX packet. The packet lies at the start of a larger buffer whose tail must stay
// untouched, and an unwrapped packet keeps its header, less the fields the unwrapping rewrites,
// and is two bytes shorter.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtc/webrtc/rtp_receiver.h"

namespace webrtc = vantrel::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t slack = data[0] % 16;
  const size_t n = size - 1;
  std::vector<uint8_t> b(n + slack, 0xA5);
  std::copy_n(data + 1, n, b.begin());
  vantrel::interceptor::Attributes attrs;
  auto got = webrtc::unwrapRTX(b, n, 100, 0x0A0B0C0D, attrs);
  for (size_t i = n; i < b.size(); i++) {
    if (b[i] != 0xA5) std::abort();  // written past the packet
  }
  if (!got) return 0;
  if (*got != n - 2 || attrs.size() != 3) std::abort();
  // The version, the flags and the marker stay; the timestamp stays.
  if (b[0] != data[1] || (b[1] & 0x80) != (data[2] & 0x80)) std::abort();
  if (std::memcmp(b.data() + 4, data + 1 + 4, 4) != 0) std::abort();
  if ((b[1] & 0x7F) != 100 || b[8] != 0x0A || b[11] != 0x0D) std::abort();
  return 0;
}
