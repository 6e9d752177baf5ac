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

void CandidatePair::UpdateRoundTripTime(base::Duration d) {
  const auto now = base::RealClock().Now();
  currentRoundTripTime.store(d.count());
  totalRoundTripTime.fetch_add(d.count());
  responsesReceived.fetch_add(1);
  firstResponseReceivedAt.StoreIfUnset(now);
  lastResponseReceivedAt.Store(now);
}

void CandidatePair::UpdatePacketSent(size_t n) {
  if (n == 0) return;
  packetsSent.fetch_add(1);
  bytesSent.fetch_add(n);
  lastPacketSentAt.Store(base::RealClock().Now());
}

void CandidatePair::UpdatePacketReceived(size_t n) {
  if (n == 0) return;
  packetsReceived.fetch_add(1);
  bytesReceived.fetch_add(n);
  lastPacketReceivedAt.Store(base::RealClock().Now());
}

void CandidatePair::UpdateRequestSent() {
  const auto now = base::RealClock().Now();
  requestsSent.fetch_add(1);
  firstRequestSentAt.StoreIfUnset(now);
  lastRequestSentAt.Store(now);
}

void CandidatePair::UpdateRequestReceived() {
  const auto now = base::RealClock().Now();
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
