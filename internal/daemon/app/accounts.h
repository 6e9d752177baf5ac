// Saved accounts beside the one in use: the login a refused registration leaves held for a
// retry, and the Google sign-in flows started to add an account.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/daemon/app/actions.h"
#include "internal/daemon/screen/model.h"

namespace vantrel::app {


// How long a login refused only for its device name stays offered for a retry.
inline constexpr base::Duration kHeldLoginFor = std::chrono::seconds(600);
// How long the screens keep showing the control server reachable after an account switch.
inline constexpr base::Duration kSwitchSettle = std::chrono::seconds(2);

// Both e-mails trimmed of surrounding white space and compared ignoring case.
bool sameEmail(std::string_view a, std::string_view b);

// A held login and the Google sign-in flows. Its mutex is a leaf: never held while calling out.
class accountLogins {
 public:
  explicit accountLogins(base::Clock& clock = base::RealClock()) : clock_(&clock) {}

  // Holds a login for kHeldLoginFor, for the caller (a control-socket peer's uid; none for an
  // in-process caller) that made it, replacing anything held.
  void hold(std::string email, std::string token, bool google, std::optional<uid_t> caller);
  // The held token for this e-mail and the same caller while it is offered; else empty.
  std::string take(std::string_view email, std::optional<uid_t> caller) const;
  // The held Google login's e-mail and token for the same caller while offered; else empties.
  std::pair<std::string, std::string> takeGoogle(std::optional<uid_t> caller) const;
  // Forgets the held login (the flows stay).
  void drop();
  // Forgets the held login when it is this e-mail's.
  void dropIf(std::string_view email);
  // Makes `cancel` the newest flow's and ends the older flow (outside the lock); its number.
  uint64_t startFlow(base::CancelFunc cancel);
  // Stores the end of the newest flow; false, and nothing stored, for an older one.
  bool ended(uint64_t flow, std::string word, std::string email);
  // A copy of the latest flow's end, or none.
  std::optional<screen::GoogleEnd> googleEnd() const;

 private:
  base::Clock* clock_;
  mutable std::mutex mu_;  // a leaf
  std::string email_;
  std::string token_;  // empty: nothing held
  base::Time expires_{};
  bool google_ = false;
  std::optional<uid_t> caller_;
  base::CancelFunc flow_;
  uint64_t flows_ = 0;
  std::optional<screen::GoogleEnd> end_;
};

// The person's organisations as the screens last saw them. `refresh` is held across one whole
// refresh and taken before `mu`; `mu` is a leaf guarding only the pointer, and a stored list is
// never changed afterwards.
struct orgState {
  mutable std::mutex mu;
  std::shared_ptr<const screen::Orgs> last;
  std::mutex refresh;
};

// How long one refresh of the organisations may talk to the control server.
inline constexpr base::Duration kOrgsRefreshLimit = std::chrono::seconds(20);

// The result word of a Google sign-in's end.
std::string googleWord(const base::Error& err);

}  // namespace vantrel::app
