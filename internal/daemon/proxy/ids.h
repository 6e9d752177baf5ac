// The stream identifiers of one tunnel, on the side that opens streams. The two ends pick from
// disjoint halves of the identifier space, told apart by parity, so they never pick the same
// identifier at once; an identifier given back rests for two seconds before it is handed out
// again, so that the peer has finished with it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace vantrel::proxy {

VANTREL_SENTINEL(ErrNoIdentifiers, "no stream identifier is available");

// The parity of this side's identifiers: the primary channel's when this side opened it, the
// other one when it did not.
uint16_t Parity(uint16_t first_channel_id, bool we_opened_it);

class IDs {
 public:
  static constexpr uint16_t kLimit = 65534;  // next stays below it: 65534 and 65535 are never used
  static constexpr base::Duration kQuarantine = std::chrono::seconds(2);

  // The allocator for `parity`. On the side that opened the primary channel (its identifier has
  // this parity) fresh identifiers start two past it; on the other side at the parity itself.
  // The quarantine is measured on `clock`, which must outlive the allocator.
  IDs(uint16_t parity, uint16_t first_channel_id, base::Clock& clock = base::RealClock());
  IDs(const IDs&) = delete;
  IDs& operator=(const IDs&) = delete;

  // A rested identifier when the oldest one given back has rested long enough, else a fresh one.
  base::Result<uint16_t> Take();
  // A fresh identifier while any is left, else as Take.
  base::Result<uint16_t> TakeFresh();
  // A stream that had the identifier closed. Nothing happens unless it is in use.
  void Release(uint16_t id);
  // The peer refused the identifier; no stream existed, so nothing is counted.
  void Reject(uint16_t id);
  // The identifier belongs to a channel that lives as long as the tunnel.
  void Pin(uint16_t id);

  // Whether a Release left no more identifiers in use than are pinned; cleared by reading.
  bool TookIdle();
  uint64_t Closed() const;
  size_t InUse() const;
  size_t Resting() const;
  // Fresh identifiers handed out so far.
  uint16_t Distinct() const;

 private:
  struct Freed {
    uint16_t id;
    base::Time rested_at;
  };
  base::Result<uint16_t> TakeLocked();
  base::Result<uint16_t> FreshLocked();

  mutable std::mutex mu_;  // guards everything below; nothing outside is called under it
  uint16_t next_;
  const uint16_t start_;
  base::Clock& clock_;
  std::deque<Freed> freed_;  // oldest first
  std::set<uint16_t> in_use_;
  uint64_t closed_ = 0;
  bool went_idle_ = false;
  int pinned_ = 0;
};

}  // namespace vantrel::proxy
