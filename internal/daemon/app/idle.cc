// The idle memory release: once every tunnel has gone quiet, the daemon gives its free memory
// back to the system.
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/memory.h"

namespace vantrel::app {

std::shared_ptr<base::Periodic> collectWhenIdle(const base::Context& ctx,
                                                std::function<bool()> idle,
                                                base::Duration interval, base::Clock& clock,
                                                std::function<void()> release) {
  if (!release) release = releaseMemory;
  return base::Periodic::Start(ctx, clock, interval,
                               [idle = std::move(idle), release = std::move(release)](base::Time) {
                                 if (idle && idle()) release();
                               });
}

}  // namespace vantrel::app
