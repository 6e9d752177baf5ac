#include "rtc/webrtc/stats.h"

#include "base/clock.h"
#include "base/format.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {

StatsTimestamp statsTimestampFrom(base::Time t) {
  int64_t ns = t.time_since_epoch().count();
  return static_cast<double>(ns / 1'000'000);  // integer division truncates toward zero
}

StatsTimestamp statsTimestampNow() { return statsTimestampFrom(base::RealClock().Now()); }

base::Time StatsTimestampTime(StatsTimestamp s) {
  return base::Time(std::chrono::nanoseconds(static_cast<int64_t>(s * 1'000'000)));
}

void statsReportCollector::Collecting() {
  std::lock_guard<std::mutex> lock(mux);
  ++pending;
}

void statsReportCollector::Collect(const std::string& id, std::shared_ptr<const Stats> stats) {
  std::lock_guard<std::mutex> lock(mux);
  report[id] = std::move(stats);
  if (--pending == 0) cv.notify_all();
}

void statsReportCollector::Done() {
  std::lock_guard<std::mutex> lock(mux);
  if (--pending == 0) cv.notify_all();
}

StatsReport statsReportCollector::Ready() {
  std::unique_lock<std::mutex> lock(mux);
  cv.wait(lock, [&] { return pending <= 0 || canceled; });
  return report;
}

std::pair<StatsReport, bool> statsReportCollector::ReadyWithin(base::Duration limit) {
  std::unique_lock<std::mutex> lock(mux);
  const bool all = cv.wait_for(lock, limit, [&] { return pending <= 0 || canceled; }) &&
                   pending <= 0;
  return {report, all};
}

void statsReportCollector::Cancel() {
  std::lock_guard<std::mutex> lock(mux);
  canceled = true;
  cv.notify_all();
}

namespace {

StatsTimestamp Stamp(base::Time t) {
  // A point that never happened gives a stamp below zero, which readers take as unset.
  if (t.IsZero()) return -1;
  return statsTimestampFrom(t);
}

}  // namespace

base::Result<ICECandidatePairStats> toICECandidatePairStats(const ice::CandidatePairStats& s) {
  ICECandidatePairStats r;
  switch (s.State) {
    case ice::CandidatePairState::kWaiting: r.State = "waiting"; break;
    case ice::CandidatePairState::kInProgress: r.State = "in-progress"; break;
    case ice::CandidatePairState::kFailed: r.State = "failed"; break;
    case ice::CandidatePairState::kSucceeded: r.State = "succeeded"; break;
    default:
      return base::Fail(base::Errorf("%w: %s", errStatsICECandidateStateInvalid,
                                     "Unknown candidate pair state"));
  }
  r.Timestamp = statsTimestampFrom(s.Timestamp);
  r.Type = "candidate-pair";
  r.ID = base::Sprintf("%s-%s", s.LocalCandidateID, s.RemoteCandidateID);
  r.LocalCandidateID = s.LocalCandidateID;
  r.RemoteCandidateID = s.RemoteCandidateID;
  r.Nominated = s.Nominated;
  r.PacketsSent = s.PacketsSent;
  r.PacketsReceived = s.PacketsReceived;
  r.BytesSent = s.BytesSent;
  r.BytesReceived = s.BytesReceived;
  r.LastPacketSentTimestamp = Stamp(s.LastPacketSentTimestamp);
  r.LastPacketReceivedTimestamp = Stamp(s.LastPacketReceivedTimestamp);
  r.FirstRequestTimestamp = Stamp(s.FirstRequestTimestamp);
  r.LastRequestTimestamp = Stamp(s.LastRequestTimestamp);
  r.FirstResponseTimestamp = Stamp(s.FirstResponseTimestamp);
  r.LastResponseTimestamp = Stamp(s.LastResponseTimestamp);
  r.FirstRequestReceivedTimestamp = Stamp(s.FirstRequestReceivedTimestamp);
  r.LastRequestReceivedTimestamp = Stamp(s.LastRequestReceivedTimestamp);
  r.TotalRoundTripTime = s.TotalRoundTripTime;
  r.CurrentRoundTripTime = s.CurrentRoundTripTime;
  r.AvailableOutgoingBitrate = s.AvailableOutgoingBitrate;
  r.AvailableIncomingBitrate = s.AvailableIncomingBitrate;
  r.CircuitBreakerTriggerCount = s.CircuitBreakerTriggerCount;
  r.RequestsReceived = s.RequestsReceived;
  r.RequestsSent = s.RequestsSent;
  r.ResponsesReceived = s.ResponsesReceived;
  r.ResponsesSent = s.ResponsesSent;
  r.RetransmissionsReceived = s.RetransmissionsReceived;
  r.RetransmissionsSent = s.RetransmissionsSent;
  r.ConsentRequestsSent = s.ConsentRequestsSent;
  r.ConsentExpiredTimestamp = Stamp(s.ConsentExpiredTimestamp);
  return r;
}

}  // namespace vantrel::webrtc
