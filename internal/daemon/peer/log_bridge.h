// The stack's log lines that tell of a tunnel's life (the SCTP association's loops ending, an
// abort, an error chunk, a data channel that could not be accepted) become "sctp.said" events of
// the connection; every other line goes to the default logger.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "internal/daemon/event/event.h"

namespace vantrel::peer {

// Debug formats of the SCTP association that are said, in the order tried.
inline constexpr std::array<std::string_view, 4> sctpDebugKept = {
    "readLoop exited", "writeLoop ended", "aborting association", "Error chunk"};
// Leading texts of the transports' warning and error formats that are said, in order.
inline constexpr std::array<std::string_view, 2> ortcKept = {"vantrel: ",
                                                             "Failed to accept data channel"};

// The per-connection logger factory for the setting engine. Lines that are not said go to
// `baseSink` (the default logger, stderr unless given) when they are at or above `level`.
std::shared_ptr<base::LoggerFactory> brantleLogs(
    event::Emit events, std::string peerID,
    std::shared_ptr<base::LogSink> baseSink = base::StderrSink(),
    base::LogLevel level = base::LogLevel::kInfo);

}  // namespace vantrel::peer
