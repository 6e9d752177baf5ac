// The daemon's own flags, read when no command matched, and what the entry reads of the command
// line before any flag parsing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"

namespace vantrel::daemoncmd {

struct DaemonFlags {
  std::string config;
  std::string device_type;
  std::string name;
  bool logout = false;
  bool local_api = false;
  int local_api_port = 0;
  bool listen = false;
  bool connect = false;
  std::string peer;
  std::string fake_fingerprint;
  bool no_private_candidates = false;
  bool force_relay = false;
  std::string proxy;
  std::string tun;
};

// Defines the 14 daemon flags on fs, in order, writing into f; `default_name` is the default of
// --name (hostname() in the program).
void defineDaemonFlags(flag::FlagSet& fs, DaemonFlags* f, std::string_view default_name);

// This machine's host name, or "unnamed-device" when it cannot be read.
std::string hostname();

// The state-directory override the arguments (without the program name) name: the first
// "-config" or "--config", with its value after "=" or as the next argument; "" for none.
std::string configDirArg(const std::vector<std::string>& args);

}  // namespace vantrel::daemoncmd
