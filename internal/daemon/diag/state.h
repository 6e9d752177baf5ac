// The recorder's shared state, behind the Recorder handle.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "internal/daemon/diag/diag.h"
#include "internal/logfile/logfile.h"

namespace vantrel::diag::internal {

// One peer's ring: a fixed array filled round, so storing a point allocates nothing.
struct PointRing {
  PointRing();
  std::array<Point, RingPoints> pts;
  size_t next = 0;  // the slot the next point goes to
  size_t n = 0;     // points held
};

class State {
 public:
  explicit State(base::Clock& c) : clock(c) {}

  // Opens the file for the first write after recording was switched on. Under mu.
  base::Error OpenLocked();
  std::string SelfID() const;

  std::string path;
  std::function<std::string()> self;  // may be empty
  base::Clock& clock;
  const int64_t max = logfile::kMaxBytes;

  // Guards on, file and last_host; held across the encoding and writing of each record, so
  // lines never interleave. Readers of the file take no lock.
  std::mutex mu;
  bool on = false;
  std::shared_ptr<logfile::File> file;  // open from the first write after switching on
  LastHost last_host;

  // Guards rings and on_sample; independent of mu.
  std::mutex rings_mu;
  std::map<std::string, std::unique_ptr<PointRing>, std::less<>> rings;
  // Shared so that Sample takes it without copying the function (and allocating).
  std::shared_ptr<const std::function<void(std::string_view, const Point&)>> on_sample;
};

}  // namespace vantrel::diag::internal
