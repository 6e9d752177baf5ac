// The setup program: the file a person runs to install or upgrade vantrel, and the file the
// daemon's self-update runs with "/S". It carries the installer as its payload. With "/S" among
// its arguments it unpacks the installer, runs it with the arguments as given and exits with its
// code; otherwise it shows the setup window, which runs the installer with "/S /FRONT /D=".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/setup/payload.h"

namespace vantrel::setup {

inline constexpr const char* kTitle = "Vantrel";

// Silent mode when one argument is exactly "/S" (the kernel hands the arguments over as typed,
// so each reaches the installer unchanged).
bool Silent(const std::vector<std::string>& args);

// Unpacks the installer of `setupFile`, runs it with `args` (standard streams on /dev/null),
// waits and cleans up. The installer's exit code; 1 with one line on `err` when it could not be
// unpacked, started or waited for.
int RunSilent(const std::string& setupFile, const std::vector<std::string>& args, std::string* err);

// The install record the installer leaves: its version and folder, both empty when vantrel is
// not installed here (no record, one that does not parse, or an empty folder).
struct Installed {
  std::string version, folder;
};
Installed InstalledHere(const std::string& recordPath);
// /var/lib/vantrel/install.json (under the machine root tests set).
std::string InstallRecordPath();

// The language of the person's locale (LC_ALL, LC_MESSAGES, LANG): "ko" for Korean, else "en".
std::string Language();

// Whether the service is running or starting, as `systemctl is-active` says.
bool ServiceRunning();

// The words of a desktop entry's Exec line as a program's arguments: quoted words kept whole,
// field codes (%f, %U, ...) dropped, "%%" kept as "%".
std::vector<std::string> ExecWords(std::string_view exec);
// Starts the program of a desktop entry file as the person who ran setup (SUDO_UID or
// PKEXEC_UID when we are root), without waiting; an error when the file is missing or has no
// Exec line.
base::Error StartEntry(const std::string& desktopFile);

// Window mode: the setup window until it is closed. An error when it could not be shown.
base::Error RunWindow(const std::string& setupFile);

}  // namespace vantrel::setup
