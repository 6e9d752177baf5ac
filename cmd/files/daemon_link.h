// The file server's few calls to the daemon over its control socket (HTTP over AF_UNIX, a new
// connection per call): its status, for what the file pages show, and the registration of the
// file server's door.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::files {

VANTREL_SENTINEL(kErrNotRunning, "no daemon is listening");
VANTREL_SENTINEL(kErrNotPermitted, "not allowed to connect to the daemon's socket");
VANTREL_SENTINEL(kErrOutdatedDaemon, "the daemon answering is older than this binary");

// What the status says of the pages' facts: the daemon's language and this device's name (the
// first device of its model marked as this one; "" when none is).
struct StatusFacts {
  std::string language;
  std::string device;
};

// GET /status. A socket that is missing or refuses gives kErrNotRunning, one this user may not
// reach kErrNotPermitted, other failures "ask %s: %w" with the socket; a status other than 200
// "daemon said %s"; a body that does not decode "decode status: %w"; a status without a language
// kErrOutdatedDaemon.
base::Result<StatusFacts> FetchStatus(const base::Context& ctx, const std::string& socket);

// A door server's registration: the door, the socket it listens on, the account it runs as.
struct Registration {
  std::string door;
  std::string address;
  std::string user;
};

// POST /session-server. Failures to reach the daemon as for FetchStatus; 404 gives
// kErrOutdatedDaemon; another refusal the daemon's own words (or "daemon said" and the status).
base::Error Register(const base::Context& ctx, const std::string& socket,
                     const Registration& registration);

}  // namespace vantrel::files
