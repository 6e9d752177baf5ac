// The timed-steps record that the teardown and the exit routing report with.
#include "base/format.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {
namespace {

std::string ms(base::Duration d) {
  return base::FormatDuration(base::Round(d, std::chrono::milliseconds(1)));
}

}  // namespace

Steps::Steps(base::Clock& clock) : clock_(&clock), start_(clock.Now()) {}

void Steps::Restart() { start_ = clock_->Now(); }

void Steps::add(std::string_view name, int count, base::Time since) {
  const std::string took = ms(clock_->Since(since));
  if (count == 1) {
    parts_.push_back(base::Sprintf("%s %s", name, took));
  } else {
    parts_.push_back(base::Sprintf("%s %d× %s", name, count, took));
  }
}

void Steps::addSlowest(std::string_view name, int count, base::Time since, const Slowest& slowest) {
  add(name, count, since);
  if (!slowest.what.empty()) {
    parts_.back() += base::Sprintf(", slowest %s %s", slowest.what, ms(slowest.took));
  }
}

std::string Steps::String() const {
  std::string joined;
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) joined += " · ";
    joined += parts_[i];
  }
  return base::Sprintf("%s (%s)", ms(clock_->Since(start_)), joined);
}

}  // namespace vantrel::app
