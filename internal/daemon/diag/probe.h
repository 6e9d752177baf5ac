// The throughput probe: how fast bytes move between two devices over one byte stream, in one
// direction: "up" (from the asking device to the serving one) or "down". Bytes are counted in
// slots of 250 ms (the shape), and after every slot one rule (judge) decides whether the rate
// has settled, the time limit has run out or the byte cap has been reached. The serving side is
// ServeProbe (the door "speed"); the asking side is Probe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::diag {

// The longest test, and the default.
inline constexpr base::Duration ProbeMaxTime = std::chrono::seconds(10);
// The largest byte cap, and the default.
inline constexpr int64_t ProbeMaxBytes = 30 * 1024 * 1024;
inline constexpr base::Duration ProbeSlot = std::chrono::milliseconds(250);
// Start-up time left out of a rough rate (8 slots).
inline constexpr base::Duration probeRamp = std::chrono::seconds(2);
// Whole seconds that must agree for a settled rate.
inline constexpr int probeSettle = 3;
// The size of each write and read of test data.
inline constexpr size_t probeChunk = 32 * 1024;
// How far the server sends beyond the byte cap in a "down" test, and how long beyond the time
// limit it keeps serving.
inline constexpr int64_t probeDownSlack = 256 * 1024;
inline constexpr base::Duration probeServeGrace = std::chrono::seconds(2);
// How long beyond the time limit the asker waits.
inline constexpr base::Duration probeAskGrace = std::chrono::seconds(5);

// The asker's one line.
struct ProbeAsk {
  int64_t v = 0;
  std::string dir;  // "up" or "down"
  int64_t max_ms = 0;     // wanted time limit; left out when 0
  int64_t max_bytes = 0;  // wanted byte cap; left out when 0

  struct Limits {
    base::Duration time;
    int64_t bytes;
  };
  // The limits both sides apply: the wanted ones where they are positive and below the
  // largest, else the largest.
  Limits limits() const;

  std::string JSON() const;
  static base::Result<ProbeAsk> Decode(std::string_view line);
};

// The outcome of a probe.
struct ProbeResult {
  std::string dir;
  uint64_t rate = 0;    // bytes per second
  bool capped = false;  // the byte cap ended the test
  bool rough = false;   // the time limit ended it before the rate settled; left out when false
  int64_t ms = 0;       // from the sent ask to the verdict, whole milliseconds
  int64_t bytes = 0;    // sum of shape
  int64_t slot_ms = 0;  // 250
  std::vector<uint64_t> shape;  // bytes per slot, in order; null when empty

  void WriteJSON(base::json::Writer& w) const;
  std::string JSON() const;
};

// The verdict on a shape.
struct Verdict {
  bool done = false;
  uint64_t rate = 0;
  bool capped = false;
  bool rough = false;
};
Verdict judge(std::span<const uint64_t> shape, base::Duration limit, int64_t cap);

// Serves one probe on `stream`: reads the ask, then either counts what arrives and reports it
// every slot ("up") or sends test data ("down"), until the time limit plus two seconds, the byte
// cap plus 256 KiB, or the asker's end. The caller owns the stream and closes it afterwards;
// no task of the probe outlives the call. Slots and the deadline run on `clock`.
base::Error ServeProbe(base::net::Conn& stream, base::Clock& clock = base::RealClock());

// Runs one probe over `stream` and closes it, once, before returning; the stream is also closed
// when ctx ends or the time limit plus five seconds has passed. The result comes with every
// error, holding at least the direction, the slot length and the shape measured so far.
std::pair<ProbeResult, base::Error> Probe(const base::Context& ctx,
                                          const std::shared_ptr<proxy::Stream>& stream,
                                          ProbeAsk ask, base::Clock& clock = base::RealClock());

}  // namespace vantrel::diag
