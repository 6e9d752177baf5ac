#include "internal/daemon/app/memory.h"

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <string>

namespace vantrel::app {
namespace {

std::atomic<int64_t> released_total{0};
std::atomic<int64_t> releases{0};

// A "Name:   1234 kB" line of /proc/self/status, in bytes; 0 when absent.
int64_t statusBytes(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(want, 0) != 0) continue;
    return std::stoll(line.substr(want.size())) * 1024;
  }
  return 0;
}

}  // namespace

MemFigures readMemory() {
  struct mallinfo2 mi = mallinfo2();
  MemFigures f;
  f.heap_inuse = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  f.heap_idle = static_cast<int64_t>(mi.fordblks);
  f.heap_released = released_total.load();
  f.sys = statusBytes("VmRSS");
  f.num_gc = releases.load();
  return f;
}

void releaseMemory() {
  const int64_t before = statusBytes("RssAnon");
  malloc_trim(0);
  const int64_t after = statusBytes("RssAnon");
  if (before > after) released_total += before - after;
  ++releases;
}

}  // namespace vantrel::app
