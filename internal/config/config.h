// The names and places every vantrel program agrees on: executable and service names, the machine
// state, run and per-user directories, the daemon's VANTREL_ variables with the env file behind
// them, the checks on the control-server and STUN addresses, and the one-line build description.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantrel::config {

// Every derived name (directories, executables, service, log prefix, variable prefix) comes from
// this one word.
inline constexpr std::string_view kProduct = "vantrel";
inline constexpr std::string_view kVersion = "2.4.5";
// Where the installer puts the executables.
inline constexpr std::string_view kBinDir = "/opt/vantrel/bin";
// The platform as release files and the build description name it, and the device type that
// this build registers.
inline constexpr std::string_view kOS = "linux";
inline constexpr std::string_view kArch = "amd64";
inline constexpr std::string_view kDeviceType = "LINUX";

// --- Names ---------------------------------------------------------------------------------------

// A component is one program: "daemon" (the main executable), "files", "sess", "rd", "gui".
// "vantrel" for "daemon", otherwise "vantrel-<component>".
std::string BinaryName(std::string_view component);
// The systemd unit's base name; the same as BinaryName.
std::string ServiceName(std::string_view component);
// BinaryName followed by ": ".
std::string LogPrefix(std::string_view component);

// --- Directories ---------------------------------------------------------------------------------
// The Result forms keep room for lookups that can fail; on Linux only UserDir can, when neither
// XDG_STATE_HOME nor a home directory is known.

// The override when non-empty, else /var/lib/vantrel.
base::Result<std::string> StateDir(std::string_view override_dir);
// The override when non-empty, else $XDG_STATE_HOME/vantrel (an absolute XDG_STATE_HOME only),
// else ~/.local/state/vantrel.
base::Result<std::string> UserDir(std::string_view override_dir);
// The per-user logs live in the per-user directory.
inline base::Result<std::string> UserLogDir(std::string_view override_dir) {
  return UserDir(override_dir);
}
// /run/vantrel: the daemon's control socket and the installer's step file. No override.
base::Result<std::string> RuntimeDir();
// The run directory that goes with a --config value: DIR/run, or RuntimeDir without one.
base::Result<std::string> RunDir(std::string_view config_dir);
// The folder of the daemon's control socket: the run directory of the --config value.
inline base::Result<std::string> SocketDir(std::string_view config_dir) {
  return RunDir(config_dir);
}
// The control socket, "daemon.sock" in SocketDir: the one path the daemon serves and every
// client dials for a --config value (empty for none). A path too long for a socket address
// fails with an error naming it, never a cut path.
base::Result<std::string> SocketPath(std::string_view config_dir);

// Moves /var/lib, /run and /etc under `root` for every lookup above and for EnvFile, so tests
// never touch the machine's own directories. An empty root restores the real places.
void SetMachineRootForTesting(std::string root);

// --- Environment ---------------------------------------------------------------------------------

// A variable lookup: the value, or "" when the variable is unset.
using Getenv = std::function<std::string(std::string_view name)>;

struct EnvFileLocation {
  std::string path;
  bool found = false;
};
// /etc/vantrel/vantrel.env. It never follows a --config override.
EnvFileLocation EnvFile();

// "VANTREL_" followed by the suffix.
std::string EnvVar(std::string_view suffix);

// The key/value lines of an env file. A file that cannot be read, or that is not a regular file,
// gives an empty table; reading stops at an overlong line or after 1 MiB, keeping the lines read
// whole before it.
std::map<std::string, std::string> ReadEnvFile(const std::string& path);

// Reads the env file now (when found) and returns a lookup that prefers a non-empty value of the
// process environment and falls back to the file. Safe to call from any thread.
Getenv GetenvWithFile(const std::string& path, bool found);
// GetenvWithFile over EnvFile; each call reads the file again.
Getenv DaemonGetenv();

struct DaemonEnv {
  std::string server_url;
  std::string stun_url;
  std::vector<std::string> exclude_interfaces;
  bool ask_peer_to_dial = false;
  bool renominate = false;
  bool narrow_ice = true;
  // 0: not set; -1ns: none; otherwise positive.
  base::Duration relay_wait{0};
  // 0: not set; otherwise 1 to 1000.
  uint16_t max_binding_requests = 0;

  friend bool operator==(const DaemonEnv&, const DaemonEnv&) = default;
};

// Reads and checks the daemon's variables through `getenv`. Only the server and STUN addresses
// can fail the load; every other variable falls back to its unset value.
base::Result<DaemonEnv> LoadDaemonEnv(const Getenv& getenv);

// --- Address checks ------------------------------------------------------------------------------

// A plaintext (http or ws) address of a host other than this machine.
class ErrInsecureURL final : public base::ErrorNode {
 public:
  ErrInsecureURL(std::string url, std::string scheme, std::string host)
      : url(std::move(url)), scheme(std::move(scheme)), host(std::move(host)) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*config.ErrInsecureURL"; }

  std::string url;     // as given
  std::string scheme;  // lower-cased
  std::string host;    // without port or brackets
};

// Accepts https and wss anywhere, http and ws only for a loopback host.
base::Error ValidateSecureURL(std::string_view raw);
// "localhost" in any case, or a literal address in 127.0.0.0/8 or ::1 (brackets allowed). No
// name is resolved.
bool IsLoopbackHost(std::string_view host);
// Accepts "stun:host:port" and "stuns:host:port" (scheme in any case).
base::Error ValidateSTUNURL(std::string_view raw);

// --- Build ---------------------------------------------------------------------------------------

struct BuildInfo {
  std::string revision;   // source-control revision; empty when the build has none
  bool modified = false;  // the working tree had changes
  std::string toolchain;
  std::string platform;
};
BuildInfo CurrentBuildInfo();
// "vantrel 2.4.5 (abcdef0-dirty, g++ 12.2.0, linux/amd64)".
std::string DescribeBuild(const BuildInfo& info);
// DescribeBuild of this build.
std::string Build();

}  // namespace vantrel::config
