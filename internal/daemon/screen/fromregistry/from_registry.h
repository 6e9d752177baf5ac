// The tunnel registry seen through the status model's Conns: each device row asks it for its
// peer's entry. The registry's other operations stay reachable for the daemon core.
#pragma once

#include <memory>
#include <string_view>

#include "internal/daemon/registry/registry.h"
#include "internal/daemon/screen/joiner.h"

namespace vantrel::screen {

// The model's reading of a registry entry state.
RegistryState FromRegistryState(registry::State s);

class FromRegistry final : public Conns {
 public:
  explicit FromRegistry(std::shared_ptr<registry::Registry> registry)
      : registry_(std::move(registry)) {}

  // The entry's current state and true when the registry has one for the peer; false otherwise.
  ConnReading ConnState(std::string_view peer_id) const override;

  const std::shared_ptr<registry::Registry>& Registry() const { return registry_; }
  registry::Registry* operator->() const { return registry_.get(); }

 private:
  const std::shared_ptr<registry::Registry> registry_;
};

}  // namespace vantrel::screen
