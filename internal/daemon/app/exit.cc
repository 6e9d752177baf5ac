// Exit routing as the daemon core holds it: built at start, released at stop.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

void Daemon::buildExitRouting() {
  // Filled by the exit routing: the escape list from the hosts of Cloud, kept outside the
  // tunnel, and the exit route table.
}

void Daemon::releaseExitRouting() {
  // Filled by the exit routing: the capture routes and the kill switch taken down.
}

}  // namespace vantrel::app
