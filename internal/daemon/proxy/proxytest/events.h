// Events kept for a test to look at, from any number of tasks. The sink keeps what it writes
// to alive, so an event sent late by a task still winding down goes nowhere harmful.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/event/event.h"

namespace vantrel::proxytest {

class Events {
 public:
  event::Emit Sink() {
    return [state = state_](const event::Event& e) {
      std::lock_guard lk(state->mu);
      state->events.push_back(e);
    };
  }
  std::vector<event::Event> All() const {
    std::lock_guard lk(state_->mu);
    return state_->events;
  }
  std::vector<event::Event> Of(std::string_view kind) const {
    std::lock_guard lk(state_->mu);
    std::vector<event::Event> out;
    for (const auto& e : state_->events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  size_t Count(std::string_view kind) const { return Of(kind).size(); }

 private:
  struct State {
    std::mutex mu;
    std::vector<event::Event> events;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vantrel::proxytest
