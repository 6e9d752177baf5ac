// For tests of the clock's worker pools.
#pragma once

#include "base/time.h"

namespace vantrel::base::internal {

// How long an idle pool thread waits for work before it exits (WorkerIdleExit() unless set).
void SetWorkerIdleExit(Duration d);
Duration WorkerIdleExit();
// Threads of the pool that RunTask and the virtual clock's callbacks use.
size_t TaskWorkers();

}  // namespace vantrel::base::internal
