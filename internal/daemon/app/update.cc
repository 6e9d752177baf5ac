// The update that was installed before this start: reported at start, and the front end that
// ran before it opened again.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

void Daemon::reportUpdateAttempt() {
  // Filled by self-update: the outcome of the last update attempt in the state directory's
  // "update" folder, logged, and its record kept for reopenAfterUpdate.
}

void Daemon::reopenAfterUpdate() {
  // Filled by self-update: the front end named by the last attempt's record ("open" or "tray")
  // started again in the console user's session.
}

}  // namespace vantrel::app
