// Self-update in the daemon: a person's request for the offered release starts a run that
// downloads its setup program, checks it against the signed manifest, records the attempt and
// runs the program silently (the files and processes are selfupdate's).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "internal/daemon/app/selfupdate/selfupdate.h"

namespace vantrel::app {

class Daemon;

using selfupdate::attempt;
using selfupdate::installFunc;

VANTREL_SENTINEL(ErrNoUpdate, "there is no newer release to install");
VANTREL_SENTINEL(ErrUpdateRunning, "an update is already under way on this device");
VANTREL_SENTINEL(ErrUpdateNotHere,
                 "this device cannot update itself yet — install the new version from the "
                 "download page");

// The installer of this platform for a daemon, or none where the daemon cannot install itself.
// Replaceable for tests; platformInstaller in the daemon.
extern std::function<installFunc(Daemon& d)> installerFor;
// selfupdate's installer, in the daemon's language and with its progress window.
installFunc platformInstaller(Daemon& d);

// The product flavor the installer recorded in its install record, or "". Replaceable for tests.
extern std::function<std::string()> installedFlavor;

// Shows the progress window for the step file before the setup program starts: by default
// Daemon::showUpdateWindow. Replaceable for tests.
extern std::function<void(Daemon& d, const std::string& steps_path)> showUpdateWindow;

// This executable's path, which the progress window and the reopened front end run. Replaceable
// for tests.
extern std::function<base::Result<std::string>()> ownExecutable;
// How long the start of the progress window may hold up the installer.
inline constexpr base::Duration kWindowStartWait = std::chrono::seconds(5);

}  // namespace vantrel::app
