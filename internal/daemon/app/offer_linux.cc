// Whether this daemon may install a release: only the systemd service can outlive the installer
// that replaces it and be started again by it.
#include "internal/daemon/app/offer.h"
#include "internal/daemon/app/selfupdate/selfupdate.h"

namespace vantrel::app {

bool platformCanInstall() { return selfupdate::runsAsService(); }

}  // namespace vantrel::app
