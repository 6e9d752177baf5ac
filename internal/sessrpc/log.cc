#include "internal/sessrpc/log.h"

#include <mutex>
#include <string>

#include "base/sync.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::sessrpc {
namespace {

// Never destroyed: the tasks of a link that is still ending log through them while the program
// exits.
struct Globals {
  base::AtomicSharedPtr<const base::Logger> logger;
  std::mutex who_mu;
  std::string who = "session server";  // guarded by who_mu
};
Globals& G() {
  static Globals* g = new Globals();
  return *g;
}

}  // namespace

namespace internal {
std::shared_ptr<const base::Logger> CurrentLogger() { return G().logger.load(); }
}  // namespace internal

void SetLogger(std::shared_ptr<const base::Logger> logger) { G().logger.store(std::move(logger)); }

void SetWho(std::string who) {
  std::lock_guard lk(G().who_mu);
  G().who = std::move(who);
}

std::string Who() {
  std::lock_guard lk(G().who_mu);
  return G().who;
}

}  // namespace vantrel::sessrpc
