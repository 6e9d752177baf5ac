// Lane datagrams as a viewer receives them, cut from the input by its length bytes, go through a
// gate and the audio test: nothing may crash, no frame may pass the reader's cap, and a frame
// made of the input's own bytes comes back whole through a fresh gate in any piece order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/rdwire/rdwire.h"

namespace rdwire = vantrel::rdwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  rdwire::Gate gate;
  while (in.size() >= 2) {
    size_t n = std::min<size_t>(size_t(in[0]) << 8 | in[1], in.size() - 2);
    auto dgram = in.subspan(2, n);
    in = in.subspan(2 + n);
    uint32_t seq;
    std::span<const uint8_t> unit;
    if (rdwire::ParseAudio(dgram, &seq, &unit)) {
      if (unit.empty()) std::abort();
      continue;
    }
    auto out = gate.Add(dgram);
    if (out.frame && out.frame->Data.size() > rdwire::kMaxFrameBytes) std::abort();
    if (out.ok && !out.frame) std::abort();
  }

  std::span<const uint8_t> frame(data, size);
  auto pieces = rdwire::Split(uint32_t(size), size % 2 == 0, uint8_t(size), frame);
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) std::swap(pieces[i], pieces[i + 1]);
  rdwire::Gate fresh;
  rdwire::Gate::Result last;
  for (const auto& p : pieces) last = fresh.Add(p);
  if (!last.frame || last.frame->Data.size() != size ||
      !std::equal(frame.begin(), frame.end(), last.frame->Data.begin()) ||
      last.ok != (size % 2 == 0)) {
    std::abort();
  }
  return 0;
}
