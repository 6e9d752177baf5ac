#include "cmd/daemon/flags.h"

#include <unistd.h>

#include "internal/config/config.h"

namespace vantrel::daemoncmd {

void defineDaemonFlags(flag::FlagSet& fs, DaemonFlags* f, std::string_view default_name) {
  fs.StringVar(&f->config, "config", "", "state directory (default: per-user config directory)");
  fs.StringVar(&f->device_type, "device-type", config::kDeviceType,
               "override the build's device type (development only)");
  fs.StringVar(&f->name, "name", default_name,
               "human-readable name for this device, unique within the account");
  fs.BoolVar(&f->logout, "logout", false, "discard the stored token and exit");
  fs.BoolVar(&f->local_api, "local-api", false, "serve the local UI API on loopback");
  fs.IntVar(&f->local_api_port, "local-api-port", 0, "port for --local-api (0 lets the OS choose)");
  fs.BoolVar(&f->listen, "listen", false, "wait for an incoming P2P connection");
  fs.BoolVar(&f->connect, "connect", false, "open a P2P connection to a peer");
  fs.StringVar(&f->peer, "peer", "", "device id to connect to (default: the only other device)");
  fs.StringVar(&f->fake_fingerprint, "fake-fingerprint", "",
               "override the peer fingerprint from the directory (verification only; connection "
               "must fail)");
  fs.BoolVar(&f->no_private_candidates, "no-private-candidates", false,
             "ignore the peer's private-address candidates, forcing a same-router pair onto its "
             "public address (verification only; produces the hairpin verdict)");
  fs.BoolVar(&f->force_relay, "force-relay", false,
             "restrict ICE to relay candidates, forcing a hole-punchable connection through the "
             "relay (verification only; measures the relay path)");
  fs.StringVar(&f->proxy, "proxy", "",
               std::string("serve a local HTTP proxy on loopback that reaches everything the "
                           "named device can, as ") +
                   "<local port>:<device>" + " (off by default)");
  fs.StringVar(&f->tun, "tun", "",
               "attach to this TUN interface and route what the kernel sends it through the exit "
               "device (the daemon creates it, and it goes away with the daemon; needs "
               "CAP_NET_ADMIN)");
}

std::string hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unnamed-device";
  return buf;
}

std::string configDirArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const size_t eq = a.find('=');
    const std::string_view name = std::string_view(a).substr(0, eq);
    if (name != "-config" && name != "--config") continue;
    if (eq != std::string::npos) return a.substr(eq + 1);
    if (i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

}  // namespace vantrel::daemoncmd
