// The health line: one line of a tunnel's transport (the association's windows, bytes and round
// trip, the stream identifiers, the UDP carrier's counters, the ICE checks and the send stalls),
// appended to the tunnel's events so that the log shows the transport whenever something happens
// on it.
#pragma once

#include <cstdint>
#include <string>

#include "rtc/sctp/core.h"

namespace vantrel::proxy {

struct Health {
  uint32_t rwnd = 0;      // the peer's receiver window, bytes
  uint32_t cwnd = 0;      // the association's congestion window, bytes
  uint64_t buffered = 0;  // bytes buffered in the association, all streams
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  double srtt = 0;        // smoothed round trip, milliseconds
  size_t in_use = 0;      // stream identifiers in use, the UDP channel's not counted
  size_t resting = 0;     // identifiers in quarantine
  size_t distinct = 0;    // fresh identifiers handed out so far
  bool udp_open = false;  // this side opened its UDP carrier
  uint64_t udp_sent = 0;
  uint64_t udp_dropped = 0;
  uint64_t udp_refused = 0;
  uint64_t checks_sent = 0;  // ICE checks on the nominated pair
  uint64_t checks_answered = 0;
  sctp::SendStall stall;

  // "rwnd=%d cwnd=%d buffered=%d sent=%d recv=%d srtt=%.0fms ids=%d/%d/%d", then " udp=%d/%d/%d"
  // once the carrier is open, " checks=%d/%d" once a check was sent, and " stall=" with the
  // current and longest stall in seconds and the seven stall counts ("0.0/0.0/0,0,0,0,0,0,0").
  std::string String() const;
};

}  // namespace vantrel::proxy
