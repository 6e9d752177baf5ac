// The local proxy: its binding over the serve loop's stream opener.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

void Daemon::serveProxy(const base::Context& ctx, proxy::Opener open) {
  (void)ctx;
  (void)open;
}

}  // namespace vantrel::app
