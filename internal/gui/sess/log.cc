#include "internal/gui/sess/log.h"

#include <utility>

#include "base/sync.h"

namespace vantrel::sess {

namespace {
base::AtomicSharedPtr<const base::Logger> g_logger;
}  // namespace

void SetLogger(std::shared_ptr<const base::Logger> logger) { g_logger.store(std::move(logger)); }

namespace internal {
std::shared_ptr<const base::Logger> Logger() { return g_logger.load(); }
}  // namespace internal

}  // namespace vantrel::sess
