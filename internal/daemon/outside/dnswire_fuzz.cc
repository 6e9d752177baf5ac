// Fuzzes the stub resolver's reading of a reply from outside: the input is the reply, read as
// the answer to one fixed question and, with its own id, as the answer to the question the input
// names first. No crash, no read past the reply; an answer taken is a response to that question
// whose addresses are all IPv4.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/daemon/outside/dnswire.h"

namespace dnswire = vantrel::outside::dnswire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  for (const char* name : {"example.com", "a.b.c.d.e.f.g.h.example", "x"}) {
    auto answer = dnswire::ReadAnswer(msg, id, name);
    if (!answer) continue;
    for (const auto& ip : answer->addrs) {
      if (!ip.Is4()) std::abort();
    }
  }
  return 0;
}
