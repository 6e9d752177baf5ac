// Statistics reports: one map from statistics id to a record, filled by several parts of a
// connection at once through a collector. The record kinds follow the W3C WebRTC statistics
// dictionaries; each carries Timestamp, Type and ID first.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/sync.h"
#include "base/time.h"

namespace vantrel::webrtc {

// Milliseconds since the Unix epoch, always whole. A stamp at or below 0 means unset.
using StatsTimestamp = double;
StatsTimestamp statsTimestampFrom(base::Time t);
StatsTimestamp statsTimestampNow();
// The point in time of a stamp.
base::Time StatsTimestampTime(StatsTimestamp s);

// The common head of every record.
struct Stats {
  virtual ~Stats() = default;
  StatsTimestamp Timestamp = 0;
  std::string Type;
  std::string ID;
};

using StatsReport = std::map<std::string, std::shared_ptr<const Stats>>;

// One report under construction. Every Collecting is matched by exactly one Collect or Done;
// Ready waits until all are.
class statsReportCollector {
 public:
  void Collecting();
  // Stores the record under id (a later record under one id replaces the earlier) and releases
  // one pending entry.
  void Collect(const std::string& id, std::shared_ptr<const Stats> stats);
  void Done();
  StatsReport Ready();

 private:
  base::WaitGroup collectingGroup;
  std::mutex mux;
  StatsReport report;  // guarded by mux
};

}  // namespace vantrel::webrtc
