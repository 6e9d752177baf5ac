// Feeds arbitrary bytes to the ChannelData decoder and the stream framer.
#include <cstdint>
#include <cstdlib>

#include "rtc/turn/proto/proto.h"

using namespace vantrel::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  ChannelData cd;
  cd.raw.assign(data, data + size);
  if (!cd.Decode()) {
    if (cd.data.size() != static_cast<size_t>(cd.length) || !cd.number.Valid()) std::abort();
  }
  // Cutting a buffer into frames never claims more bytes than are there.
  while (!in.empty()) {
    auto n = NextFrameSize(in);
    if (!n) break;
    if (*n == 0 || *n > in.size()) std::abort();
    in = in.subspan(*n);
  }
  return 0;
}
