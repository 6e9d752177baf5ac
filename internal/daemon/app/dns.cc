// The machine's name resolution as the daemon leaves it: rules a stopped daemon left behind,
// the daemon's own lookups, and the resolver rule released at stop.
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/plumbing/names.h"
#include "internal/daemon/plumbing/plumbing.h"

namespace vantrel::app {

using namespace std::chrono_literals;

void Daemon::takeBackStaleRules(bool lifted) {
  // A daemon without a TUN never sent names into one.
  if (Tun.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 15s, *clock_);
  if (!lifted) {
    // The kill switch of a stopped run still blocks this machine: its names wait with
    // everything else, until this run owns the backstop or lifts it.
    base::Result<plumbing::Ours> ours = plumbing::OursNow(ctx);
    if (ours && !ours->blocks.empty()) {
      names_left_ = true;
      cancel();
      logger_.Infof("a stopped daemon's kill switch still blocks this machine, so the DNS rule it "
                    "left stays until this run knows whether the exit is still wanted");
      return;
    }
  }
  names_left_ = false;
  base::Result<int> taken = plumbing::ForgetCatchAll(ctx);
  cancel();
  if (!taken) {
    logger_.Warnf("! could not check whether a stopped daemon left this machine's names pointing "
                  "into a tunnel: %v",
                  taken.error());
    return;
  }
  if (*taken > 0) {
    logger_.Infof("took back %d DNS rule(s) a stopped daemon left behind; until now every name "
                  "this machine looked up went into a tunnel that is gone",
                  *taken);
  }
}

}  // namespace vantrel::app
