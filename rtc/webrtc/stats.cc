#include "rtc/webrtc/stats.h"

#include "base/clock.h"

namespace vantrel::webrtc {

StatsTimestamp statsTimestampFrom(base::Time t) {
  int64_t ns = t.time_since_epoch().count();
  return static_cast<double>(ns / 1'000'000);  // integer division truncates toward zero
}

StatsTimestamp statsTimestampNow() { return statsTimestampFrom(base::RealClock().Now()); }

base::Time StatsTimestampTime(StatsTimestamp s) {
  return base::Time(std::chrono::nanoseconds(static_cast<int64_t>(s * 1'000'000)));
}

void statsReportCollector::Collecting() { collectingGroup.Add(1); }

void statsReportCollector::Collect(const std::string& id, std::shared_ptr<const Stats> stats) {
  {
    std::lock_guard<std::mutex> lock(mux);
    report[id] = std::move(stats);
  }
  collectingGroup.Done();
}

void statsReportCollector::Done() { collectingGroup.Done(); }

StatsReport statsReportCollector::Ready() {
  collectingGroup.Wait();
  std::lock_guard<std::mutex> lock(mux);
  return report;
}

}  // namespace vantrel::webrtc
