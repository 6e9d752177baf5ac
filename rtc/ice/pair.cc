#include "rtc/ice/pair.h"

#include <algorithm>

#include "base/clock.h"
#include "base/format.h"

namespace vantrel::ice {

uint64_t CandidatePair::priority() const {
  if (hasPriorityOverride) return priorityOverride;
  uint64_t g = Remote->Priority(), d = Local->Priority();
  if (iceRoleControlling) std::swap(g, d);
  const uint64_t lo = std::min(g, d), hi = std::max(g, d);
  return ((uint64_t{1} << 32) - 1) * lo + 2 * hi + (g > d ? 1 : 0);
}

std::string CandidatePair::String() const {
  return base::Sprintf(
      "prio %d (local, prio %d) %s <-> %s (remote, prio %d), state: %s, nominated: %v, "
      "nominateOnBindingSuccess: %v",
      priority(), Local->Priority(), Local->String(), Remote->String(), Remote->Priority(),
      ice::String(state), nominated, nominateOnBindingSuccess);
}

Result<size_t> CandidatePair::Write(std::span<const uint8_t> b) { return Local->writeTo(b, *Remote); }
Result<size_t> CandidatePair::WriteBatch(std::span<const std::span<const uint8_t>> pkts) {
  return Local->writeBatchTo(pkts, *Remote);
}

void CandidatePair::UpdateRoundTripTime(base::Duration d, base::Time now) {
  currentRoundTripTime.store(d.count());
  totalRoundTripTime.fetch_add(d.count());
  responsesReceived.fetch_add(1);
  firstResponseReceivedAt.StoreIfUnset(now);
  lastResponseReceivedAt.Store(now);
}

void CandidatePair::UpdatePacketSent(size_t n, base::Time now) {
  if (n == 0) return;
  packetsSent.fetch_add(1);
  bytesSent.fetch_add(n);
  lastPacketSentAt.Store(now);
}

void CandidatePair::UpdatePacketReceived(size_t n, base::Time now) {
  if (n == 0) return;
  packetsReceived.fetch_add(1);
  bytesReceived.fetch_add(n);
  lastPacketReceivedAt.Store(now);
}

void CandidatePair::UpdatePacketsSent(uint64_t packets, uint64_t bytes, base::Time now) {
  if (packets == 0) return;
  packetsSent.fetch_add(packets);
  bytesSent.fetch_add(bytes);
  lastPacketSentAt.Store(now);
}

void CandidatePair::UpdatePacketsReceived(uint64_t packets, uint64_t bytes, base::Time now) {
  if (packets == 0) return;
  packetsReceived.fetch_add(packets);
  bytesReceived.fetch_add(bytes);
  lastPacketReceivedAt.Store(now);
}

void CandidatePair::UpdateRequestSent(base::Time now) {
  requestsSent.fetch_add(1);
  firstRequestSentAt.StoreIfUnset(now);
  lastRequestSentAt.Store(now);
}

void CandidatePair::UpdateRequestReceived(base::Time now) {
  requestsReceived.fetch_add(1);
  firstRequestReceivedAt.StoreIfUnset(now);
  lastRequestReceivedAt.Store(now);
}

bool equal(const CandidatePair* a, const CandidatePair* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Local->Equal(*b->Local) && a->Remote->Equal(*b->Remote);
}

std::string String(const CandidatePair* p) { return p == nullptr ? std::string() : p->String(); }

}  // namespace vantrel::ice
