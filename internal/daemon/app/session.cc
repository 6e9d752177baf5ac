// The signaling session's lifecycle.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

void Daemon::makeSession(const base::Context& ctx) {
  // Filled by the signaling session: Session for the client, this device's id and Events, its
  // callbacks, start_session_ and stop_session_, and its stop among the closers.
  (void)ctx;
}

}  // namespace vantrel::app
