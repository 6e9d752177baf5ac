// Waiting for the threads a fuzz input started to be gone, not only their tasks to have
// returned: libFuzzer checks for leaks after an input, and a thread still tearing itself down
// then (its stack and thread-local storage half released) shows up as a false leak.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace vantrel::fuzz {

// The threads of this process, as /proc lists them.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Waits until no more than `n` threads are left. A thread that a library starts once and keeps
// (a watcher, a timer service) holds the count up for good: after two seconds the wait gives up,
// and the next input counts that thread in its own starting figure.
inline void AwaitThreads(size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (ThreadCount() > n && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace vantrel::fuzz
