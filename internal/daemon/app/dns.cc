// The machine's name resolution as the daemon leaves it: rules a stopped daemon left behind,
// the daemon's own lookups, and the resolver rule released at stop.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

void Daemon::takeBackStaleRules() {
  // Filled by the split DNS: the catch-all rules a stopped daemon left in the resolver file
  // taken back, with their log lines.
}

base::Error Daemon::pinOwnLookups() {
  // Filled by own lookups: this platform cannot bind the daemon's lookups to the physical
  // interface, which the filling says in the log.
  return {};
}

void Daemon::forgetResolver() {
  // Filled by the TUN attach: the resolver rule of the attached TUN withdrawn at stop.
}

}  // namespace vantrel::app
