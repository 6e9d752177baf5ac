// The local stream sockets of the door servers (the file server, the session server, the remote
// desktop host, the assistants' mailboxes): where each one's socket file lives, the claim that
// keeps one server of a kind per user and replaces a socket left behind by a server that died,
// and the common refusal of positional arguments.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace vantrel::doorsock {

// Exit codes of door server programs: a positional argument, and a socket already served.
inline constexpr int kExitStrayArgs = 2;
inline constexpr int kExitAlreadyServing = 3;

// How long the liveness test waits for a connection.
inline constexpr base::Duration kDialTimeout = std::chrono::milliseconds(500);

VANTREL_SENTINEL(kErrAlreadyServing, "a server is already listening on that socket");

// The socket file of a door: "files" gives "files.sock".
std::string SockName(std::string_view door);

// The socket file `name` in the per-user folder (the override when given, else the user's own
// state folder). A path too long for a socket address fails here, naming it, rather than later
// as a cut-off path.
base::Result<std::string> Path(std::string_view override_dir, std::string_view name);

// Nothing for no arguments; otherwise the refusal naming the first one.
base::Error StrayArgs(const std::vector<std::string>& args);

// Whether something accepts a connection on the socket file within kDialTimeout.
bool Alive(const std::string& path);

// Claims the socket for this process and listens on it. The folder is made (0700) when missing
// and must belong to this user and be closed to everyone else. A lock file beside the socket
// ("<path>.lock") is held for as long as the listener is open, so that two servers starting
// together cannot both claim it; a live server found on the socket (one that holds no lock,
// such as an older build) is left alone as well. Both give kErrAlreadyServing. A socket file
// that nothing answers on is replaced. Closing the listener removes the socket file, then lets
// the lock go.
base::Result<std::shared_ptr<base::net::Listener>> Claim(const std::string& path);

}  // namespace vantrel::doorsock
