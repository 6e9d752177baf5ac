#include "rtc/webrtc/setting_engine.h"

#include <atomic>
#include <memory>

#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {

base::Result<NetworkType> getNetworkType(ice::NetworkType t) {
  const int v = static_cast<int>(t);
  if (v >= 1 && v <= 4) return static_cast<NetworkType>(v);
  return base::Fail(base::Errorf("%w: %s", errUnknownNetworkType, "Unknown"));
}

RenominationOption WithManualRenomination() {
  return [](renominationSettings& s) { s.manual = true; };
}

NominationValueGenerator DefaultNominationValueGenerator() {
  auto counter = std::make_shared<std::atomic<uint32_t>>(0);
  return [counter] { return counter->fetch_add(1, std::memory_order_relaxed) + 1; };
}

base::Error SettingEngine::SetICERenomination(const std::vector<RenominationOption>& options) {
  renominationSettings copy = renomination;
  for (const RenominationOption& option : options) {
    if (option) option(copy);
  }
  if (copy.automaticInterval && *copy.automaticInterval <= base::Duration(0)) {
    return errRenominationIntervalNotPositive;
  }
  if (!copy.generator) copy.generator = DefaultNominationValueGenerator();
  renomination.enabled = true;
  renomination.generator = std::move(copy.generator);
  renomination.automatic = !copy.manual;
  renomination.manual = false;
  renomination.automaticInterval = copy.automaticInterval;
  renomination.attributeType = copy.attributeType;
  return {};
}

}  // namespace vantrel::webrtc
