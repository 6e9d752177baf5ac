// Whether this daemon may install a release: only the systemd service can outlive the installer
// that replaces it and be started again by it.
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "internal/daemon/app/offer.h"

namespace vantrel::app {

bool platformCanInstall() {
  char* unit = nullptr;
  const int r = sd_pid_get_unit(getpid(), &unit);
  const bool ours = r >= 0 && unit != nullptr && std::string_view(unit) == "vantrel.service";
  free(unit);
  return ours;
}

}  // namespace vantrel::app
