// For tests of the clock's worker pools.
#pragma once

#include "base/time.h"

namespace vantrel::base::internal {

// How long an idle pool thread waits for work before it exits (WorkerIdleExit() unless set).
void SetWorkerIdleExit(Duration d);
Duration WorkerIdleExit();
// How long timer callbacks due together wait for a busy worker before the pool grows for them
// (BacklogGrace() unless set).
void SetBacklogGrace(Duration d);
Duration BacklogGrace();
// Threads of the pool that RunTask and the virtual clock's callbacks use.
size_t TaskWorkers();

}  // namespace vantrel::base::internal
