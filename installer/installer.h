// The installer that the setup program carries: it installs or upgrades vantrel on this machine
// in one pass (programs into /opt/vantrel/bin, the machine folders, the environment file, the
// systemd unit enabled and started, the desktop entries, the install record) and reports how
// far it came in the step file the setup and update windows follow. Its copy in the install
// folder, run as `uninstall`, removes what the install record lists.
//
// Command line: "/S" silent (no question; the texts go to standard output only), "/FRONT" start
// the tray at the end even when silent, "/D=<folder>" the install folder (the rest of the
// arguments, blanks allowed; it must come last). Exit codes: 0 installed, 2 stopped by a check
// or a failing step, 3 a silent run on a kernel too old for us.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace vantrel::installer {

inline constexpr int kExitInstalled = 0;
inline constexpr int kExitStopped = 2;
inline constexpr int kExitTooOld = 3;

// The programs the installer puts into the install folder, in this order.
const std::vector<std::string>& Programs();
// The installer's own copy in the install folder.
inline constexpr std::string_view kUninstaller = "uninstall";

struct Args {
  bool silent = false;
  bool front = false;
  bool purge = false;  // uninstall: also the machine state and the environment file
  std::string dir;     // "/D=", empty when not given
};
Args ParseArgs(const std::vector<std::string>& args);

struct Options {
  std::vector<std::string> args;  // after the program's name
  // Every machine folder (/opt, /var/lib, /run, /etc, /usr/share, homes) is taken below this
  // folder; empty: the machine's own. Accounts and the group are then read from and added to
  // <root>/etc/passwd and <root>/etc/group.
  std::string root;
  std::string source;  // the folder that holds the programs to install
  std::string self;    // this program's own file, installed as the uninstaller
  // The kernel's machine and release, as uname gives them.
  std::string machine, release;
  base::Clock* clock = nullptr;  // null: the real clock
  // One line of the installer's texts (detail lines start with two blanks).
  std::function<void(const std::string&)> out;
  // Error boxes of an interactive run.
  std::function<void(const std::string&)> box;
  // The invoking user's variables (SUDO_USER, DISPLAY, ...); null: the process environment.
  std::function<std::string(const std::string&)> getenv;
};

// The check before anything changes: 0 when this machine can run us, else the exit code (and
// in an interactive run the error box's text through `box`).
int StartCheck(const Options& o, bool silent);

int Install(const Options& o);
int Uninstall(const Options& o);

// What the installer writes, for a given install folder.
std::string UnitText(const std::string& folder);
std::string AppEntry(const std::string& folder);
std::string TrayEntry(const std::string& folder);

}  // namespace vantrel::installer
