// Waiting in real time for what another thread does in response to a test's step. Not for
// timing rules, which run on the virtual clock.
#pragma once

#include "base/eventually_test.h"

namespace vantrel::proxytest {

using base::testwait::Eventually;

}  // namespace vantrel::proxytest
