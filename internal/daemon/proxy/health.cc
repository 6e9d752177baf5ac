#include "internal/daemon/proxy/health.h"

#include <chrono>
#include <variant>

#include "base/format.h"
#include "internal/daemon/proxy/tunnel.h"

namespace vantrel::proxy {

namespace {

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string Health::String() const {
  std::string out =
      base::Sprintf("rwnd=%d cwnd=%d buffered=%d sent=%d recv=%d srtt=%.0fms ids=%d/%d/%d", rwnd,
                    cwnd, buffered, bytes_sent, bytes_received, srtt, in_use, resting, distinct);
  if (udp_open) base::AppendSprintf(&out, " udp=%d/%d/%d", udp_sent, udp_dropped, udp_refused);
  if (checks_sent != 0) base::AppendSprintf(&out, " checks=%d/%d", checks_sent, checks_answered);
  std::string buckets;
  for (size_t i = 0; i < sctp::sendStallBuckets; ++i) {
    if (i > 0) buckets += ',';
    buckets += std::to_string(stall.Buckets[i]);
  }
  base::AppendSprintf(&out, " stall=%.1f/%.1f/%s", Seconds(stall.Now), Seconds(stall.Longest),
                      buckets);
  return out;
}

std::optional<Health> Tunnel::Health() const {
  if (!pc_) return std::nullopt;
  const std::shared_ptr<SCTPTransport> t = pc_->SCTP();
  if (!t || !t->Metadata()) return std::nullopt;
  proxy::Health h;
  const SCTPTransportStats st = t->Stats();
  h.rwnd = st.receiver_window;
  h.cwnd = st.congestion_window;
  h.bytes_sent = st.bytes_sent;
  h.bytes_received = st.bytes_received;
  h.srtt = st.smoothed_round_trip_time * 1000;
  h.buffered = t->BufferedAmount();
  h.in_use = InUse();
  h.resting = ids_->Resting();
  h.distinct = ids_->Distinct();
  const auto [udp, open] = UDPStats();
  h.udp_open = open;
  h.udp_sent = udp.sent;
  h.udp_dropped = udp.dropped;
  h.udp_refused = udp.refused;
  std::tie(h.checks_sent, h.checks_answered) = Checks();
  h.stall = t->SendStall();
  return h;
}

std::string Tunnel::HealthLine() const {
  const auto h = Health();
  return h ? h->String() : std::string();
}

std::string HealthLine(const std::shared_ptr<Tunnel>& t) { return t ? t->HealthLine() : ""; }

std::pair<uint64_t, uint64_t> Tunnel::Checks() const {
  // The first nominated pair the walk meets.
  for (const auto& [_, entry] : pc_->GetStats()) {
    const auto* pair = std::get_if<CandidatePairStats>(&entry);
    if (pair != nullptr && pair->nominated) return {pair->requests_sent, pair->responses_received};
  }
  return {0, 0};
}

}  // namespace vantrel::proxy
