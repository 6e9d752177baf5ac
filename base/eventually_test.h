// Waiting in real time, in tests, for what another thread brings about. Not for timing rules,
// which run on the virtual clock.
#pragma once

#include <chrono>
#include <thread>

namespace vantrel::base::testwait {

// Far beyond what a passing run needs even on a loaded machine running the sanitizers, since
// every wait returns as soon as its condition holds.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Polls f until it holds or kPatience has passed; f's last answer.
template <typename F>
bool Eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return f();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vantrel::base::testwait
