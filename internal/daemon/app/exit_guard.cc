// The exit's carry guard.
#include "internal/daemon/app/exit_guard.h"

#include "internal/daemon/l3/plan.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::app {

carryOutcome judgeCarry(const base::Error& err) {
  if (!err) return carryWorked;
  if (base::Is(err, proxy::ErrNoTarget) || base::Is(err, proxy::ErrNoStatus)) return carryWorked;
  if (base::Is(err, proxy::ErrTunnelDead) || base::Is(err, proxy::ErrRouteDead) ||
      base::Is(err, errExitUnreachable)) {
    return carryBroke;
  }
  return carryUnknown;
}

bool placeholderTarget(const std::string& host, int) {
  base::Result<base::net::IP> ip = base::net::IP::Parse(host);
  return ip && l3::FakeRange().Contains(ip->Unmap());
}

bool exitGuard::carried(const proxy::Route& route, const base::Error& err) {
  if (!route.via_exit || placeholderTarget(route.target.host, route.target.port)) return false;
  std::lock_guard lk(mu_);
  switch (judgeCarry(err)) {
    case carryWorked:
      failed_ = 0;
      rearms_ = 0;
      return false;
    case carryUnknown:
      return false;
    case carryBroke:
      ++failed_;
      if (failed_ >= releaseAfter && !releasing_) {
        releasing_ = true;
        return true;
      }
      return false;
  }
  return false;
}

void exitGuard::released() {
  std::lock_guard lk(mu_);
  releasing_ = false;
}

void exitGuard::reset() {
  std::lock_guard lk(mu_);
  failed_ = 0;
}

void exitGuard::forgetRearms() {
  std::lock_guard lk(mu_);
  rearms_ = 0;
}

void exitGuard::refundRearm() {
  std::lock_guard lk(mu_);
  if (rearms_ > 0) --rearms_;
}

bool exitGuard::mayRearm() {
  std::lock_guard lk(mu_);
  if (rearms_ >= rearmBudget) return false;
  ++rearms_;
  return true;
}

int exitGuard::failedNow() const {
  std::lock_guard lk(mu_);
  return failed_;
}

int exitGuard::rearmsNow() const {
  std::lock_guard lk(mu_);
  return rearms_;
}

}  // namespace vantrel::app
