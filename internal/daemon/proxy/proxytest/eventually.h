// Waiting in real time for what another thread does in response to a test's step. Not for
// timing rules, which run on the virtual clock.
#pragma once

#include <chrono>
#include <thread>

namespace vantrel::proxytest {

// Polls `done` every millisecond for up to twenty seconds (a loaded machine running the
// sanitizers can hold a thread up for seconds); its last answer.
template <typename F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace vantrel::proxytest
