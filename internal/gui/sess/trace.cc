#include "internal/gui/sess/trace.h"

#include <functional>
#include <utility>

#include "internal/gui/sess/log.h"

namespace vantrel::sess {

void SeqTrace::Say(std::string_view text) {
  const uint64_t key = std::hash<std::string_view>()(text);
  bool limit_line = false;
  {
    std::lock_guard lock(mu_);
    if (seen_.contains(key)) return;
    if (seen_.size() >= static_cast<size_t>(kTraceKinds)) {
      if (full_) return;
      full_ = true;
      limit_line = true;
    } else {
      seen_.insert(key);
    }
  }
  if (limit_line) {
    internal::Log("vt[%s]: too many unknown sequence kinds (%d) - not logging more", who_,
                  kTraceKinds);
  } else {
    internal::Log("vt[%s]: %s", who_, std::string(text));
  }
}

bool SeqTrace::Wants(base::LogLevel, std::string_view, std::string_view) const {
  if (!internal::Logger()) return false;
  std::lock_guard lock(mu_);
  return !full_;
}

std::shared_ptr<const base::Logger> SeqTrace::LoggerFor(std::shared_ptr<SeqTrace> trace) {
  return std::make_shared<const base::Logger>("", std::move(trace), base::LogLevel::kTrace);
}

}  // namespace vantrel::sess
