#include "internal/sessrpc/log.h"

#include <mutex>
#include <string>

#include "base/sync.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::sessrpc {
namespace {

base::AtomicSharedPtr<const base::Logger> g_logger;
std::mutex g_who_mu;
std::string g_who = "session server";  // guarded by g_who_mu

}  // namespace

namespace internal {
std::shared_ptr<const base::Logger> CurrentLogger() { return g_logger.load(); }
}  // namespace internal

void SetLogger(std::shared_ptr<const base::Logger> logger) { g_logger.store(std::move(logger)); }

void SetWho(std::string who) {
  std::lock_guard lk(g_who_mu);
  g_who = std::move(who);
}

std::string Who() {
  std::lock_guard lk(g_who_mu);
  return g_who;
}

}  // namespace vantrel::sessrpc
