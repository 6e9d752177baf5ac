// The verification round trip of `vantrel --connect`: "ping" over the tunnel's primary data
// channel, and the answer that `vantrel --listen` sends back.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "internal/daemon/proxy/peerconn.h"
#include "internal/daemon/registry/registry.h"

namespace vantrel::daemoncmd {

// How long the calling side waits for the answer.
inline constexpr base::Duration kReplyWait = std::chrono::seconds(30);

// The round trip over the registered tunnel's primary channel.
base::Error roundTrip(const base::Context& ctx, const std::shared_ptr<registry::Conn>& tunnel,
                      const base::Logger& log, base::Clock& clock = base::RealClock());
// Takes the channel over, writes "ping" and waits up to kReplyWait for the answer. The context's
// end is no error.
base::Error echo(const base::Context& ctx, const std::shared_ptr<proxy::DataChannel>& dc,
                 const base::Logger& log, base::Clock& clock = base::RealClock());

}  // namespace vantrel::daemoncmd
