// Fuzzes the decoder of the frames a peer sends on the UDP channel. No crash; whatever it
// accepts is written again by the encoder and reads back as the same frame, with the address as
// the same IP when the host is an IP literal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/net/addr.h"
#include "internal/daemon/proxy/udpframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::proxy;
  namespace net = vantrel::base::net;
  const std::span<const uint8_t> input(data, size);
  auto f = ParseUDPFrame(input);
  if (!f) return 0;

  std::vector<uint8_t> again;
  if (f->kind == UDPKindClose) {
    AppendUDPClose(again, f->flow);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    return 0;
  }
  if (f->kind != UDPKindDatagram || f->target.port < 1 || f->target.port > 65535) std::abort();
  if (f->data.size() > MaxDatagram || f->target.host.empty()) std::abort();
  if (f->data.data() < data || f->data.data() + f->data.size() != data + size) std::abort();
  if (AppendUDPDatagram(again, f->flow, f->target, f->data)) std::abort();
  // Every host that reads as an IP literal is written as an address, every other as a name.
  const bool literal = net::IP::Parse(f->target.host).has_value();
  if (literal != (again[8] != kAtypDomain)) std::abort();
  auto back = ParseUDPFrame(again);
  if (!back || back->kind != f->kind || back->flow != f->flow ||
      back->target.port != f->target.port ||
      !std::equal(back->data.begin(), back->data.end(), f->data.begin(), f->data.end())) {
    std::abort();
  }
  if (back->target.host != f->target.host) {
    // Only an IP literal may change its text (case, a zone, a mapped form); never its address.
    auto a = net::IP::Parse(f->target.host);
    auto b = net::IP::Parse(back->target.host);
    if (!a || !b || a->WithZone("") != *b) std::abort();
  }
  return 0;
}
