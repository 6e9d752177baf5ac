#include "internal/rdcap/media.h"

#include <time.h>

#include <algorithm>

#include "base/format.h"

namespace vantrel::rdcap {

base::Error StepError(std::string_view what, std::string_view detail) {
  if (detail.empty()) return base::NewError(base::Sprintf("rdcap: %s failed", what));
  return base::NewError(base::Sprintf("rdcap: %s failed: %s", what, detail));
}

bool RunCtx::Ok(bool succeeded, std::string_view what, std::string_view detail) {
  if (err_) return false;
  if (!succeeded) err_ = StepError(what, detail);
  return succeeded;
}

bool RunCtx::Code(long long rc, std::string_view what, std::string_view detail) {
  if (err_) return false;
  if (rc >= 0) return true;
  err_ = StepError(what, detail.empty() ? base::Sprintf("error %d", rc) : std::string(detail));
  return false;
}

void RunCtx::Keep(const void* p, std::function<void()> release) {
  if (p != nullptr) held_.emplace_back(p, std::move(release));
}

void RunCtx::Drop(const void* p) {
  auto it = std::find_if(held_.begin(), held_.end(), [p](const auto& h) { return h.first == p; });
  if (it == held_.end()) return;
  auto release = std::move(it->second);
  held_.erase(it);
  if (release) release();
}

void RunCtx::ReleaseAll() {
  while (!held_.empty()) {
    auto release = std::move(held_.back().second);
    held_.pop_back();
    if (release) release();
  }
}

double CpuSeconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace vantrel::rdcap
