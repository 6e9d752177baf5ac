// Test helpers: an emulator's reply pipe read on a thread of its own, as a session's reply task
// reads it, keeping what it read.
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
      : e_(e), t_([this] {
          uint8_t buf[256];
          while (true) {
            auto n = e_.Read(buf);
            if (!n) return;
            std::lock_guard l(mu_);
            got_.append(reinterpret_cast<char*>(buf), *n);
          }
        }) {}
  // Closes the emulator, so that a test that stops early never leaves the reader waiting.
  ~Drain() { Stop(); }
  // Closes the emulator and returns everything the replies carried. The reader may still be
  // storing the last reply when a write returns, so this waits for it to finish.
  std::string Got() {
    Stop();
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  void Stop() {
    e_.Close();
    if (t_.joinable()) t_.join();
  }

  Emulator& e_;
  std::mutex mu_;
  std::string got_;
  std::thread t_;
};

// An emulator whose replies a Drain reads.
class DrainedEmulator {
 public:
  DrainedEmulator(int width, int height) : e_(width, height), drain_(e_) {}
  DrainedEmulator(const DrainedEmulator&) = delete;
  DrainedEmulator& operator=(const DrainedEmulator&) = delete;

  Emulator& operator*() { return e_; }
  const Emulator& operator*() const { return e_; }
  Emulator* operator->() { return &e_; }
  const Emulator* operator->() const { return &e_; }

 private:
  Emulator e_;  // declared first: the drain's thread reads it until the end
  Drain drain_;
};

}  // namespace vantrel::vt::vt_testing
