// The end-of-job letter's way out: a mailbox door on another device, opened through the daemon.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "internal/sesshost/host.h"

namespace vantrel::sesshost {

// The sender mailbox name that end-of-job letters carry.
inline constexpr std::string_view kJobBox = "vantrel-job";

// A letter sender for the host: resolves the daemon's control socket with `socket`, opens the
// door "chan-<box>" on the device through the daemon, writes the letter from kJobBox and closes
// the door.
Host::LetterFn DaemonLetter(std::function<base::Result<std::string>()> socket);

}  // namespace vantrel::sesshost
