// The machine's name resolution as the daemon leaves it: rules a stopped daemon left behind,
// the daemon's own lookups, and the resolver rule released at stop.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

void Daemon::takeBackStaleRules() {
  // Filled by the split DNS: the catch-all rules a stopped daemon left in the resolver file
  // taken back, with their log lines.
}

}  // namespace vantrel::app
