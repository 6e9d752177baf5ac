// The kill switch's block: while the exit is wanted and the capture cannot be laid onto the TUN
// (a lay that failed, or the TUN gone), each IPv4 half is an unreachable route instead, so that
// this machine's traffic fails at once rather than leave on its own line. The escapes that could
// be laid stay.
#include <algorithm>

#include "internal/daemon/app/exit_routes.h"

namespace vantrel::app {

base::Error exitRoutes::block(const base::Context& ctx) {
  if (tun.empty()) return {};
  std::unique_lock lk(mu);
  onExit published([this] { publish(); });
  return blockLocked(ctx);
}

base::Error exitRoutes::blockLocked(const base::Context& ctx) {
  const bool tunGone = table->deviceGone(tun);
  std::vector<base::Error> errs;
  for (const base::net::Prefix& half : halfRoutes()) {
    auto it = std::find_if(laid.begin(), laid.end(), [&](const route& r) {
      return (r.kind == kindCapture || r.kind == kindBlocked) && r.dst == half;
    });
    if (it != laid.end() && (it->kind == kindBlocked || !tunGone)) continue;
    if (base::Error err = table->block(ctx, half)) {
      errs.push_back(err);
      continue;
    }
    // The block replaced the capture of the same half, where there was one.
    const route blocked{kindBlocked, "", half, base::net::IP(), false};
    if (it != laid.end()) {
      *it = blocked;
    } else {
      laid.push_back(blocked);
    }
  }
  return base::Join(errs);
}

base::Error exitRoutes::unblock(const base::Context& ctx) {
  if (tun.empty()) return {};
  std::unique_lock lk(mu);
  onExit published([this] { publish(); });
  std::vector<base::Error> errs;
  std::vector<route> kept;
  for (const route& r : laid) {
    if (r.kind != kindBlocked) {
      kept.push_back(r);
      continue;
    }
    if (base::Error err = take(ctx, r)) {
      errs.push_back(err);
      kept.push_back(r);
    }
  }
  laid = std::move(kept);
  return base::Join(errs);
}

}  // namespace vantrel::app
