// Fuzzes the one-line messages another device sends in a record exchange and a throughput probe
// (the ask, the reply head, the probe's ask): whatever the bytes, no crash; whatever decodes
// encodes to a line that decodes to the same values; a probe ask's limits stay within the
// largest test, however large or negative the numbers asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/daemon/diag/exchange.h"
#include "internal/daemon/diag/probe.h"

using vantrel::diag::Ask;
using vantrel::diag::ProbeAsk;
using vantrel::diag::Reply;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto ask = Ask::Decode(line)) {
    auto again = Ask::Decode(ask->JSON());
    if (!again || again->since != ask->since || again->kinds != ask->kinds ||
        again->about != ask->about) {
      abort();
    }
  }
  if (auto reply = Reply::Decode(line)) {
    auto again = Reply::Decode(reply->JSON());
    if (!again || again->v != reply->v || again->self != reply->self || again->on != reply->on) {
      abort();
    }
  }
  if (auto probe = ProbeAsk::Decode(line)) {
    const ProbeAsk::Limits l = probe->limits();
    if (l.time <= vantrel::base::Duration::zero() || l.time > vantrel::diag::ProbeMaxTime ||
        l.bytes <= 0 || l.bytes > vantrel::diag::ProbeMaxBytes) {
      abort();
    }
    auto again = ProbeAsk::Decode(probe->JSON());
    if (!again || again->dir != probe->dir || again->max_ms != probe->max_ms ||
        again->max_bytes != probe->max_bytes) {
      abort();
    }
  }
  return 0;
}
