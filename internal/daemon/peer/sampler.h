// The connection's sampler: once a second it reads the SCTP association's byte counters and send
// queue, adds a point to the peer's sample ring every second tick, keeps the connection's peak
// rates and totals, records passive capacity episodes ("cap") and SCTP counter anomalies
// ("wire"). The sampler reads the connection through samplerSource, so that its rules can be
// driven tick by tick on a virtual clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/periodic.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/diag/probe.h"
#include "internal/daemon/peer/records.h"
#include "rtc/sctp/core.h"

namespace vantrel::peer {

inline constexpr base::Duration diagSampleEvery = std::chrono::seconds(1);
inline constexpr int capTicks = 3;
inline constexpr base::Duration wireWindow = std::chrono::seconds(10);
inline constexpr base::Duration wireEvery = std::chrono::seconds(10);
inline constexpr uint64_t wireMinT3 = 3;
inline constexpr uint64_t wireMinDup = 3;

// What one tick reads of an established association.
struct sctpReading {
  uint64_t sent = 0;
  uint64_t recv = 0;
  uint32_t cwnd = 0;
  double srtt = 0;  // seconds
  int64_t pending = 0;
};

// The congestion state of the transport's statistics.
struct sctpCongestion {
  uint32_t cwnd = 0;
  double srtt = 0;  // seconds
};

// What the sampler reads of the selected ICE pair.
struct pairReading {
  double rtt = 0;  // seconds
  uint64_t checks = 0;
  uint64_t answers = 0;
};

// What records quote of the connection: its tunnel id, last attempt id and last path.
struct connView {
  std::string tun;
  std::string att;
  std::string path;
};

// The sampler's view of its connection.
class samplerSource {
 public:
  virtual ~samplerSource() = default;
  // Whether the connection has an SCTP transport at all.
  virtual bool hasTransport() = 0;
  // The transport's statistics and backlog while its association is established.
  virtual std::optional<sctpReading> reading() = 0;
  // The transport's statistics whatever its association's state (closing, or gone at the end of
  // the connection); only asked when there is a transport.
  virtual sctpCongestion congestion() = 0;
  virtual std::pair<uint64_t, uint64_t> retransmits() = 0;    // T3 timeouts, fast retransmits
  virtual std::pair<uint64_t, uint64_t> lossJudgments() = 0;  // random, queue
  virtual sctp::WireCounts wireCounts() = 0;
  virtual std::optional<sctp::SendState> sendState() = 0;
  virtual std::optional<pairReading> selectedPair() = 0;
  virtual bool recording() = 0;
  // Raises the connection's peaks and sets its totals.
  virtual void notePeak(uint64_t txRate, uint64_t rxRate, uint64_t sent, uint64_t recv) = 0;
  virtual connView view() = 0;
  virtual void sample(const diag::Point& p) = 0;
  // Writes a record about the peer on a task of its own.
  virtual void write(diag::Head head, std::shared_ptr<const diag::Body> body) = 0;
};

// The sampler's state, owned by its task.
class diagSampler {
 public:
  explicit diagSampler(samplerSource& src) : src_(src) {}

  // One tick of the rates, the ring and the passive episode, then one of the counter window.
  void tick(base::Time now) {
    diagTick(now);
    diagWireTick(now);
  }
  void diagTick(base::Time now);
  void diagWireTick(base::Time now);
  // Closes an open episode, writing its record when it lasted long enough.
  void diagCapEnd(base::Time now);

  size_t snapshots() const { return snaps_.size(); }

 private:
  struct pointAcc {
    uint64_t tx = 0, rx = 0, peakTx = 0, peakRx = 0;
    int64_t held = 0;
    int ticks = 0;
  };
  void diagWireWrite(std::string why, const wireSnap& old, const wireSnap& cur);

  samplerSource& src_;
  base::Time lastAt_{};
  uint64_t lastTx_ = 0, lastRx_ = 0;
  bool have_ = false;
  pointAcc pt_;
  int heldTicks_ = 0;
  base::Time heldStart_{};
  uint64_t heldTx_ = 0;
  int64_t heldMax_ = 0;
  uint64_t heldT3_ = 0, heldFR_ = 0, heldLR_ = 0, heldLQ_ = 0;
  std::deque<wireSnap> snaps_;
  std::optional<base::Time> lastT3_, lastDup_;
};

// Ticks the sampler every diagSampleEvery on `clock`'s timer pool (no thread of its own between
// ticks) until the returned ticks are stopped, then closes an open episode. The ticks hold `s`
// (and what it reads, when `s` shares ownership of its source) until they have ended. `ended`,
// when given, runs after the episode's close.
std::shared_ptr<base::Periodic> startSampler(base::Clock& clock, std::shared_ptr<diagSampler> s,
                                             std::function<void()> ended = nullptr);

// The active "cap" body of a probe's result; t3 and fast are the counts the probe added.
diagCapBody activeCapBody(const diag::ProbeResult& r);

}  // namespace vantrel::peer
