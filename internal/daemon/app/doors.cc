// Doors: the door servers this daemon starts, the stream layer's doors of this device, and the
// file page that a peer reaches as a target.
#include "base/net/addr.h"
#include "base/text.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/rd_host.h"
#include "internal/daemon/filepage/filepage.h"

namespace vantrel::app {

void Daemon::startDoorServers() {
  // The remote-desktop host in the console session; it outlives the daemon (the service's
  // unit ends it with the daemon), only the keeper's task ends here.
  std::function<void()> stop = summonDoorServers({door_socket_, Dir, config_dir_, logger_, ""});
  if (stop) closers_.push_back({"remote desktop keeper", std::move(stop)});
}

std::shared_ptr<proxy::Doors> Daemon::remoteDoors() {
  // Filled by the doors: the in-process doors ("diag", "speed", "resolve") before the registered
  // door servers of door_table_. Until then a peer's door stream finds no door.
  return nullptr;
}

std::string Daemon::offerOf(const proxy::Ask& ask) {
  // Filled by admission: the offer an ask falls under.
  (void)ask;
  return "";
}

proxy::Admission Daemon::admits(const base::Context& ctx, const std::string& peer_id,
                                const proxy::Ask& ask) {
  // Filled by admission: the directory's admission words of the peer. Until then nothing is
  // admitted, so that no peer reaches this machine's targets or doors unchecked.
  (void)ctx, (void)peer_id, (void)ask;
  return {};
}

bool Daemon::knowsWhy(const std::string& peer_id) {
  // Filled by admission: whether the peer's directory entry lists "WHY".
  (void)peer_id;
  return false;
}

proxy::DialFunc dialOfferedFilePage(std::shared_ptr<proxy::Doors> doors, proxy::DialFunc local) {
  if (!local) local = proxy::DialLocal;
  if (!doors) return local;
  return [doors = std::move(doors), local = std::move(local)](
             const base::Context& ctx,
             std::string_view address) -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto hp = base::net::SplitHostPort(address);
    if (hp && base::text::EqualFold(hp->first, "localhost") &&
        hp->second == std::to_string(filepage::kPort)) {
      return doors->Dial(ctx, "files", "", "");
    }
    return local(ctx, address);
  };
}

}  // namespace vantrel::app
