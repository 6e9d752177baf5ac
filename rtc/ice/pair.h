// A candidate pair: one local and one remote candidate of an agent, with the check state, the
// nomination flags, the pair priority and the counters that statistics report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/time.h"
#include "rtc/ice/candidate.h"
#include "rtc/ice/enums.h"

namespace vantrel::ice {

class CandidatePair {
 public:
  CandidatePair(uint64_t id, bool controlling, CandidatePtr local, CandidatePtr remote)
      : id(id), iceRoleControlling(controlling), Remote(std::move(remote)), Local(std::move(local)) {}

  // (2^32-1)*min(G,D) + 2*max(G,D) + (G>D ? 1 : 0), G the controlling side's candidate
  // priority; the fixed override when one is set.
  uint64_t priority() const;
  std::string String() const;
  Result<size_t> Write(std::span<const uint8_t> b);
  // Every packet as one datagram, in one batch; the bytes sent.
  Result<size_t> WriteBatch(std::span<const std::span<const uint8_t>> pkts);

  // Each takes the time now, from the agent's clock.
  void UpdateRoundTripTime(base::Duration d, base::Time now);
  void UpdatePacketSent(size_t n, base::Time now);
  void UpdatePacketReceived(size_t n, base::Time now);
  // A batch at once: `packets` non-empty packets of `bytes` in all.
  void UpdatePacketsSent(uint64_t packets, uint64_t bytes, base::Time now);
  void UpdatePacketsReceived(uint64_t packets, uint64_t bytes, base::Time now);
  void UpdateRequestSent(base::Time now);
  void UpdateRequestReceived(base::Time now);

  const uint64_t id;
  const bool iceRoleControlling;
  CandidatePtr Remote;
  CandidatePtr Local;
  uint64_t priorityOverride = 0;
  bool hasPriorityOverride = false;
  uint16_t bindingRequestCount = 0;
  CandidatePairState state = CandidatePairState::kWaiting;
  bool nominated = false;
  bool nominateOnBindingSuccess = false;

  std::atomic<int64_t> currentRoundTripTime{0};  // nanoseconds
  std::atomic<int64_t> totalRoundTripTime{0};
  std::atomic<uint32_t> packetsSent{0};
  std::atomic<uint32_t> packetsReceived{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> bytesReceived{0};
  AtomicTime lastPacketSentAt, lastPacketReceivedAt;
  std::atomic<uint64_t> requestsReceived{0}, requestsSent{0}, responsesReceived{0},
      responsesSent{0};
  AtomicTime firstRequestSentAt, lastRequestSentAt, firstResponseReceivedAt,
      lastResponseReceivedAt, firstRequestReceivedAt, lastRequestReceivedAt;
};

// Two missing pairs are equal; otherwise both local and both remote candidates are Equal.
bool equal(const CandidatePair* a, const CandidatePair* b);
// Empty text for a missing pair.
std::string String(const CandidatePair* p);

}  // namespace vantrel::ice
