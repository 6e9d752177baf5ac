// rd_scripted_host: vantrel-rd over the scripted captures, for the tests that drive the host as a
// process before the real captures are built: a screen of 1280x720 that makes a frame every
// 33 ms (a keyframe every 30th, 3,000 bytes each, their bytes following from their number in the
// run, as the scripted source makes them) and a sound that tells its format and then sends a
// unit every 21 ms. Everything else is the program itself.
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "cmd/rd/program.h"
#include "internal/rdcap/fake.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  using namespace std::chrono_literals;
  // The program reads its stop signals from a descriptor: blocked before the scripts' threads.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  auto screen = std::make_shared<rdcap::FakeScreen>(base::RealClock(), 1280, 720);
  auto audio = std::make_shared<rdcap::FakeAudio>(base::RealClock());
  base::Go("scripted screen", [screen] {
    for (int n = 0;; ++n) {
      if (!screen->Tick({.bytes = 3000, .key = n % 30 == 0})) {
        n = -1;
        std::this_thread::sleep_for(10ms);
        continue;
      }
      std::this_thread::sleep_for(33ms);
    }
  });
  base::Go("scripted sound", [audio] {
    int told = 0;
    for (uint8_t n = 0;; ++n) {
      if (audio->Runs() != told &&
          audio->Format({.Rate = 48000, .Channels = 2, .ASC = {0x11, 0x90}, .Kbps = 128})) {
        told = audio->Runs();
      }
      if (!audio->Unit(std::vector<uint8_t>(200, n))) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      std::this_thread::sleep_for(21ms);
    }
  });
  return rdprog::Run(std::vector<std::string>(argv + 1, argv + argc), {screen, audio});
}
