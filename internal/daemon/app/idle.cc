// The idle memory release: once every tunnel has gone quiet, the daemon gives its free memory
// back to the system.
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/memory.h"

namespace vantrel::app {

void collectWhenIdle(const base::Context& ctx, std::function<bool()> idle, base::Duration interval,
                     base::Clock& clock, std::function<void()> release) {
  if (!release) release = releaseMemory;
  std::shared_ptr<base::Ticker> ticker = clock.NewTicker(interval);
  for (;;) {
    if (base::Select({base::OnRecv(ticker->C()), base::OnDone(ctx)}) != 0) break;
    if (idle && idle()) release();
  }
  ticker->Stop();
}

}  // namespace vantrel::app
