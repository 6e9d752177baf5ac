// What the listing benchmarks share: the folder they list, with entries named as a folder of
// downloads holds them, and the best-of-runs timer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace vantrel::bench {

inline constexpr int kRuns = 5;

// The best time of kRuns runs of fn, after one that warms the caches; -1 when a run fails.
inline double BestMs(const std::function<bool()>& fn) {
  if (!fn()) return -1;
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!fn()) return -1;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// Names as a folder of downloads holds them: mixed case, some hidden, some long, one in fifty a
// folder.
inline bool FillFolder(const std::string& dir, int entries) {
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  bool ok = true;
  for (int i = 0; i < entries && ok; ++i) {
    std::string name = (i % 3 == 0   ? "Report "
                        : i % 3 == 1 ? "photo_"
                                     : "notes-") +
                       std::to_string(i * 7919 % entries);
    if (i % 97 == 0) name = "." + name;
    if (i % 13 == 0) name += std::string(40, 'x');
    if (i % 50 == 0) {
      ok = mkdirat(dir_fd, name.c_str(), 0755) == 0;
    } else {
      name += ".txt";
      const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ok = fd >= 0 && write(fd, name.data(), name.size() % 64) >= 0;
      if (fd >= 0) close(fd);
    }
  }
  close(dir_fd);
  return ok;
}

}  // namespace vantrel::bench
