#include "internal/gui/sess/log.h"

#include <utility>

#include "base/sync.h"

namespace vantrel::sess {

namespace {
// Never destroyed: a session's tasks may still log while the process exits.
base::AtomicSharedPtr<const base::Logger>& Current() {
  static auto* logger = new base::AtomicSharedPtr<const base::Logger>();
  return *logger;
}
}  // namespace

void SetLogger(std::shared_ptr<const base::Logger> logger) { Current().store(std::move(logger)); }

namespace internal {
std::shared_ptr<const base::Logger> Logger() { return Current().load(); }
}  // namespace internal

}  // namespace vantrel::sess
