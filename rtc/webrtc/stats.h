// Statistics reports: one map from statistics id to a record, filled by several parts of a
// connection at once through a collector. The record kinds follow the W3C WebRTC statistics
// dictionaries; each carries Timestamp, Type and ID first.
#pragma once

#include <condition_variable>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/sync.h"
#include "rtc/ice/agent.h"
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

struct ICECandidatePairStats : Stats {
  std::string TransportID;
  std::string LocalCandidateID;
  std::string RemoteCandidateID;
  std::string State;  // "waiting", "in-progress", "failed", "succeeded"
  bool Nominated = false;
  uint32_t PacketsSent = 0;
  uint32_t PacketsReceived = 0;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  StatsTimestamp LastPacketSentTimestamp = 0;
  StatsTimestamp LastPacketReceivedTimestamp = 0;
  StatsTimestamp FirstRequestTimestamp = 0;
  StatsTimestamp LastRequestTimestamp = 0;
  StatsTimestamp FirstResponseTimestamp = 0;
  StatsTimestamp LastResponseTimestamp = 0;
  StatsTimestamp FirstRequestReceivedTimestamp = 0;
  StatsTimestamp LastRequestReceivedTimestamp = 0;
  double TotalRoundTripTime = 0;  // seconds
  double CurrentRoundTripTime = 0;
  double AvailableOutgoingBitrate = 0;
  double AvailableIncomingBitrate = 0;
  uint32_t CircuitBreakerTriggerCount = 0;
  uint64_t RequestsReceived = 0;
  uint64_t RequestsSent = 0;
  uint64_t ResponsesReceived = 0;
  uint64_t ResponsesSent = 0;
  uint64_t RetransmissionsReceived = 0;
  uint64_t RetransmissionsSent = 0;
  uint64_t ConsentRequestsSent = 0;
  StatsTimestamp ConsentExpiredTimestamp = 0;
  uint32_t PacketsDiscardedOnSend = 0;
  uint32_t BytesDiscardedOnSend = 0;
};

struct ICECandidateStats : Stats {
  std::string TransportID;  // left empty
  std::string NetworkType;  // left empty
  std::string IP;
  int32_t Port = 0;
  std::string Protocol;  // "udp", "tcp" or "unknown"
  int CandidateType = 0;  // an ICECandidateType
  int32_t Priority = 0;
  std::string URL;
  std::string RelayProtocol;
  bool Deleted = false;
};

struct TransportStats : Stats {
  uint32_t PacketsSent = 0;
  uint64_t BytesSent = 0;
  uint32_t PacketsReceived = 0;
  uint64_t BytesReceived = 0;
  std::string RTCPTransportStatsID;
  std::string ICERole;
  std::string DTLSState;
  std::string ICEState;
  std::string SelectedCandidatePairID;
  std::string LocalCertificateID;
  std::string RemoteCertificateID;
  std::string DTLSCipher;
  std::string SRTPCipher;
};

struct DataChannelStats : Stats {
  std::string Label;
  std::string Protocol;
  int32_t DataChannelIdentifier = 0;
  std::string TransportID;  // left empty
  int State = 0;  // a DataChannelState
  uint32_t MessagesSent = 0;
  uint64_t BytesSent = 0;
  uint32_t MessagesReceived = 0;
  uint64_t BytesReceived = 0;
};

struct PeerConnectionStats : Stats {
  uint32_t DataChannelsOpened = 0;
  uint32_t DataChannelsClosed = 0;
  uint32_t DataChannelsRequested = 0;
  uint32_t DataChannelsAccepted = 0;
};

// One remote RTP stream a receiver reads.
struct InboundRTPStreamStats : Stats {
  std::string Mid;
  std::string Rid;
  uint32_t SSRC = 0;
  std::string Kind;  // "audio", "video" or "unknown"
  std::string TransportID;
  std::string CodecID;
  uint32_t PacketsReceived = 0;
  int32_t PacketsLost = 0;
  double Jitter = 0;
  uint64_t BytesReceived = 0;
  uint64_t HeaderBytesReceived = 0;
  StatsTimestamp LastPacketReceivedTimestamp = 0;
  uint32_t FIRCount = 0;
  uint32_t PLICount = 0;
  uint32_t NACKCount = 0;
};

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
  // Waits at most limit for the records still announced, or until Cancel; returns what came
  // and whether every announced record did.
  std::pair<StatsReport, bool> ReadyWithin(base::Duration limit);
  // Stops every wait: the report is handed out with what came so far.
  void Cancel();

 private:
  std::mutex mux;
  std::condition_variable cv;
  int64_t pending = 0;     // guarded by mux
  bool canceled = false;   // guarded by mux
  StatsReport report;      // guarded by mux
};

// The agent's statistics of one candidate pair as the report's record; a state outside the four
// known ones fails with an empty record.
base::Result<ICECandidatePairStats> toICECandidatePairStats(const ice::CandidatePairStats& s);

}  // namespace vantrel::webrtc
