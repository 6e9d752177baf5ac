// Fuzzes the parsers of what a peer sends before anything is admitted: the label of a stream
// and the credit messages of flow control. No crash, and whatever a parser accepts reads back
// the same from its own text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/label/label.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::proxy;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto ask = ParseLabel(input)) {
    if (input.size() > kMaxLabel) std::abort();
    std::string again;
    if (input.starts_with(kTCPPrefix)) {
      if (!ask->door.empty() || !ask->lane.empty()) std::abort();
      again = ask->target.Label();
      if (ask->target.port < 1 || ask->target.port > 65535 || ask->target.host.empty()) std::abort();
    } else {
      if (ask->door.empty() || !(ask->target == Target{})) std::abort();
      if (!ask->lane.empty() && !ValidLaneToken(ask->lane)) std::abort();
      again = DoorLabel(ask->lane.empty() ? ask->door : ask->door + "/" + ask->lane);
    }
    if (again.size() > input.size()) std::abort();
    auto back = ParseLabel(again);
    if (!back || !(*back == *ask)) std::abort();
    if (!IsForwardLabel(input)) std::abort();
  }

  if (auto credit = ParseCredit(std::span<const uint8_t>(data, size))) {
    const std::string text = "c" + std::to_string(*credit);
    auto back = ParseCredit(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!back || *back != *credit) std::abort();
  }
  return 0;
}
