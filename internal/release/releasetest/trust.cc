#include "internal/release/releasetest/trust.h"

#include <memory>

#include "base/sync.h"
#include "internal/release/keys.h"

namespace vantrel::release {

namespace {

base::AtomicSharedPtr<const std::vector<PublicKey>>& slot() {
  static auto* s = new base::AtomicSharedPtr<const std::vector<PublicKey>>();
  return *s;
}

}  // namespace

std::shared_ptr<const std::vector<PublicKey>> keysForTesting() { return slot().load(); }

namespace releasetest {

Trust::Trust(std::vector<PublicKey> keys) {
  slot().store(std::make_shared<const std::vector<PublicKey>>(std::move(keys)));
}

Trust::~Trust() { slot().store(nullptr); }

}  // namespace releasetest
}  // namespace vantrel::release
