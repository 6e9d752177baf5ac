// Feeds arbitrary bytes to the DNS message reader (what any host on the link can send us) and
// checks that what it reads writes and reads back to the same message.
#include <cstdint>
#include <cstdlib>

#include "rtc/mdns/message.h"

using namespace vantrel::mdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Parse(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  for (const auto* section : {&m->answers, &m->authorities, &m->additionals}) {
    for (const Resource& r : *section) (void)r.Address();
  }
  auto raw = Marshal(*m);
  // Names read from the wire may hold dots inside a label or be empty (the root), which the
  // writer refuses; everything else must survive the round trip.
  if (!raw) return 0;
  auto again = Parse(*raw);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
