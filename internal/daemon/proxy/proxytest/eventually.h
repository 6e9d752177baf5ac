// Waiting in real time for what another thread does in response to a test's step. Not for
// timing rules, which run on the virtual clock.
#pragma once

#include <chrono>
#include <thread>

namespace vantrel::proxytest {

// Polls `done` every millisecond for up to five seconds; its last answer.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace vantrel::proxytest
