// Doors: the door servers this daemon starts and the stream layer's doors of this device.
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/rd_host.h"

namespace vantrel::app {

void Daemon::startDoorServers() {
  // The remote-desktop host in the console session; it outlives the daemon (the service's
  // unit ends it with the daemon), only the keeper's task ends here.
  std::function<void()> stop = summonDoorServers({door_socket_, Dir, config_dir_, logger_, ""});
  if (stop) closers_.push_back({"remote desktop keeper", std::move(stop)});
}

std::shared_ptr<proxy::Doors> Daemon::remoteDoors() { return doorsOfThisDevice(); }

}  // namespace vantrel::app
