// The doors a peer's door1: stream reaches on this device: the in-process doors ("diag",
// "speed", "resolve") and the sockets of the registered door servers, each behind its offer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/sessreg/sessreg.h"

namespace vantrel::app {

// Whether a door is offered now.
using OfferedFunc = std::function<bool(std::string_view door)>;

// The registered door servers of this machine. A dial checks the scope, the offer and the
// registration, connects to the server's socket under the context's bound, checks that the
// process listening there is still the registering user's, and writes the scope or mailbox line
// before any byte of the stream.
class doors final : public proxy::Doors {
 public:
  doors(std::shared_ptr<sessreg::Table> table, OfferedFunc offered)
      : table_(std::move(table)), offered_(std::move(offered)) {}

  base::Result<std::shared_ptr<base::net::Conn>> Dial(const base::Context& ctx,
                                                      const std::string& door,
                                                      const std::string& peer_id,
                                                      const std::string& scope) override;

 private:
  const std::shared_ptr<sessreg::Table> table_;
  const OfferedFunc offered_;
};

// The connection to the in-process name service; none when it is not running.
using ResolveFunc = std::function<base::Result<std::shared_ptr<base::net::Conn>>()>;

// The doors of this device as the stream layer sees them: "diag" and "speed" served in-process
// whatever the offers, "resolve" while the name service is set, then the door servers (`next`,
// none without a door-server table).
class remoteDoors final : public proxy::Doors {
 public:
  remoteDoors(diag::Recorder rec, std::shared_ptr<proxy::Doors> next, ResolveFunc resolve)
      : rec_(std::move(rec)), next_(std::move(next)), resolve_(std::move(resolve)) {}

  base::Result<std::shared_ptr<base::net::Conn>> Dial(const base::Context& ctx,
                                                      const std::string& door,
                                                      const std::string& peer_id,
                                                      const std::string& scope) override;

 private:
  const diag::Recorder rec_;
  const std::shared_ptr<proxy::Doors> next_;
  const ResolveFunc resolve_;
};

// The session server's program name, found beside the running executable.
inline constexpr std::string_view kSessProgram = "vantrel-sess";
// Whether the session server's program lies in the folder of the executable at `exe`.
bool sessServerInstalledAt(const std::string& exe);
// The same for the running executable (/proc/self/exe); false when its path cannot be read.
bool sessServerInstalled();

// The sentence of a door stream opened before the serve loop set the connector up.
VANTREL_SENTINEL(ErrNotCarrying, "this daemon is not carrying connections yet");

}  // namespace vantrel::app
