// For tests of the clock's worker pools.
#pragma once

#include "base/time.h"

namespace vantrel::base::internal {

// How long an idle pool thread waits for work before it exits (10 s unless set).
void SetWorkerIdleExit(Duration d);

}  // namespace vantrel::base::internal
