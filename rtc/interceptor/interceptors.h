// The interceptors of the default chain: a NACK responder that answers NACKs from a history of
// sent packets, a NACK generator that asks for the gaps in received streams, receiver and sender
// reports built from the streams' counters, stream statistics, and the sender of transport-wide
// congestion control feedback. Periodic work runs on the clock's timers, so tests drive it on a
// virtual clock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/logger.h"
#include "rtc/interceptor/interceptor.h"

namespace vantrel::interceptor {

inline constexpr std::string_view kTransportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Settings every interceptor takes; options of a factory change them.
struct Settings {
  base::Clock* clock = nullptr;  // the real clock when unset
  std::shared_ptr<base::LoggerFactory> loggerFactory;
  size_t size = 0;             // history or log size in packets; 0: the interceptor's own
  base::Duration interval{0};  // 0: the interceptor's own
};
using Option = std::function<void(Settings&)>;
Option WithLoggerFactory(std::shared_ptr<base::LoggerFactory> f);
Option WithClock(base::Clock* clock);
Option WithInterval(base::Duration d);
Option WithSize(size_t packets);

// A history of the last `size` packets sent on each stream with "nack" feedback; a NACK read
// from RTCP sends the named packets again through the stream's writer. Default size 1024.
std::shared_ptr<Factory> NewResponderInterceptorFactory(std::vector<Option> options = {});
// Logs the sequence numbers received on each stream with "nack" feedback and, every interval
// (default 100 ms), sends a NACK for the gaps in the last `size` (default 512).
std::shared_ptr<Factory> NewGeneratorInterceptorFactory(std::vector<Option> options = {});
// Every interval (default 1 s) a receiver report for each remote stream: loss, extended highest
// sequence number, jitter and the delay since the last sender report (RFC 3550 6.4.2, A.3, A.8).
std::shared_ptr<Factory> NewReceiverInterceptorFactory(std::vector<Option> options = {});
// Every interval (default 1 s) a sender report for each local stream that has sent: packet and
// octet counts and the RTP time that corresponds to the report's wall time.
std::shared_ptr<Factory> NewSenderInterceptorFactory(std::vector<Option> options = {});
// Every interval (default 100 ms) transport-wide feedback on the packets received with the
// transport-wide sequence number extension: which arrived, and when.
std::shared_ptr<Factory> NewTWCCSenderInterceptorFactory(std::vector<Option> options = {});

// Per-SSRC counters of the streams a statistics interceptor sees.
struct StreamStats {
  uint64_t PacketsSent = 0, BytesSent = 0;
  uint64_t PacketsReceived = 0, BytesReceived = 0;
  uint64_t NACKsReceived = 0, PLIsReceived = 0, FIRsReceived = 0;
  uint64_t NACKsSent = 0;
};
class StatsGetter {
 public:
  virtual ~StatsGetter() = default;
  virtual std::optional<StreamStats> Get(uint32_t ssrc) const = 0;
};
// Counts packets and bytes of every stream and the feedback read and written about them; the
// callback is told, for each interceptor made, the peer connection's id and its getter.
std::shared_ptr<Factory> NewStatsInterceptorFactory(
    std::vector<Option> options,
    std::function<void(const std::string& id, std::shared_ptr<StatsGetter>)> on_new);

}  // namespace vantrel::interceptor
