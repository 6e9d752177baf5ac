// The exit's carry guard: judges every stream the capture opens through the exit, and asks for
// the exit to be released once it stops carrying. Also the budget of automatic re-arms.
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"
#include "internal/daemon/proxy/router.h"

namespace vantrel::app {

enum carryOutcome : int { carryWorked = 0, carryBroke = 1, carryUnknown = 2 };

inline constexpr int releaseAfter = 1;  // broken carries that release the exit
inline constexpr int rearmBudget = 3;   // automatic re-arms since the last carry that worked

VANTREL_SENTINEL(errRebuilding, "the tunnel to the exit device is already being rebuilt");
VANTREL_SENTINEL(errExitUnreachable, "the exit device cannot be reached right now");

// Worked: no error, or the exit device answered (it could not reach the target, or sent no
// status in time). Broke: a dead tunnel or route, or the device unreachable. Else unknown.
carryOutcome judgeCarry(const base::Error& err);
// Whether the target is an address the built-in resolver stood in for a name.
bool placeholderTarget(const std::string& host, int port);

class exitGuard {
 public:
  // Judges one stream opening; true asks the caller to release the exit now.
  bool carried(const proxy::Route& route, const base::Error& err);
  void released();
  void reset();
  void forgetRearms();
  void refundRearm();
  // Takes one re-arm when the budget allows.
  bool mayRearm();

  int failedNow() const;
  int rearmsNow() const;

 private:
  mutable std::mutex mu_;  // a leaf
  int failed_ = 0;
  int rearms_ = 0;
  bool releasing_ = false;
};

}  // namespace vantrel::app
