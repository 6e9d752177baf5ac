#include "internal/daemon/screen/fromregistry/from_registry.h"

#include <string>

namespace vantrel::screen {

RegistryState FromRegistryState(registry::State s) {
  switch (s) {
    case registry::StateDialing:
      return RegistryState::Dialing;
    case registry::StateOpen:
      return RegistryState::Open;
    case registry::StateFailed:
      return RegistryState::Failed;
  }
  return RegistryState::Failed;
}

ConnReading FromRegistry::ConnState(std::string_view peer_id) const {
  if (!registry_) return {};
  auto [conn, ok] = registry_->Get(std::string(peer_id));
  if (!ok || !conn) return {};
  return {FromRegistryState(conn->State().first), true};
}

}  // namespace vantrel::screen
