#include "internal/rddesk/rddesk.h"

#include "base/format.h"
#include "base/task.h"

namespace vantrel::rddesk {

Desk::Desk(LockSource lock) : lock_(std::move(lock)) {}

void Desk::SetAllowSecure(std::function<bool()> allow) {
  std::lock_guard<std::mutex> lock(mu_);
  allow_secure_ = std::move(allow);
}

void Desk::SetOnChange(std::function<void(const std::string&)> on_change) {
  std::lock_guard<std::mutex> lock(mu_);
  on_change_ = std::move(on_change);
}

std::pair<std::string, base::Error> Desk::Attach() {
  // The lock state is read under the state's lock: a caller holding an older reading must not
  // take the decision back after a caller with a newer one has made it.
  std::lock_guard<std::mutex> lock(mu_);
  base::Result<bool> locked = lock_();
  if (!locked) return {"", base::Errorf("OpenInputDesktop: %w", locked.error())};
  std::string name = *locked ? kLockDesktop : kDefaultDesktop;

  if (name != last_) {
    last_ = name;
    last_ok_ = name == kDefaultDesktop || (allow_secure_ && allow_secure_());
    if (on_change_) {
      // A copy, so that the task never touches the state and never runs under the lock.
      base::Go("rddesk.onchange", [fn = on_change_, name] { fn(name); });
    }
  }
  if (!last_ok_) return {std::move(name), ErrRefused};
  return {std::move(name), {}};
}

Desk& Shared() {
  // Never destroyed: detached tasks may attach while the process exits.
  static Desk* desk = new Desk(LogindLockSource());
  return *desk;
}

std::pair<std::string, base::Error> Attach() { return Shared().Attach(); }

}  // namespace vantrel::rddesk
