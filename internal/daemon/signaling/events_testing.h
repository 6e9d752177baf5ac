// Tests only: an event sink that records every event, so that a test can wait for the n-th
// event of a kind and read what it carried.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/event/event.h"

namespace vantrel::signaling::testing {

class Events {
 public:
  event::Emit Sink() {
    return [this](const event::Event& e) {
      std::lock_guard lk(mu_);
      seen_.push_back(e);
      cv_.notify_all();
    };
  }
  bool Wait(std::string_view kind, size_t n = 1,
            std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return CountLocked(kind) >= n; });
  }
  size_t Count(std::string_view kind) {
    std::lock_guard lk(mu_);
    return CountLocked(kind);
  }
  std::vector<event::Event> Of(std::string_view kind) {
    std::lock_guard lk(mu_);
    std::vector<event::Event> out;
    for (const auto& e : seen_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Details(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : Of(kind)) out.push_back(e.detail);
    return out;
  }

 private:
  size_t CountLocked(std::string_view kind) {
    size_t n = 0;
    for (const auto& e : seen_) n += e.kind == kind;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Event> seen_;
};

}  // namespace vantrel::signaling::testing
