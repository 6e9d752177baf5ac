// For tests alone: makes release::Verify trust a test's own keys. No program we ship links this
// library, and without it the built-in keys are the only ones Verify trusts.
#pragma once

#include <vector>

#include "internal/release/release.h"

namespace vantrel::release::releasetest {

// While it lives, Verify checks signatures against `keys` instead of the built-in keys.
class Trust {
 public:
  explicit Trust(std::vector<PublicKey> keys);
  ~Trust();
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;
};

}  // namespace vantrel::release::releasetest
