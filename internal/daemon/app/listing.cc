// What the daemon prints at start and the options every tunnel attempt is made with.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

void Daemon::printDirectory(const base::Context& ctx) {
  // Filled by the directory listing: the account's devices, one a line, on standard output.
  (void)ctx;
}

void Daemon::fillConnectOptions(const config::DaemonEnv& env, const Options& opts) {
  // Filled by the connect options: Connect from the client, the session, the identity, the
  // environment, the recorder and the verification flags of opts, with routeWalked as its
  // OnRouteWalked.
  (void)env, (void)opts;
}

}  // namespace vantrel::app
