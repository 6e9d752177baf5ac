// Sign-in at start, for a daemon with no stored token.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

base::Result<state::State> Daemon::acquireToken(const base::Context& ctx) {
  // Filled by sign-in at start: the login door on the control socket, the app's login through
  // the web API, Google in the browser and the terminal prompt, the first one to succeed
  // registering this device (its outputs in signed_in_reg_).
  (void)ctx;
  return base::Fail(ErrNoToken);
}

}  // namespace vantrel::app
