// Feeds arbitrary bytes to the establishment message reader (what a peer sends on a new stream)
// and checks that what it reads writes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtc/datachannel/message.h"

using namespace vantrel::datachannel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Parse(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  auto raw = Marshal(*m);
  if (!raw || raw->size() != size || std::memcmp(raw->data(), data, size) != 0) std::abort();
  return 0;
}
