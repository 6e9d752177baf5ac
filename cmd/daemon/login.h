// vantrel login: signs this machine in from a terminal without the daemon. It writes the token
// straight into the state directory (root's), names the device on the machine's first sign-in,
// and restarts the service so that the daemon picks the token up. Installers ask with --if-needed
// whether a sign-in exists and keep the service to themselves with --no-restart.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flag/flag.h"
#include "internal/config/config.h"

namespace vantrel::daemoncmd {

// The service manager as the sign-in command uses it: systemd unless a test plays it.
class loginService {
 public:
  virtual ~loginService() = default;
  // False when the unit is disabled or cannot be inspected.
  virtual bool enabled(const std::string& name) = 0;
  virtual base::Error restart(const std::string& name) = 0;
};

// The descriptors runLogin reads and writes, and the service manager it restarts through.
struct loginIO {
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
  loginService* service = nullptr;  // null: systemd on the system bus
};

// The command: the arguments after "login".
base::Error runLogin(const base::Context& ctx, const std::vector<std::string>& args,
                     const loginIO& io = {});

// The --name value trimmed, or "" for none; refused when it is no device name, or when the
// machine already has a device identity (its name is then changed with rename).
base::Result<std::string> checkName(std::string_view config_dir, std::string_view raw);

// Asks for the device name until the answer is empty (keep `def`: gives "") or valid. A read
// failure ends the line on the terminal and keeps the default.
std::string askDeviceName(const std::function<base::Result<std::string>()>& readLine,
                          const flag::Output& out, std::string_view def);

// Puts the chosen name into session.json, which must hold a token.
base::Error storeChosenName(const std::string& state_dir, const std::string& name);

struct preflight {
  std::string state_dir;
  config::DaemonEnv env;
};
// The state directory, checked writable, and the daemon's environment settings.
base::Result<preflight> loginPreflight(std::string_view config_dir);

// Makes the directory (0700) and a file in it, which is removed again.
base::Error writable(const std::string& dir);
// The failure to write dir worded for people: a permission failure says that root is needed.
base::Error notWritable(const std::string& dir, const base::Error& cause);

}  // namespace vantrel::daemoncmd
