// Test helper: reads an emulator's reply pipe on a thread of its own, as a session's reply task
// does, and keeps what it read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "term/vt/emulator.h"

namespace vantrel::vt::vt_testing {

class Drain {
 public:
  explicit Drain(Emulator& e)
      : t_([this, &e] {
          uint8_t buf[256];
          while (true) {
            auto n = e.Read(buf);
            if (!n) return;
            std::lock_guard l(mu_);
            got_.append(reinterpret_cast<char*>(buf), *n);
          }
        }) {}
  ~Drain() {
    if (t_.joinable()) t_.join();
  }
  // Everything the replies carried; call after closing the emulator. The reader may still be
  // storing the last reply when a write returns, so this waits for it to finish.
  std::string Got() {
    if (t_.joinable()) t_.join();
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::string got_;
  std::thread t_;
};

}  // namespace vantrel::vt::vt_testing
